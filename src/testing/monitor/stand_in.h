#pragma once

// A monitoring server for tests, on the generated Monitor service: it reads every stream to its
// end and keeps what came, per method, as the messages' debugging texts. Knobs make it refuse
// streams, end them early, or stop reading.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/monitor/monitor.crv.grpc.h"
#include "testing/rpc/loopback.h"

namespace crv::test {

class MonitorStandIn final : public api::monitor::MonitorServer {
 public:
  struct Behaviour {
    Error refuse;               // ends each new stream at once with this error
    std::string only;           // refuses only the streams of this method ("" is every method)
    std::size_t end_after = 0;  // answers and ends a stream after this many messages (0: never)
    bool read = true;           // false: never asks for a message (flow control slows the client)

    static Behaviour Refuse(Error err) {
      Behaviour b;
      b.refuse = std::move(err);
      return b;
    }
    static Behaviour RefuseOnly(std::string method, Error err) {
      Behaviour b = Refuse(std::move(err));
      b.only = std::move(method);
      return b;
    }
    static Behaviour EndAfter(std::size_t n) {
      Behaviour b;
      b.end_after = n;
      return b;
    }
    static Behaviour NoRead() {
      Behaviour b;
      b.read = false;
      return b;
    }
  };

  MonitorStandIn();
  ~MonitorStandIn() override;

  const std::string& error() const { return server_->error(); }
  std::string target() const { return server_->target(); }
  Loopback& loopback() { return *server_; }

  void Set(Behaviour b);
  // Method name ("GatewayStatus") to the texts of the messages it got, in order.
  std::vector<std::string> Got(std::string_view method) const;
  // Streams opened per method.
  int Opened(std::string_view method) const;
  // Waits until pred holds over the state (true) or the time is up (false).
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds d = std::chrono::seconds(10)) const;

  void RouterStatus(api::monitor::Monitor_RouterStatusServer s) override {
    Serve("RouterStatus", s);
  }
  void GatewayStatus(api::monitor::Monitor_GatewayStatusServer s) override {
    Serve("GatewayStatus", s);
  }
  void GatewayUplink(api::monitor::Monitor_GatewayUplinkServer s) override {
    Serve("GatewayUplink", s);
  }
  void GatewayDownlink(api::monitor::Monitor_GatewayDownlinkServer s) override {
    Serve("GatewayDownlink", s);
  }
  void BrokerStatus(api::monitor::Monitor_BrokerStatusServer s) override {
    Serve("BrokerStatus", s);
  }
  void BrokerUplink(api::monitor::Monitor_BrokerUplinkServer s) override {
    Serve("BrokerUplink", s);
  }
  void BrokerDownlink(api::monitor::Monitor_BrokerDownlinkServer s) override {
    Serve("BrokerDownlink", s);
  }
  void HandlerStatus(api::monitor::Monitor_HandlerStatusServer s) override {
    Serve("HandlerStatus", s);
  }
  void HandlerUplink(api::monitor::Monitor_HandlerUplinkServer s) override {
    Serve("HandlerUplink", s);
  }
  void HandlerDownlink(api::monitor::Monitor_HandlerDownlinkServer s) override {
    Serve("HandlerDownlink", s);
  }
  void NetworkServerStatus(api::monitor::Monitor_NetworkServerStatusServer s) override {
    Serve("NetworkServerStatus", s);
  }

 private:
  template <class Req>
  void Serve(std::string method, rpc::server::ServerReader<Req, api::runtime::Empty> s);
  void Note(const std::function<void()>& change);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Behaviour behaviour_;
  std::map<std::string, std::vector<std::string>, std::less<>> got_;
  std::map<std::string, int, std::less<>> opened_;
  std::unique_ptr<Loopback> server_;
};

template <class Req>
void MonitorStandIn::Serve(std::string method,
                           rpc::server::ServerReader<Req, api::runtime::Empty> s) {
  Behaviour b;
  {
    std::lock_guard l(mu_);
    b = behaviour_;
  }
  Note([&] { ++opened_[method]; });
  if (b.refuse && (b.only.empty() || b.only == method)) {
    s.Finish(b.refuse);
    return;
  }
  if (!b.read) {
    s.OnEnded([s](const Error&) {});  // keeps the stream until its client goes
    return;
  }
  auto next = std::make_shared<std::function<void(Result<Req>)>>();
  auto count = std::make_shared<std::size_t>(0);
  *next = [this, s, next, count, method, b](Result<Req> r) {
    if (!r.ok()) {
      s.SendAndClose(api::runtime::Empty{});
      *next = nullptr;
      return;
    }
    Note([&] { got_[method].push_back(r->String()); });
    if (b.end_after != 0 && ++*count >= b.end_after) {
      s.SendAndClose(api::runtime::Empty{});
      *next = nullptr;
      return;
    }
    s.Recv(*next);
  };
  s.Recv(*next);
}

}  // namespace crv::test
