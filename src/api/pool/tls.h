#pragma once

// What a TLS connection of the pool trusts and expects; the rest keeps the TLS layer's defaults.

#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::api::pool {

struct TLSSettings {
  // The name the server's certificate must carry; empty: the host of the dialled target.
  std::string server_name;
  // PEM text of the only roots trusted; never empty for a pinned certificate (ReadCertificates).
  std::string root_certs;

  friend bool operator==(const TLSSettings&, const TLSSettings&) = default;
};

// Every certificate of a PEM text that can be read, as PEM again; blocks that are no certificate,
// or one that does not parse, are skipped. Fails when none is left.
Result<std::string> ReadCertificates(std::string_view pem);

// The trusted roots: the host's bundle, or the copy built in; read once.
const std::string& RootCAs();

}  // namespace crv::api::pool
