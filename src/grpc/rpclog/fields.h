#pragma once

// The log fields of a call: where it came from and what its metadata says about the caller.
//
//   "caller-ip"   the peer's address and port ("1.2.3.4:5", "[::1]:5")
//   "auth-type"   "tls" for a TLS connection, then "key" and "token" when the metadata carries
//                 them (their values are never logged)
//   "id", "service-name", "service-version", "limit", "offset"   from the metadata
//
// Empty values are skipped; a name with several values gets them joined by ",".

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc/server/call_context.h"
#include "grpc/server/client_call.h"
#include "log/value.h"

namespace crv::rpc::rpclog {

// The metadata keys whose values are logged, in this order.
inline constexpr std::array<std::string_view, 5> kMDLogFields = {
    "id", "service-name", "service-version", "limit", "offset"};

// Field names with their values, in the order they were first added.
class FieldMap {
 public:
  // Creates the entry when it is missing, then appends each value that is not empty.
  void Add(std::string_view name, std::string_view value);
  template <class... V>
  void Add(std::string_view name, std::string_view first, V... more) {
    Add(name, first);
    (Add(name, more), ...);
  }
  // The framework's peer ("ipv4:1.2.3.4:5") and its transport security ("ssl").
  void AddFromPeer(std::string_view peer, std::string_view security);
  // kMDLogFields from values(key), then the kind of credentials: key before token. values gives
  // the key's values, first first.
  template <class Lookup>
  void AddFromMD(Lookup values) {
    for (std::string_view k : kMDLogFields) {
      for (std::string_view v : values(k)) Add(k, v);
    }
    for (std::string_view k : {std::string_view("key"), std::string_view("token")}) {
      auto vs = values(k);
      if (vs.begin() != vs.end() && !std::string_view(*vs.begin()).empty()) Add("auth-type", k);
    }
  }
  // One field per name that gathered a value.
  log::Fields LogFields() const;

 private:
  std::vector<std::pair<std::string_view, std::string>> entries_;  // names are literals
};

// "1.2.3.4:5" for "ipv4:1.2.3.4:5", "[::1]:5" for "ipv6:[::1]:5" (also percent-encoded).
std::string PeerAddress(std::string_view peer);
// "tls" for the framework's "ssl"; empty for a connection without transport security.
std::string_view AuthType(std::string_view security);

// Fields from the peer and the incoming metadata of a call being served.
log::Fields FieldsFromIncoming(const server::CallContext& call);
// Fields from the outgoing metadata of a call a client makes (it carries no peer).
log::Fields FieldsFromOutgoing(const server::ClientCall& call);

}  // namespace crv::rpc::rpclog
