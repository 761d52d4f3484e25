// Joins at the handler on real Redis, linked to the loopback network's broker, with an account
// server stand-in for the exchange of registration keys.

#include "core/handler/activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "account/claims/claims.h"
#include "api/protocol/lorawan/device.crv.grpc.h"
#include "config/memory_reader.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "core/handler/handler.h"
#include "core/handler/join_test_util.h"
#include "grpc/crvctx/crvctx.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/accountserver/account_server.h"
#include "testing/eventually.h"
#include "testing/network/network.h"
#include "testing/redis_fixture.h"
#include "utils/otaa/otaa.h"

namespace crv::core::handler {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the join fixtures
using ::testing::HasSubstr;
using Response = api::handler::DeviceActivationResponse;
namespace errors = utils::errors;

// Runs during static initialization, because googletest wants global environments before the tests
// start. The framework owns the object; the variable exists to make the call happen.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

// Scripted draws first, then the cryptographic source.
class ScriptedRandom final : public random::Interface {
 public:
  // One pushed vector answers one FillBytes call. It must be at least as long as the span asked
  // for, since that many bytes are copied from it.
  void Push(std::vector<std::uint8_t> b) {
    std::lock_guard l(mu_);
    next_.push_back(std::move(b));
  }
  // Takes no lock itself: FillBytes locks the same mutex, which is not recursive.
  std::vector<std::uint8_t> Bytes(std::size_t n) override {
    std::vector<std::uint8_t> out(n);
    FillBytes(out);
    return out;
  }
  void FillBytes(std::span<std::uint8_t> out) override {
    std::lock_guard l(mu_);
    // The qualified name reaches the free function; without it the member would call itself. Tests
    // that push nothing therefore get random nonces.
    if (next_.empty()) return random::FillBytes(out);
    std::copy_n(next_.front().begin(), out.size(), out.begin());
    next_.pop_front();
  }
  Result<std::int64_t> Intn(std::int64_t) override { return 0; }
  std::string String(std::size_t) override { return ""; }

 private:
  std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> next_;
};

// Gives each test a loopback network with a broker, a component joined to it as a handler, and the
// Handler under test on Redis. Separate prefixes keep the network's keys and the handler's apart
// in the one database. Tests drive the handler through Activate and Challenge, then compare the
// answer, the stored device and the recorded events.
class ActivationTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    test::network::Options o;
    o.routers = {"r1"};
    net_ = std::make_unique<test::network::Network>(address(), Prefix("net"), std::move(o));
    ASSERT_EQ(net_->error(), "");
    component_ =
        net_->NewPeer("handler", "handler-1", "127.0.0.1:1", nullptr, {{"acct", accounts_.url()}});
    ASSERT_TRUE(component_);
    storage::redis::Options ro;
    ro.address = address();
    redis_ = std::make_shared<storage::redis::Client>(ro);
    // Wraps the Redis store so that a test can hold reads back, act just before a save and count
    // reads. The handler and the test helpers share it.
    devices_ = std::make_shared<HeldStore>(device::NewRedisDeviceStore(redis_, Prefix("handler")));
    apps_ = application::NewRedisApplicationStore(redis_, Prefix("handler"));
    handler_ = std::make_unique<Handler>(
        devices_, apps_, config::MemoryReader{{std::string(kBrokerIDKey), "broker-1"}},
        Options{.random = &random_});
    handler_->AddSink(events_.sink());
    Status s = handler_->Init(*component_);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // The handler shuts down before the pool stops, and both happen before anything is destroyed, so
  // no job is left to touch a dead handler. The null checks matter because googletest calls this
  // even when an assertion ended SetUp early.
  void TearDown() override {
    if (handler_) handler_->Shutdown();
    if (component_) component_->Workers().Stop();
    handler_.reset();
    component_.reset();
    net_.reset();
  }

  // The starting point of the tests: DevNonce 9,9 and AppNonce 1,2,3 are already used, so both
  // duplicate checks have something to hit. The counter and the downlink are there to show that a
  // join leaves them alone. An empty eui makes the record a template.
  device::Device Stored(std::string dev_id = "dev", types::DevEUI eui = kDevEUI) {
    device::Device d;
    d.app_id = "app";
    d.dev_id = std::move(dev_id);
    d.app_eui = kAppEUI;
    d.dev_eui = eui;
    d.app_key = kAppKey;
    d.used_dev_nonces = std::vector<device::DevNonce>{{{9, 9}}};
    d.used_app_nonces = std::vector<device::AppNonce>{{{1, 2, 3}}};
    d.f_cnt_up = 42;
    d.current_downlink.emplace().AppID = "app";
    d.current_downlink->DevID = d.dev_id;
    d.current_downlink->FPort = 1;
    EXPECT_TRUE(devices_->Set(d).ok());
    return d;
  }
  // A failed read is reported and yields a blank device, so the caller's comparisons go on without
  // touching a missing value.
  device::Device Read(const std::string& dev_id = "dev") {
    auto d = devices_->Get("app", dev_id);
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? *d : device::Device{};
  }

  // Turns the callback into a blocking call. The time limit makes a lost answer a failed test
  // instead of a run that hangs.
  Result<Response> Activate(api::broker::DeduplicatedDeviceActivationRequest req) {
    std::promise<Result<Response>> p;
    // The callback may run before get_future is called, for instance when the submission is
    // refused on this thread; the promise keeps the value until then.
    handler_->HandleActivation(std::move(req), [&](Result<Response> r) { p.set_value(r); });
    auto f = p.get_future();
    if (f.wait_for(30s) != std::future_status::ready) return errors::New("no answer");
    return f.get();
  }
  // The same bridge for challenges, with the callback's result handed back unchanged.
  Result<api::broker::ActivationChallengeResponse> Challenge(
      api::broker::ActivationChallengeRequest req) {
    std::promise<Result<api::broker::ActivationChallengeResponse>> p;
    handler_->HandleActivationChallenge(
        std::move(req),
        [&](Result<api::broker::ActivationChallengeResponse> r) { p.set_value(r); });
    return p.get_future().get();
  }

  // The application that lets a template register its devices, and the account server's token
  // for its key.
  void RegisterOnJoin() {
    application::Application app;
    app.app_id = "app";
    // The part before the dot matches the name under which SetUp gave the component its account
    // server.
    app.register_on_join_access_key = "acct.key1";
    ASSERT_TRUE(apps_->Set(app).ok());
    account::claims::Claims c;
    c.Issuer = "master";
    c.Subject = "app";
    // An hour ahead in Unix seconds, so the token is still valid whenever the test uses it.
    c.ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                      (std::chrono::system_clock::now() + 1h).time_since_epoch())
                      .count();
    c.Scope = {"apps:app"};
    c.Apps["app"] = {types::Right{"devices"}};
    // Kept in token_ as well, so a test can query the broker with the same rights as the handler.
    token_ = net_->AccountToken(account::claims::ToJSON(c));
    accounts_.AddApp("app", "acct.key1", token_, 3600);
  }

  // Events reach the recorder asynchronously, so a test that expects one polls this through
  // Eventually.
  std::size_t Count(const std::string& event) const { return events_.Events(event).size(); }

  test::AccountServer accounts_;
  std::unique_ptr<test::network::Network> net_;
  std::unique_ptr<component::Component> component_;
  std::shared_ptr<storage::redis::Client> redis_;
  std::shared_ptr<HeldStore> devices_;
  std::shared_ptr<application::Store> apps_;
  // Declared before handler_, which holds a pointer to it; members are destroyed in reverse order,
  // so the source outlives its user.
  ScriptedRandom random_;
  Recorder events_;
  std::unique_ptr<Handler> handler_;
  std::string token_;
};

// The accept read back by the codec: signed and encrypted under the AppKey, a nonce that was
// never handed out, and the keys the derivation gives for it.
TEST_F(ActivationTest, AJoinIsAcceptedWithAFreshAppNonceAndItsSessionKeys) {
  Stored();
  random_.Push({1, 2, 3});  // already used: drawn again
  random_.Push({4, 5, 6});
  auto res = Activate(Join({0x21, 0x43}));
  ASSERT_TRUE(res.ok()) << res.error().message();

  codec::PHYPayload accept;
  ASSERT_TRUE(accept.UnmarshalBinary(res->Payload).ok());
  EXPECT_EQ(accept.MHDR.MType, codec::MType::JoinAccept);
  // Decryption comes first because the MIC travels encrypted together with the payload.
  ASSERT_TRUE(accept.DecryptJoinAcceptPayload(Key()).ok());
  EXPECT_TRUE(*accept.ValidateMIC(Key()));
  const auto* ja = accept.MACPayload.As<codec::JoinAcceptPayload>();
  ASSERT_NE(ja, nullptr);
  EXPECT_EQ(ja->AppNonce.bytes, (std::array<std::uint8_t, 3>{4, 5, 6}));
  // NetID, address and settings come from the response template; the join replaces nothing but the
  // AppNonce in it.
  EXPECT_EQ(ja->NetID, kNetID);
  EXPECT_EQ(ja->DevAddr.bytes, kDevAddr.bytes);
  EXPECT_EQ(ja->DLSettings.RX2DataRate, 3);

  // Derived again from the nonce the device would read off the accept. Keys left over from the
  // rejected draw 1,2,3 would differ.
  auto keys = utils::otaa::CalculateSessionKeys(kAppKey, ja->AppNonce.bytes, kNetID.bytes,
                                                std::array<std::uint8_t, 2>{0x21, 0x43});
  ASSERT_TRUE(keys.ok());
  const device::Device d = Read();
  EXPECT_EQ(d.app_s_key, keys->AppSKey);
  EXPECT_EQ(d.nwk_s_key, keys->NwkSKey);
  EXPECT_EQ(d.dev_addr, kDevAddr);
  // The new nonces are appended and the old ones stay, so earlier joins remain refused.
  EXPECT_EQ(*d.used_dev_nonces, (std::vector<device::DevNonce>{{{9, 9}}, {{0x21, 0x43}}}));
  EXPECT_EQ(*d.used_app_nonces, (std::vector<device::AppNonce>{{{1, 2, 3}}, {{4, 5, 6}}}));
  // A join leaves the uplink counter and the downlink under way.
  EXPECT_EQ(d.f_cnt_up, 42u);
  EXPECT_TRUE(d.current_downlink.has_value());

  const auto* md =
      std::get_if<api::protocol::ActivationMetadata_LoRaWAN>(&res->ActivationMetadata.Protocol);
  ASSERT_TRUE(md != nullptr && md->LoRaWAN);
  // The broker gets the same network key that was stored, although the request came without it.
  EXPECT_EQ(*md->LoRaWAN->NwkSKey, keys->NwkSKey);
  EXPECT_EQ(*md->LoRaWAN->DevAddr, kDevAddr);
  EXPECT_EQ(res->DownlinkOption.Identifier, "r1:7");
  ASSERT_TRUE(res->Trace);

  // The answer may come before the event does, hence the wait.
  ASSERT_TRUE(test::Eventually([&] { return Count("activations") == 1; }, 10s));
  const auto ev = events_.Events("activations").at(0);
  EXPECT_EQ(ev.DevID, "dev");
  const auto& data = std::get<types::ActivationEventData>(ev.Data);
  EXPECT_EQ(data.DevAddr, kDevAddr);
  EXPECT_EQ(data.DevEUI, kDevEUI);
  EXPECT_EQ(data.Metadata.Gateways.size(), 1u);
  EXPECT_EQ(Count("activations/errors"), 0u);
}

// Every refusal ends the join before anything is saved, and the application hears why.
TEST_F(ActivationTest, RefusedJoinsSaveNothingAndAnnounceTheirError) {
  Stored();
  device::Device keyless = Stored("keyless");
  // Stored writes an AppKey, so it takes a second update to clear it.
  keyless.StartUpdate();
  keyless.app_key = {};
  ASSERT_TRUE(devices_->Set(keyless).ok());
  using Req = api::broker::DeduplicatedDeviceActivationRequest;
  // Returns a reference into the request, so what a case changes through it lands in the request
  // that is sent.
  auto metadata = [](Req& r) -> lw::ActivationMetadata& {
    return *std::get<api::protocol::ActivationMetadata_LoRaWAN>(r.ActivationMetadata->Protocol)
                .LoRaWAN;
  };
  // change spoils a join that would otherwise be accepted; want is a part of the error it must
  // cause.
  struct Case {
    std::string name;
    std::function<void(Req&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no template, unknown device",
       [](Req& r) {
         // Two things are wrong at once. The expected text shows that the template is judged
         // before the device is looked up.
         r.ResponseTemplate.reset();
         r.DevID = "nobody";
       },
       "Activation not valid: No gateways available for downlink"},
      {"no option", [](Req& r) { r.ResponseTemplate->DownlinkOption.reset(); },
       "Activation not valid: No gateways available for downlink"},
      {"unknown device", [](Req& r) { r.DevID = "nobody"; }, "not found"},
      {"no AppKey", [](Req& r) { r.DevID = "keyless"; }, "AppKey for device keyless not found"},
      {"no LoRaWAN metadata", [](Req& r) { r.ActivationMetadata.reset(); },
       "Activation not valid: does not contain LoRaWAN metadata"},
      {"no address", [&](Req& r) { metadata(r).DevAddr.reset(); },
       "Activation Metadata not valid: incomplete"},
      {"other EUI",
       [&](Req& r) {
         metadata(r).DevEUI = test::FromHex<types::DevEUI>(
             "01"
             "00000000000000");
       },
       "Activation Metadata not valid: inconsistent"},
      {"data frame",
       [](Req& r) {
         // In LoRaWAN a first byte of 0x40 is an unconfirmed uplink, so the frame decodes but
         // carries no join request.
         r.Payload =
             std::vector<std::uint8_t>{0x40, 0x2C, 0x1B, 0x01, 0x26, 0, 1, 0, 1, 0, 0, 0, 0};
       },
       "Activation not valid: does not contain a JoinRequestPayload"},
      {"frame of another device",
       [](Req& r) {
         // Request and metadata still agree with each other, so only the comparison with the
         // frame's own EUIs can catch this.
         r.Payload = JoinRequestFrame({1, 1}, test::FromHex<types::DevEUI>("0807060504030201"));
       },
       "Activation Payload not valid: inconsistent"},
      {"wrong key",
       [](Req& r) {
         // The EUIs are right and the signing key is not, which leaves the MIC as the one thing to
         // fail.
         r.Payload = JoinRequestFrame({1, 1}, kDevEUI,
                                      test::FromHex<types::AppKey>("0000000000000000"
                                                                   "0000000000000001"));
       },
       "device that validates MIC not found"},
      {"used DevNonce",
       [](Req& r) {
         // The DevNonce that Stored recorded; everything else in the frame is right.
         r.Payload = JoinRequestFrame({9, 9});
       },
       "Activation DevNonce not valid: already used"},
      {"template not an accept",
       [](Req& r) {
         // A first byte of 0x60 is an unconfirmed downlink: it decodes, but not to the raw body
         // that an accept has.
         r.ResponseTemplate->Payload =
             std::vector<std::uint8_t>{0x60, 0x2C, 0x1B, 0x01, 0x26, 0, 1, 0, 0, 0, 0, 0};
       },
       "Activation ResponseTemplate not valid: MACPayload must be a *DataPayload"},
  };
  const device::Device before = Read();
  for (const Case& c : cases) {
    // Built anew for each case, so changes do not add up.
    Req req = Join({1, 1});
    c.change(req);
    // Both counts are taken before the join, as earlier cases have already raised them.
    const std::size_t errors_before = Count("activations/errors");
    const int reads = devices_->gets();
    auto res = Activate(req);
    // For the cases without a downlink option, an unchanged read count proves that the store was
    // left alone.
    if (!req.ResponseTemplate || !req.ResponseTemplate->DownlinkOption) {
      EXPECT_EQ(devices_->gets(), reads) << c.name << ": read before the template was checked";
    }
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_THAT(res.error().message(), HasSubstr(c.want)) << c.name;
    // Each case waits for its own event before the next begins, so the last one recorded belongs
    // to this case.
    ASSERT_TRUE(test::Eventually([&] { return Count("activations/errors") > errors_before; }, 10s))
        << c.name;
    const auto ev = events_.Events("activations/errors").back();
    EXPECT_EQ(ev.DevID, req.DevID) << c.name;
    EXPECT_EQ(std::get<types::ActivationEventData>(ev.Data).ErrorEventData.Error,
              res.error().message())
        << c.name;
    // The whole record is compared, so a stray nonce, key or address would show. Cases naming
    // another device must leave this one alone too.
    EXPECT_EQ(Read(), before) << c.name;
  }
  EXPECT_EQ(Count("activations"), 0u);
}

// Sends a join request with a blank MIC and expects the very frame a device with that AppKey would
// send. The cases after it change the device or the frame and must each be refused.
TEST_F(ActivationTest, TheChallengeSignsJoinRequestsOnly) {
  Stored();
  device::Device keyless = Stored("keyless");
  keyless.StartUpdate();
  keyless.app_key = {};
  ASSERT_TRUE(devices_->Set(keyless).ok());

  api::broker::ActivationChallengeRequest req;
  codec::PHYPayload zeroed;
  ASSERT_TRUE(zeroed.UnmarshalBinary(JoinRequestFrame({3, 4})).ok());
  // Wiped so that a handler which merely echoed the frame would fail the comparison below.
  zeroed.MIC = {};
  req.Payload = *zeroed.MarshalBinary();
  req.AppID = "app";
  req.DevID = "dev";
  auto signed_frame = Challenge(req);
  ASSERT_TRUE(signed_frame.ok()) << signed_frame.error().message();
  // Equality of the whole frame shows that the MIC is right and that nothing else in it was
  // changed.
  EXPECT_EQ(*signed_frame->Payload, JoinRequestFrame({3, 4}));

  struct Case {
    std::string dev;
    std::vector<std::uint8_t> frame;
    std::string want;
  };
  const Case cases[] = {
      {"keyless", *req.Payload, "AppKey for device keyless not found"},
      {"nobody", *req.Payload, "not found"},
      // A data frame or a join accept would be signed with the AppKey for whoever asked.
      {"dev",
       {0x40, 0x2C, 0x1B, 0x01, 0x26, 0, 1, 0, 1, 0, 0, 0, 0},
       "Activation Challenge not valid: does not contain a JoinRequestPayload"},
      {"dev", AcceptTemplate(),
       "Activation Challenge not valid: does not contain a JoinRequestPayload"},
  };
  for (const Case& c : cases) {
    // Starts from the request that was just accepted, so the refusal comes from the device or
    // frame put in below.
    api::broker::ActivationChallengeRequest bad = req;
    bad.DevID = c.dev;
    bad.Payload = c.frame;
    auto got = Challenge(bad);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
  }
}

// All sixteen read the device before any saves: only the watched save keeps one DevNonce to one
// session.
TEST_F(ActivationTest, SixteenCopiesOfOneJoinAtOnceOpenOneSession) {
  Stored();
  constexpr int kJoins = 16;
  // Must equal the number of joins started below, since the held reads wait for that many.
  devices_->Hold(kJoins);
  std::vector<std::future<Result<Response>>> joins;
  for (int i = 0; i < kJoins; ++i) {
    // Activate blocks until it is answered, so each join needs a thread of its own. A deferred
    // call would not start before get, and the held reads would wait for it.
    joins.push_back(std::async(std::launch::async, [&] { return Activate(Join({5, 5})); }));
  }
  int accepted = 0;
  for (auto& j : joins) {
    Result<Response> r = j.get();
    if (r.ok()) {
      ++accepted;
      continue;
    }
    // A lost watch means that another copy has saved, so the next read finds 5,5 and refuses. The
    // losers therefore never use up their five attempts.
    EXPECT_THAT(r.error().message(), HasSubstr("Activation DevNonce not valid: already used"));
  }
  EXPECT_EQ(accepted, 1);
  const device::Device d = Read();
  // One nonce from Stored and one from the single accepted join; a second session would have added
  // a third.
  EXPECT_EQ(d.used_dev_nonces->size(), 2u);
  EXPECT_EQ(d.used_app_nonces->size(), 2u);
  // Events the fan-out does not take within its 10 ms are dropped: under load some of the
  // fifteen refusals may be, so only the one activation is counted exactly.
  ASSERT_TRUE(test::Eventually([&] { return Count("activations") == 1; }, 10s));
  EXPECT_LE(Count("activations/errors"), static_cast<std::size_t>(kJoins - 1));
  // Gives a second activation half a second to turn up, which it must not.
  EXPECT_FALSE(test::Eventually([&] { return Count("activations") > 1; }, 500ms));
}

// What another join saved after this one read the device: a DevNonce it holds now refuses the
// join, an AppNonce it holds now is drawn again (and the keys are derived from the new one).
TEST_F(ActivationTest, TheSaveGoesOnTheNoncesStoredWhenItIsMade) {
  struct Case {
    std::string name;
    std::string stored_dev_nonces, stored_app_nonces;
    std::string want_error;  // empty: accepted with 7 8 9
  };
  const Case cases[] = {
      {"AppNonce taken", "[[9,9]]", "[[1,2,3],[4,5,6]]", ""},
      {"DevNonce taken", "[[9,9],[6,6]]", "[[1,2,3]]",
       "Activation DevNonce not valid: already used"},
  };
  // The hash in which the device store keeps this device, addressed directly so that the test can
  // write behind the handler's back.
  const std::string key = Prefix("handler") + ":device:app:dev";
  for (const Case& c : cases) {
    Stored();
    random_.Push({4, 5, 6});
    // The refused case takes just the first draw and leaves this one in the script. It is the last
    // case, so nothing after it meets the leftover.
    random_.Push({7, 8, 9});
    // Plays the other join: the handler has read [[1,2,3]] and drawn 4,5,6 when this runs. In the
    // first case the stored list now holds 4,5,6, which forces the second draw, 7,8,9.
    devices_->BeforeSave([&] {
      Command({"HSET", key, "used_dev_nonces", c.stored_dev_nonces, "used_app_nonces",
               c.stored_app_nonces});
    });
    auto res = Activate(Join({6, 6}));
    // The hook refers to the loop's current case, so it is removed before the next one begins.
    devices_->BeforeSave(nullptr);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_EQ(res.error().message(), c.want_error) << c.name;
      // The list is just as the other join left it: refused, this join added nothing.
      EXPECT_EQ(HGetAll(key)["used_dev_nonces"], c.stored_dev_nonces) << c.name;
      continue;
    }
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
    codec::PHYPayload accept;
    ASSERT_TRUE(accept.UnmarshalBinary(res->Payload).ok());
    ASSERT_TRUE(accept.DecryptJoinAcceptPayload(Key()).ok());
    const auto* ja = accept.MACPayload.As<codec::JoinAcceptPayload>();
    ASSERT_NE(ja, nullptr);
    EXPECT_EQ(ja->AppNonce.bytes, (std::array<std::uint8_t, 3>{7, 8, 9})) << c.name;
    auto keys = utils::otaa::CalculateSessionKeys(kAppKey, ja->AppNonce.bytes, kNetID.bytes,
                                                  std::array<std::uint8_t, 2>{6, 6});
    // Shows that the keys were derived again; those of the first draw, 4,5,6, would not match the
    // accept.
    EXPECT_EQ(Read().app_s_key, keys->AppSKey) << c.name;
    // Had the join appended to the list it read at first, 4,5,6 would be missing here.
    EXPECT_EQ(HGetAll(key)["used_app_nonces"], "[[1,2,3],[4,5,6],[7,8,9]]") << c.name;
    EXPECT_EQ(HGetAll(key)["used_dev_nonces"], "[[9,9],[6,6]]") << c.name;
  }
}

// A template registers the device at the broker (with the account server's token for the
// application's key) and stores it under its own ID; the events name the template, "create" the
// new device.
TEST_F(ActivationTest, ATemplateRegistersTheDeviceOnItsFirstJoin) {
  // The capital letter shows the lower-casing of the new ID, and the empty DevEUI is what makes
  // this a template.
  device::Device tmpl = Stored("Tmpl", types::DevEUI{});
  const types::DevEUI eui = test::FromHex<types::DevEUI>("0004A30B001C0530");
  // Each attempt sends DevNonce 7,7 again. That works because the failed attempts below end before
  // any nonce is recorded.
  auto req = [&] { return Join({7, 7}, "Tmpl", eui); };

  // Without the application's access key nothing is registered.
  auto res = Activate(req());
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("Application not registered to this Handler: "));
  // The application exists now but has no access key, which leads to the second of the two
  // refusals.
  application::Application bare;
  bare.app_id = "app";
  ASSERT_TRUE(apps_->Set(bare).ok());
  res = Activate(req());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "Application not valid: Does not have Access Key configured for device registration "
            "on join");
  // Neither refusal got as far as the account server: the key is looked for before a token is
  // asked for.
  EXPECT_EQ(accounts_.Count("/api/v2/applications/token"), 0);

  RegisterOnJoin();
  res = Activate(req());
  ASSERT_TRUE(res.ok()) << res.error().message();
  const device::Device d = Read("tmpl-0004a30b001c0530");
  EXPECT_EQ(d.dev_eui, eui);
  EXPECT_EQ(d.app_key, kAppKey);
  EXPECT_THAT(d.description,
              ::testing::MatchesRegex("Registered on join on [0-9]{2} [A-Z][a-z]{2} [0-9]{2} "
                                      "[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(d.used_dev_nonces->size(), 2u);  // the template's, and this join's
  EXPECT_EQ(Read("Tmpl"), tmpl);             // the template stays as it was
  ASSERT_TRUE(test::Eventually([&] { return Count("activations") == 1; }, 10s));
  EXPECT_EQ(events_.Events("activations")[0].DevID, "Tmpl");
  // No further wait is needed, as the join emits this event before the activation already seen.
  ASSERT_EQ(Count("create"), 1u);
  EXPECT_EQ(events_.Events("create")[0].DevID, "tmpl-0004a30b001c0530");

  // The network server got the device through the broker, without the application's keys.
  auto conn = component_->Pool().DialSecure(net_->broker_target());
  ASSERT_TRUE(conn.ok());
  api::protocol::lorawan::DeviceManagerClient dm(*conn);
  // Asks through the broker with the application's own token, for the EUIs under which the device
  // was registered.
  auto got = dm.GetDevice(rpc::crvctx::OutgoingContextWithToken(rpc::crvctx::Context(), token_),
                          lw::DeviceIdentifier{.AppEUI = kAppEUI, .DevEUI = eui},
                          rpc::server::testing::Within(30s));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->DevID, "tmpl-0004a30b001c0530");
  // An absent key and an empty one both pass; what matters is that no key left the handler.
  EXPECT_FALSE(got->AppKey.has_value() && !got->AppKey->IsEmpty());
  const auto& requests = accounts_.Requests();
  // One exchange over three attempts, made by the one that succeeded.
  EXPECT_EQ(accounts_.Count("/api/v2/applications/token"), 1);
  EXPECT_THAT(requests.back().body, HasSubstr("app"));
}

// Both first joins read the template and register; the second's save must not replace the
// first's record, whose nonces its own join then meets.
TEST_F(ActivationTest, TwoFirstJoinsThroughATemplateAtOnceOpenOneSession) {
  Stored("tmpl", types::DevEUI{});
  RegisterOnJoin();
  const types::DevEUI eui = test::FromHex<types::DevEUI>("0004A30B001C0531");
  // Both joins must have read the template before either goes on, or the second might simply find
  // the first one's finished record.
  devices_->Hold(2);
  // Both carry DevNonce 8,8, so whichever saves second has to be refused.
  auto a = std::async(std::launch::async, [&] { return Activate(Join({8, 8}, "tmpl", eui)); });
  auto b = std::async(std::launch::async, [&] { return Activate(Join({8, 8}, "tmpl", eui)); });
  Result<Response> results[] = {a.get(), b.get()};
  int accepted = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      ++accepted;
    } else {
      // The loser may be refused right after it takes over the winner's record, or later in the
      // watched save. Both give this text.
      EXPECT_THAT(r.error().message(), HasSubstr("already used"));
    }
  }
  EXPECT_EQ(accepted, 1);
  const device::Device d = Read("tmpl-0004a30b001c0531");
  // The template's 9,9 and the winner's 8,8. A record replaced by the loser's copy would have lost
  // the winner's nonce.
  EXPECT_EQ(d.used_dev_nonces->size(), 2u);
  ASSERT_TRUE(test::Eventually([&] { return Count("activations/errors") == 1; }, 10s));
  EXPECT_EQ(Count("activations"), 1u);
  // The join that lost the create goes on with the existing record and announces no second device.
  EXPECT_EQ(Count("create"), 1u);
}

TEST_F(ActivationTest, AFullWorkerPoolAnswersUnavailable) {
  Stored();
  // A stopped pool refuses the submission, so the answer comes from the entry point itself and no
  // join runs.
  component_->Workers().Stop();
  auto res = Activate(Join({1, 1}));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(errors::GetErrType(res.error()), "unavailable");
  // Needs no payload, because the request is refused before a job could decode it.
  api::broker::ActivationChallengeRequest ch;
  ch.AppID = "app";
  ch.DevID = "dev";
  auto c = Challenge(ch);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(errors::GetErrType(c.error()), "unavailable");
}

TEST(RegisteredOnJoinTest, TheDeviceIDEndsInTheDevEUIAndTheDescriptionNamesTheTime) {
  device::Device tmpl;
  tmpl.app_id = "app";
  tmpl.dev_id = "Tmpl";
  tmpl.app_key = kAppKey;
  tmpl.attributes = {{"floor", "3"}};
  // Puts the template in the middle of an update, so the last check can show that the copy does
  // not inherit that state.
  tmpl.StartUpdate();
  // The 59 seconds show that the time is cut to the minute and not rounded: the text says 14:07.
  const auto when = std::chrono::sys_days{std::chrono::year{2021} / 3 / 5} + 14h + 7min + 59s;
  device::Device d = RegisteredOnJoin(tmpl, test::FromHex<types::DevEUI>("0004A30B001C0530"), when);
  EXPECT_EQ(d.dev_id, "tmpl-0004a30b001c0530");
  EXPECT_EQ(d.dev_eui, test::FromHex<types::DevEUI>("0004A30B001C0530"));
  EXPECT_EQ(d.description, "Registered on join on 05 Mar 21 14:07");
  EXPECT_EQ(d.app_key, kAppKey);
  EXPECT_EQ(d.attributes, tmpl.attributes);
  EXPECT_EQ(d.old(), nullptr);  // a new record: every field is saved
}

}  // namespace
}  // namespace crv::core::handler
