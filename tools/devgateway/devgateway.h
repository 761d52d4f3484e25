#pragma once

// A simulated gateway on the router's gateway service: it identifies itself with its ID and
// token, keeps a Subscribe stream open for its downlinks and sends uplinks on an Uplink stream,
// stamped with a concentrator clock (microseconds since the gateway started, wrapping at 2^32)
// so that a downlink's timestamp tells its receive window and whether it came in time.
//
//   auto gw = Gateway::Connect({.router = "127.0.0.1:1901", .ca_pem = cert, .id = "gw1",
//                               .token = token});
//   auto ts = (*gw)->Uplink(payload);
//   auto down = (*gw)->NextDownlink(std::chrono::seconds(5));
//   Window w = WindowOf(*ts, down->message.GatewayConfiguration.Timestamp, false);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/router/router.crv.grpc.h"
#include "grpc/server/connection.h"
#include "utils/errors/result.h"

namespace crv::tools::devgateway {

struct Options {
  std::string router;  // host:port
  std::string ca_pem;  // the router's certificate or its CA; empty: plaintext
  std::string id;
  std::string token;
  // What the uplinks claim to have been heard on.
  std::uint64_t frequency = 868'100'000;
  std::string data_rate = "SF7BW125";
};

// The receive window a downlink's timestamp falls in, relative to its uplink's.
enum class Window { kNone, kRX1, kRX2 };
Window WindowOf(std::uint32_t uplink_ts, std::uint32_t downlink_ts, bool join);

class Gateway {
 public:
  // Opens both streams; fails when the router refuses the subscription at once.
  static Result<std::unique_ptr<Gateway>> Connect(Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The concentrator clock now.
  std::uint32_t Now() const;
  // Sends a data or join frame as heard now; its timestamp.
  Result<std::uint32_t> Uplink(std::vector<std::uint8_t> payload);
  // A join through the router's Activate call; the accept comes as a downlink.
  Result<std::uint32_t> Activate(std::vector<std::uint8_t> payload);

  struct Downlink {
    api::router::DownlinkMessage message;
    std::uint32_t received_at = 0;  // the concentrator clock when it arrived
    // Whether it arrived before the time it is to be sent at.
    bool InTime() const;
  };
  // The next downlink within timeout.
  std::optional<Downlink> NextDownlink(std::chrono::milliseconds timeout);
  // The Subscribe stream's end, once it ended.
  std::optional<Error> Ended() const;

  const Options& options() const { return options_; }

 private:
  explicit Gateway(Options options);
  rpc::server::Context Context() const;
  api::router::UplinkMessage Heard(std::vector<std::uint8_t> payload, std::uint32_t ts) const;
  void ReadNext();

  Options options_;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<rpc::server::Connection> conn_;
  std::unique_ptr<api::router::RouterClient> client_;
  std::optional<api::router::Router_UplinkClient> uplinks_;
  std::optional<api::router::Router_SubscribeClient> downlinks_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Downlink> received_;
  std::optional<Error> ended_;
  bool closing_ = false;
};

}  // namespace crv::tools::devgateway
