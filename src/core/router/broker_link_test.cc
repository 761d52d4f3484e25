#include "core/router/broker_link.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/rpc/loopback.h"

namespace crv::core::router {
namespace {

namespace broker = api::broker;

// A broker that counts the uplinks of its Associate streams and sends downlinks when told.
class BrokerStandIn final : public broker::BrokerServer {
 public:
  void Associate(broker::Broker_AssociateServer stream) override {
    {
      std::lock_guard l(mu_);
      // The stream is kept so that the test can use it after this call has returned.
      streams_.push_back(stream);
    }
    stream.SendHeader();
    test::RecvAll<broker::UplinkMessage>(
        stream,
        [this](broker::UplinkMessage) {
          std::lock_guard l(mu_);
          ++uplinks_;
        },
        [](const Error&) {});
  }
  void Subscribe(const broker::SubscribeRequest&, broker::Broker_SubscribeServer s) override {
    s.Finish();
  }
  void Publish(broker::Broker_PublishServer s) override { s.Finish(); }
  void Activate(rpc::server::CallContext&, const broker::DeviceActivationRequest&,
                rpc::server::Responder<broker::DeviceActivationResponse> r) override {
    r.Finish(broker::DeviceActivationResponse{});
  }

  std::size_t streams() {
    std::lock_guard l(mu_);
    return streams_.size();
  }
  int uplinks() {
    std::lock_guard l(mu_);
    return uplinks_;
  }
  // Needs at least one stream; the test waits for the count before it asks.
  broker::Broker_AssociateServer Last() {
    std::lock_guard l(mu_);
    return streams_.back();
  }

 private:
  std::mutex mu_;
  std::vector<broker::Broker_AssociateServer> streams_;
  int uplinks_ = 0;
};

TEST(BrokerLinkTest, UplinksOutDownlinksInAndAnEndedSetIsMadeAnew) {
  BrokerStandIn standin;
  test::Loopback server([&](rpc::server::ServerBuilder& b) { broker::RegisterBrokerServer(b, standin); });
  ASSERT_EQ(server.error(), "");
  utils::workers::Pool workers;
  test::LogCapture logs;
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> handled;
  auto config = broker::brokerclient::DefaultClientConfig(rpc::crvctx::Context{});
  config.Logger = logs.logger();
  auto link = std::make_shared<BrokerLink>(
      "b1", server.Connect(), config, "r1", workers, [&](broker::DownlinkMessage m) {
        std::lock_guard l(mu);
        handled.push_back(m.Payload.value_or(std::vector<std::uint8_t>{}));
        return Status();
      });
  link->Start();
  ASSERT_TRUE(test::Eventually([&] { return standin.streams() == 1; }));

  ASSERT_TRUE(test::Eventually([&] {
    // Uplink reports nothing back, so the test sends again on each poll until one has been
    // counted.
    link->Uplink(std::make_shared<const broker::UplinkMessage>());
    return standin.uplinks() > 0;
  }));

  broker::DownlinkMessage down;
  down.Payload = std::vector<std::uint8_t>{9};
  ASSERT_TRUE(standin.Last().Send(down).ok());
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard l(mu);
    return handled.size() == 1;
  }));

  // The broker ends the stream: said once, then the next renewal opens a new one.
  standin.Last().Finish(utils::errors::NewErrPermissionDenied("go away"));
  // One entry, although every reader of the set sees the queue end. Waiting for it also makes sure
  // that the ended flag is set, without which the Renew below would do nothing.
  ASSERT_TRUE(test::Eventually([&] { return logs.Count("Downlink Stream errored") == 1; }));
  link->Renew();
  ASSERT_TRUE(test::Eventually([&] { return standin.streams() == 2; }));
  link->Renew();  // the new set is up: nothing to renew
  EXPECT_EQ(logs.Count("Downlink Stream errored"), 1u);
  // The latest stream is now the second one, so this shows that the new set has readers of its
  // own.
  ASSERT_TRUE(standin.Last().Send(down).ok());
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard l(mu);
    return handled.size() == 2;
  }));

  link->Close();
  // The stream count alone would not tell a closed link from a healthy one, but after Close
  // neither is a set open nor may Renew open one.
  link->Renew();  // closed links stay closed
  EXPECT_EQ(standin.streams(), 2u);
}

}  // namespace
}  // namespace crv::core::router
