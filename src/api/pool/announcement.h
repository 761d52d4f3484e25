#pragma once

// What a component announced, made usable by another: TLS that trusts exactly the announced
// certificate, and a connection to the first announced address.

#include <optional>

#include "api/discovery/discovery.crv.h"
#include "api/pool/pool.h"
#include "api/pool/tls.h"
#include "grpc/server/connection.h"
#include "utils/errors/result.h"

namespace crv::api::pool {

// The announced certificates as the only roots and the host of the first net_address entry
// (untrimmed; empty when it has no port) as server name. None without a certificate; fails with
// "No address known for this component" without an address and "Could not read component
// certificate" when no certificate of the text can be read.
Result<std::optional<TLSSettings>> GetTLSConfig(const discovery::Announcement& a);

// GetTLSConfig's settings; without a certificate or an address, TLS on the system's roots with
// the dialled target's name. Fails with "Could not read component certificate" rather than trust
// more than was announced.
Result<TLSSettings> WithSecure(const discovery::Announcement& a);

// The first net_address entry, whole, on pool (Global() when null): TLS with GetTLSConfig when a
// certificate is announced, plaintext otherwise. Fails with "No address known for this
// component" without an address and "Could not read component certificate" on one that cannot
// be read; the pool's answer otherwise.
Result<rpc::server::Connection> DialAnnouncement(const discovery::Announcement& a,
                                                 Pool* pool = nullptr);

}  // namespace crv::api::pool
