/*
 * Each function packs its values into a callable that writes them into the settings of one dial,
 * so the same option can run again for the next dial. Chains accumulate, while credentials and the
 * unary timeout are replaced by the later option.
 */
#include "api/pool/options.h"

#include <grpc/grpc.h>

#include <utility>

namespace crv::api::pool {

ClientOption WithChains(rpc::server::ClientChains chains) {
  return [chains = std::move(chains)](ClientSettings& s) {
    // Copied rather than moved: the captured chains must still be whole at the next dial.
    s.chains.unary.insert(s.chains.unary.end(), chains.unary.begin(), chains.unary.end());
    s.chains.stream.insert(s.chains.stream.end(), chains.stream.begin(), chains.stream.end());
  };
}

ClientOption WithKeepAlive(std::chrono::milliseconds time, std::chrono::milliseconds timeout) {
  return [time, timeout](ClientSettings& s) {
    // The argument is an int of milliseconds: the default 300 s becomes 300000.
    s.args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(time.count()));
    s.args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(timeout.count()));
    s.args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    s.args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  };
}

ClientOption WithCredentials(rpc::auth::DialOption credentials) {
  return [credentials = std::move(credentials)](ClientSettings& s) { s.credentials = credentials; };
}

ClientOption WithUnaryTimeout(std::chrono::milliseconds timeout) {
  return [timeout](ClientSettings& s) { s.unary_timeout = timeout; };
}

std::vector<ClientOption> DefaultDialOptions(rpc::server::ClientChains chains) {
  using std::chrono::seconds;
  return {WithChains(std::move(chains)), WithKeepAlive(seconds(300), seconds(10)),
          WithUnaryTimeout(seconds(10))};
}

}  // namespace crv::api::pool
