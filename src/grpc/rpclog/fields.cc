/*
 * Collects the fields that describe a call's origin and caller for a log entry. A FieldMap gathers
 * them in first-added order: a served call contributes its peer and transport security, then its
 * metadata, while an outgoing call has metadata alone. AddFromMD reads both metadata types through
 * a lookup that returns a range of string views. LogFields copies the gathered values, so the
 * result does not depend on the map.
 */
#include "grpc/rpclog/fields.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

#include <algorithm>

namespace crv::rpc::rpclog {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A range of the values of one key, as AddFromMD reads it.
template <class It>
struct Range {
  It b, e;
  It begin() const { return b; }
  It end() const { return e; }
};

}  // namespace

void FieldMap::Add(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [name](const auto& e) { return e.first == name; });
  if (it == entries_.end()) {
    entries_.emplace_back(name, std::string());
    // emplace_back may have moved the storage, so the end iterator found above can't be reused.
    it = entries_.end() - 1;
  }
  // The entry stays, empty, and keeps its place in the order; LogFields leaves it out unless a
  // later Add fills it.
  if (value.empty()) return;
  // Adding "tls" and then "key" to "auth-type" gives "tls,key".
  if (!it->second.empty()) it->second += ',';
  it->second.append(value);
}

void FieldMap::AddFromPeer(std::string_view peer, std::string_view security) {
  // Without a peer the security type is dropped as well.
  if (peer.empty()) return;
  Add("caller-ip", PeerAddress(peer));
  if (std::string_view type = AuthType(security); !type.empty()) Add("auth-type", type);
}

log::Fields FieldMap::LogFields() const {
  log::Fields out;
  for (const auto& [name, values] : entries_) {
    if (!values.empty()) out.emplace_back(name, std::string(values));  // owned: the map goes
  }
  return out;
}

std::string PeerAddress(std::string_view peer) {
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (peer.substr(0, scheme.size()) == scheme) {
      peer.remove_prefix(scheme.size());
      break;
    }
  }
  std::string out;
  out.reserve(peer.size());
  for (std::size_t i = 0; i < peer.size(); ++i) {
    // Decodes an escape only when both digits are there: "%5B" gives 5 * 16 + 11 = 91, which is
    // "[". A malformed one such as "%zz" is copied as it stands.
    if (peer[i] == '%' && i + 2 < peer.size()) {
      int hi = HexDigit(peer[i + 1]), lo = HexDigit(peer[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += peer[i];
  }
  return out;
}

std::string_view AuthType(std::string_view security) {
  if (security == GRPC_SSL_TRANSPORT_SECURITY_TYPE) return "tls";
  if (security.empty() || security == "insecure") return {};
  // A view of the argument, valid as long as the caller's string.
  return security;
}

log::Fields FieldsFromIncoming(const server::CallContext& call) {
  FieldMap m;
  std::string security;
  if (const auto auth = call.grpc().auth_context()) {
    for (const auto& v : auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME)) {
      security.assign(v.data(), v.size());
      break;
    }
  }
  m.AddFromPeer(call.peer(), security);
  const auto& md = call.grpc().client_metadata();
  m.AddFromMD([&md](std::string_view key) {
    // The metadata is a multimap, so a repeated key yields several values; It presents them as the
    // string views AddFromMD expects.
    auto [b, e] = md.equal_range(::grpc::string_ref(key.data(), key.size()));
    struct It {
      decltype(b) i;
      std::string_view operator*() const { return {i->second.data(), i->second.size()}; }
      It& operator++() {
        ++i;
        return *this;
      }
      bool operator!=(const It& o) const { return i != o.i; }
    };
    return Range<It>{It{b}, It{e}};
  });
  return m.LogFields();
}

log::Fields FieldsFromOutgoing(const server::ClientCall& call) {
  FieldMap m;
  const auto& md = call.context().outgoing();
  m.AddFromMD([&md](std::string_view key) {
    // Static, so that the empty range returned for a missing key still has valid iterators after
    // the lambda returns.
    static const crvctx::Metadata::Values kNone;
    const auto* vs = md.Get(key);
    return Range<crvctx::Metadata::Values::const_iterator>{vs ? vs->begin() : kNone.begin(),
                                                           vs ? vs->end() : kNone.end()};
  });
  return m.LogFields();
}

}  // namespace crv::rpc::rpclog
