#pragma once

// What the rpc benchmarks send: a broker uplink of about 150 bytes as a router forwards it, the
// base of the broker they serve, which serves Associate alone, and a broker that counts what it
// reads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "api/broker/broker.crv.grpc.h"

namespace crv::bench::rpc {

api::broker::UplinkMessage MakeUplink();

// broker.Broker through its generated service code; the methods but Associate are refused.
class AssociateOnly : public api::broker::BrokerServer {
 public:
  void Subscribe(const api::broker::SubscribeRequest& request,
                 api::broker::Broker_SubscribeServer stream) override;
  void Publish(api::broker::Broker_PublishServer stream) override;
  void Activate(
      ::crv::rpc::server::CallContext& ctx, const api::broker::DeviceActivationRequest& request,
      ::crv::rpc::server::Responder<api::broker::DeviceActivationResponse> responder) override;
};

// Counts up to a target; Wait returns once it is reached.
class Tally {
 public:
  void Expect(long n) {
    std::lock_guard l(mu_);
    target_ = n;
  }
  void One() {
    if (count_.fetch_add(1, std::memory_order_relaxed) + 1 == target_.load()) {
      std::lock_guard l(mu_);
      cv_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return count_.load() >= target_.load(); });
  }
  // Whether the target was reached within d (a receiver that may drop).
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [this] { return count_.load() >= target_.load(); });
  }
  long count() const { return count_.load(); }

 private:
  std::atomic<long> count_{0};
  std::atomic<long> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Reads every uplink of its Associate streams, asking for the next when one has arrived, and
// counts it. The header goes out at once, so a client sees the stream opened before any answer.
class CountingBroker final : public AssociateOnly {
 public:
  explicit CountingBroker(Tally& t) : tally_(t) {}
  void Associate(api::broker::Broker_AssociateServer s) override;

 private:
  Tally& tally_;
};

// Writes rounds of one uplink onto an Associate stream, each write started when the last
// completed, and counts each round whose last write completed into finished.
class RoundSender {
 public:
  RoundSender(api::broker::Broker_AssociateClient stream, const api::broker::UplinkMessage& m,
              Tally& finished);
  RoundSender(const RoundSender&) = delete;
  RoundSender& operator=(const RoundSender&) = delete;

  void Round(int n);
  api::broker::Broker_AssociateClient& stream() { return stream_; }

 private:
  api::broker::Broker_AssociateClient stream_;
  const api::broker::UplinkMessage& m_;
  Tally& finished_;
  int left_ = 0;
  std::function<void(Status)> next_;
};

}  // namespace crv::bench::rpc
