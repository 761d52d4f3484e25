#pragma once

// The router's link to one broker: its connection, its generated client for joins, and the
// Associate stream set that carries uplinks out and downlinks in. Uplinks are handed to the
// stream set directly (it never waits). Downlinks are read by kReaders callbacks on the set's
// queue, each posting one downlink at a time to the worker pool. A set that ended for good is
// made anew by Renew, which the router calls every second.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "api/broker/broker.crv.grpc.h"
#include "api/broker/brokerclient/client.h"
#include "grpc/server/connection.h"
#include "log/log.h"
#include "utils/workers/workers.h"

namespace crv::core::router {

class BrokerLink : public std::enable_shared_from_this<BrokerLink> {
 public:
  static constexpr int kReaders = 64;
  using Handle = std::function<Status(api::broker::DownlinkMessage)>;

  BrokerLink(std::string id, rpc::server::Connection conn,
             api::broker::brokerclient::ClientConfig config, std::string router_id,
             utils::workers::Pool& workers, Handle handle);

  // Opens the stream set and starts its readers.
  void Start();
  void Uplink(std::shared_ptr<const api::broker::UplinkMessage> up);
  // A set that ended outside Close is made anew.
  void Renew();
  void Close();

  const std::string& id() const { return id_; }
  const api::broker::BrokerClient client;

 private:
  void Read(std::shared_ptr<api::broker::brokerclient::MessageQueue<api::broker::DownlinkMessage>> q);
  void Open();

  const std::string id_;
  rpc::server::Connection conn_;
  api::broker::brokerclient::Client streams_;
  const std::string router_id_;
  utils::workers::Pool& workers_;
  const Handle handle_;
  log::InterfacePtr log_;

  std::mutex mu_;
  std::unique_ptr<api::broker::brokerclient::RouterStream> association_;
  bool ended_ = false;   // the current set's queue closed
  bool closed_ = false;  // by Close: no renewal
};

}  // namespace crv::core::router
