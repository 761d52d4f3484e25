/*
 * Turns a component's announcement into TLS settings or a pooled connection. All three functions
 * read the same two fields: the certificate decides between TLS and plaintext, and the first
 * net_address entry gives target and server name.
 */
#include "api/pool/announcement.h"

#include <string>
#include <string_view>

#include "api/pool/host_port.h"

namespace crv::api::pool {

namespace {

Error NoAddress() { return utils::errors::New("No address known for this component"); }
Error Unreadable() { return utils::errors::New("Could not read component certificate"); }

// Without a comma find gives npos, and substr then returns the whole text.
std::string FirstAddress(const discovery::Announcement& a) {
  return a.NetAddress.substr(0, a.NetAddress.find(','));
}

}  // namespace

Result<std::optional<TLSSettings>> GetTLSConfig(const discovery::Announcement& a) {
  if (a.Certificate.empty()) return std::optional<TLSSettings>();
  if (a.NetAddress.empty()) return NoAddress();
  // A failed split is not an error: "a" has no port, so the server name stays empty.
  Result<HostPort> hp = SplitHostPort(FirstAddress(a));
  Result<std::string> certs = ReadCertificates(a.Certificate);
  if (!certs.ok()) return Unreadable();
  return std::optional<TLSSettings>(
      TLSSettings{hp.ok() ? hp->host : std::string(), std::move(*certs)});
}

Result<TLSSettings> WithSecure(const discovery::Announcement& a) {
  // Checked first because any GetTLSConfig error below leads to the system's roots. An unreadable
  // certificate without an address would fail there with NoAddress and be hidden.
  if (!a.Certificate.empty() && !ReadCertificates(a.Certificate).ok()) return Unreadable();
  Result<std::optional<TLSSettings>> tls = GetTLSConfig(a);
  if (tls.ok() && tls->has_value()) return std::move(**tls);
  return TLSSettings{std::string(), RootCAs()};
}

Result<rpc::server::Connection> DialAnnouncement(const discovery::Announcement& a, Pool* pool) {
  Pool& p = pool != nullptr ? *pool : Global();
  if (a.NetAddress.empty()) return NoAddress();
  const std::string target = FirstAddress(a);
  if (a.Certificate.empty()) return p.DialInsecure(target);
  // Always holds settings here, as the empty certificate has already returned.
  CRV_ASSIGN_OR_RETURN(std::optional<TLSSettings> tls, GetTLSConfig(a));
  return p.DialSecure(target, std::move(tls));
}

}  // namespace crv::api::pool
