/*
 * Chooses between TLS and plaintext for a target and opens the connection on a pool. Dial adds the
 * process-wide pool, setting and logger to DialTLSFirst, which probes the server only if fallback
 * is allowed; DialWithCert replaces the roots and never falls back.
 */
#include "api/pool/dial.h"

#include <atomic>
#include <chrono>

#include "api/pool/probe.h"
#include "api/pool/tls.h"

namespace crv::api::pool {

namespace {

std::atomic<bool>& Fallback() {
  // Created on first use, so start-up code in other files can set it at any time; atomic because
  // dialling threads read it.
  static std::atomic<bool> allowed{false};
  return allowed;
}

// Long enough for a server across the world to answer a hello, short enough for start-up.
constexpr std::chrono::seconds kProbeTimeout(3);

}  // namespace

void AllowInsecureFallback(bool allow) { Fallback().store(allow); }
bool AllowInsecureFallback() { return Fallback().load(); }

Result<rpc::server::Connection> Dial(const std::string& target, std::size_t lane) {
  return DialTLSFirst(Global(), target, AllowInsecureFallback(), log::Get(), lane);
}

Result<rpc::server::Connection> DialTLSFirst(Pool& pool, const std::string& target,
                                             bool allow_insecure_fallback, log::Interface& log,
                                             std::size_t lane) {
  if (!allow_insecure_fallback) return pool.DialSecure(target, std::nullopt, lane);
  Result<bool> plaintext = AnswersInPlaintext(target, kProbeTimeout);
  // A probe that failed counts as TLS. The test of ok() must come first, as there is no value to
  // read otherwise.
  if (!plaintext.ok() || !*plaintext) return pool.DialSecure(target, std::nullopt, lane);
  // Only lane 0 closes and warns, so opening lanes 0 to 3 logs two warnings, not eight.
  if (lane == 0) {
    pool.Close({target});
    log.Warn("Could not connect to gRPC server with TLS, will reconnect without TLS");
    log.Warnf("This is a security risk, you should enable TLS on {}", target);
  }
  return pool.DialInsecure(target, lane);
}

Result<rpc::server::Connection> DialWithCert(const std::string& target, std::string_view pem,
                                             std::size_t lane) {
  Result<std::string> certs = ReadCertificates(pem);
  if (!certs.ok()) return utils::errors::New("failed to parse root certificate");
  return Global().DialSecure(target, TLSSettings{std::string(), std::move(*certs)}, lane);
}

}  // namespace crv::api::pool
