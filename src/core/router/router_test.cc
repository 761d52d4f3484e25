/*
 * Tests the router's rules on identity, trust, record limits, downlinks and manager rights without
 * a component. Each test builds a router through the fixture's Make, which supplies the ID r1, a
 * manual clock, captured logs and a key provider, and then calls the router's methods directly.
 * Init is never called, so there are no meters, monitor streams or running timers, and periodic
 * work such as the schedule clean-up has to be called by hand. Tokens are signed here with one of
 * two keys, of which the router knows only the first.
 */
#include "core/router/router.h"

#include <gtest/gtest.h>

#include <thread>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "config/memory_reader.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "utils/errors/errors.h"
#include "utils/security/keys.h"

namespace crv::core::router {
namespace {

namespace errors = utils::errors;
using utils::security::PrivateKey;

// The router is given the public half of account; other signs tokens that are well formed but must
// fail the signature check.
struct Keys {
  PrivateKey account{EVP_EC_gen("P-256")};
  PrivateKey other{EVP_EC_gen("P-256")};
};
const Keys& K() {
  // Made once and never freed, so all tests share the keys and nothing is destroyed at exit.
  static const Keys* k = new Keys;
  return *k;
}

class RouterTest : public ::testing::Test {
 protected:
  // Replaces the fixture's router, so a reference from an earlier call is dead after the next one.
  // Tests that loop over cases rely on this to start each case without records.
  Router& Make(bool skip_verify = false, std::size_t max_untrusted = 10'000,
               std::int64_t max_tx_power = 0) {
    config::MemoryReader settings;
    settings.Set(kSkipVerifyKey, skip_verify);
    settings.Set(kMaxTxPowerKey, max_tx_power);
    const std::string pem = *utils::security::PublicPEM(K().account);
    Options o;
    o.id = "r1";
    o.clock = &clock_;
    o.timers = &timers_;
    o.log = logs_.logger();
    o.max_untrusted_gateways = max_untrusted;
    // The provider knows one issuer, "account", the same name that Token writes into its claims.
    o.token_keys = account::tokenkey::FuncProvider(
        {{"account", [pem](bool) -> Result<account::tokenkey::TokenKey> {
            return account::tokenkey::TokenKey{"ES256", pem};
          }}});
    router_ = std::make_unique<Router>(settings, std::move(o));
    return *router_;
  }

  // Times come from the manual clock that the router also uses, so a token is valid from 10
  // seconds ago until an hour ahead however long the test takes.
  std::string Token(std::string_view subject, const PrivateKey& key,
                    std::string_view type = "gateway") const {
    account::claims::GatewayClaims c;
    c.Issuer = "account";
    c.Subject = std::string(subject);
    c.Type = std::string(type);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         clock_.Wall().time_since_epoch())
                         .count();
    c.IssuedAt = now - 10;
    c.ExpiresAt = now + 3600;
    return *account::claims::Sign(utils::security::JWSAlgorithm::kES256,
                                  account::claims::ToJSON(c), key);
  }

  static rpc::crvctx::Metadata MD(std::string_view id, std::string_view token) {
    rpc::crvctx::Metadata md;
    if (!id.data() || id != "<none>") md.Append("id", std::string(id));
    if (!token.empty()) md.Append("token", std::string(token));
    return md;
  }

  // The router holds pointers to the clock and the timers. Members are destroyed in reverse order,
  // so router_ has to stay last.
  test::LogCapture logs_;
  test::ManualClock clock_;
  utils::timer::Service timers_{clock_};
  std::unique_ptr<Router> router_;
};

// The same calls are tried with and without skip-verify: what is refused for its token in one mode
// is let in as untrusted in the other.
TEST_F(RouterTest, GatewayIdentity) {
  struct Case {
    const char* name;
    bool skip_verify;
    std::string id, token;
    errors::Type want;  // kPlain: let in
    bool trusted;
  };
  const std::string good = Token("gw-1", K().account);
  const Case cases[] = {
      {"valid token", false, "gw-1", good, errors::Type::kPlain, true},
      {"no id", false, "<none>", good, errors::Type::kPlain, false},
      {"empty id", false, "", good, errors::Type::kPlain, false},
      {"id the metadata cannot carry", false, "gw\n1", good, errors::Type::kInvalidArgument, false},
      {"no token", false, "gw-1", "", errors::Type::kPermissionDenied, false},
      {"another gateway's token", false, "gw-2", good, errors::Type::kPermissionDenied, false},
      {"another key's token", false, "gw-1", Token("gw-1", K().other),
       errors::Type::kPermissionDenied, false},
      {"not a gateway token", false, "gw-1", Token("gw-1", K().account, "user"),
       errors::Type::kPermissionDenied, false},
      {"no token, skip-verify", true, "gw-1", "", errors::Type::kPlain, false},
      {"foreign token, skip-verify", true, "gw-2", good, errors::Type::kPlain, false},
      {"valid token, skip-verify", true, "gw-1", good, errors::Type::kPlain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router& r = Make(c.skip_verify);
    auto caller = r.GatewayFromMetadata(MD(c.id, c.token));
    // A missing and an empty ID give the same error, checked by its text; want is not read for
    // these rows.
    if (c.id.empty() || c.id == "<none>") {
      ASSERT_FALSE(caller.ok());
      EXPECT_EQ(caller.error().message(), "context: Metadata does not contain id");
      continue;
    }
    if (c.want != errors::Type::kPlain) {
      ASSERT_FALSE(caller.ok());
      EXPECT_EQ(caller.error().root().type(), c.want) << caller.error().message();
      // A refused call must not leave a record, or bad calls could fill the map.
      EXPECT_EQ(r.gateways(), 0u);
      continue;
    }
    ASSERT_TRUE(caller.ok()) << caller.error().message();
    EXPECT_EQ(caller->trusted, c.trusted);
    EXPECT_EQ(caller->gateway->id(), c.id);
    // Holds because each case has a new router: no earlier valid token can have marked the record.
    EXPECT_EQ(caller->gateway->Authenticated(), c.trusted);
  }
}

// Trust is kept in two places, on the call and on the record. The second call fails its signature
// check and is served only because of skip-verify, so the call is untrusted while the record keeps
// the first token.
TEST_F(RouterTest, UntrustedCallLeavesTheRecordsTrustAlone) {
  Router& r = Make(/*skip_verify=*/true);
  const std::string good = Token("gw-1", K().account);
  ASSERT_TRUE(r.GatewayFromMetadata(MD("gw-1", good)).ok());
  auto untrusted = r.GatewayFromMetadata(MD("gw-1", Token("gw-1", K().other)));
  ASSERT_TRUE(untrusted.ok());
  EXPECT_FALSE(untrusted->trusted);
  EXPECT_TRUE(untrusted->gateway->Authenticated());
  EXPECT_EQ(untrusted->gateway->Token(), good);

  // What the untrusted call brings is marked so.
  auto st = std::make_shared<api::gateway::Status>();
  // The message claims trust for itself; the router must overwrite that with the trust of the
  // call.
  st->GatewayTrusted = true;
  ASSERT_TRUE(r.HandleGatewayStatus(*untrusted, st).ok());
  EXPECT_FALSE(untrusted->gateway->status().Get()->GatewayTrusted);
  EXPECT_EQ(untrusted->gateway->status().Get()->Router, "r1");
}

// With a limit of 2 the idle list goes a, then a b, then b a when a calls again. The call from c
// finds it full and evicts b, leaving a c. The trusted record is never in the list.
TEST_F(RouterTest, UntrustedRecordsAreBoundedOldestIdleFirst) {
  Router& r = Make(/*skip_verify=*/true, /*max_untrusted=*/2);
  ASSERT_TRUE(r.GatewayFromMetadata(MD("a", "")).ok());
  ASSERT_TRUE(r.GatewayFromMetadata(MD("trusted", Token("trusted", K().account))).ok());
  ASSERT_TRUE(r.GatewayFromMetadata(MD("b", "")).ok());
  ASSERT_TRUE(r.GatewayFromMetadata(MD("a", "")).ok());  // a is no longer the oldest
  ASSERT_TRUE(r.GatewayFromMetadata(MD("c", "")).ok());
  EXPECT_TRUE(r.FindGateway("a"));
  EXPECT_FALSE(r.FindGateway("b"));
  EXPECT_TRUE(r.FindGateway("c"));
  EXPECT_TRUE(r.FindGateway("trusted"));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(r.GatewayFromMetadata(MD("x" + std::to_string(i), "")).ok());
  }
  // Every new ID pushes out the oldest, so x98 and x99 remain beside the trusted record.
  EXPECT_EQ(r.gateways(), 3u);
  EXPECT_TRUE(r.FindGateway("trusted"));
}

// The identifier is used as given, so the caller adds the router prefix itself.
api::broker::DownlinkMessage BrokerDownlink(std::string identifier, std::int32_t power,
                                            std::string gateway = "gw-1") {
  api::broker::DownlinkMessage m;
  m.Payload = std::vector<std::uint8_t>{1, 2, 3};
  auto& o = m.DownlinkOption.emplace();
  o.Identifier = std::move(identifier);
  o.GatewayID = std::move(gateway);
  o.GatewayConfiguration.Power = power;
  return m;
}

// Sends a downlink to a real slot and looks at what the subscriber receives, which shows the cap
// and the prefix removal together.
TEST_F(RouterTest, DownlinkPowerCapAndIdentifier) {
  struct Case {
    const char* name;
    std::int64_t cap;
    std::int32_t power, want;
    bool own_prefix;
  };
  const Case cases[] = {
      {"capped", 14, 27, 14, true},
      {"under the cap", 14, 10, 10, true},
      {"no cap", 0, 27, 27, true},
      {"another router's prefix", 0, 27, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router& r = Make(false, 10'000, c.cap);
    // Taken directly, without a token; with no component, a trusted record opens no monitor
    // stream.
    auto gw = r.GetGateway("gw-1", true);
    std::vector<gateway::Schedule::Downlink> got;
    ASSERT_TRUE(r.SubscribeDownlink(gw, "sub", [&](const gateway::Schedule::Downlink& d) {
                   got.push_back(d);
                   return true;
                 }).ok());
    gw->schedule().Sync(1'000'000);
    const auto slot = gw->schedule().GetOption(2'000'000, 100);  // due now
    // The prefix "r2:" is not removed, so the whole string is looked up as a slot and not found.
    // Only the prefix differs from the rows that succeed.
    Status s = r.HandleDownlink(BrokerDownlink((c.own_prefix ? "r1:" : "r2:") + slot.id, c.power));
    if (!c.own_prefix) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(errors::IsNotFound(s.error()));
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The slot is already due, so the offer has been called by the time HandleDownlink returns.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->GatewayConfiguration.Power, c.want);
    EXPECT_EQ(got[0]->Payload, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

TEST_F(RouterTest, DownlinkForAnUnknownGatewayMakesNoRecord) {
  Router& r = Make();
  Status s = r.HandleDownlink(BrokerDownlink("r1:abc", 14, "never-seen"));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(errors::IsNotFound(s.error()));
  // The error names the identifier without its "r1:" prefix, the same form that a lookup of a slot
  // uses.
  EXPECT_NE(s.error().message().find("abc"), std::string::npos);
  EXPECT_EQ(r.gateways(), 0u);
}

TEST_F(RouterTest, SecondSubscriptionWithTheSameID) {
  Router& r = Make();
  auto gw = r.GetGateway("gw-1", true);
  auto offer = [](const gateway::Schedule::Downlink&) { return true; };
  ASSERT_TRUE(r.SubscribeDownlink(gw, "s", offer).ok());
  Status s = r.SubscribeDownlink(gw, "s", offer);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("Already subscribed to downlink for gw-1"), std::string::npos);
  // One stop ends all activity, which shows that the refused second subscription left nothing
  // behind.
  r.UnsubscribeDownlink(gw, "s");
  EXPECT_FALSE(gw->schedule().IsActive());
}

// Each row breaks one condition. The row without an ID and the one for gw-9 carry the router's
// scope, so their errors cannot come from missing rights.
TEST_F(RouterTest, ManagerGatewayStatusRights) {
  Router& r = Make();
  auto gw = r.GetGateway("gw-1", true);
  auto claims = [](std::vector<std::string> scope) {
    account::claims::Claims c;
    c.Scope = std::move(scope);
    return Result<account::claims::Claims>(std::move(c));
  };
  struct Case {
    const char* name;
    Result<account::claims::Claims> claims;
    std::string id;
    errors::Type want;  // kPlain: answered
  };
  const Case cases[] = {
      {"the gateway's own right", claims({"gateways:gw-1"}), "gw-1", errors::Type::kPlain},
      {"the router's scope", claims({"components:r1"}), "gw-1", errors::Type::kPlain},
      {"another gateway's right", claims({"gateways:gw-2"}), "gw-1",
       errors::Type::kPermissionDenied},
      {"another router's scope", claims({"components:r2"}), "gw-1",
       errors::Type::kPermissionDenied},
      {"no valid token", Result<account::claims::Claims>(errors::NewErrPermissionDenied("x")),
       "gw-1", errors::Type::kPermissionDenied},
      {"no ID", claims({"components:r1"}), "", errors::Type::kInvalidArgument},
      {"unknown gateway", claims({"components:r1"}), "gw-9", errors::Type::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = r.ManagerGatewayStatus(c.claims, c.id);
    if (c.want == errors::Type::kPlain) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->LastSeen, 0);  // never seen: only subscribed
      EXPECT_EQ(res->Status, api::gateway::Status{});
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().root().type(), c.want) << res.error().message();
    }
  }
  // Asking about gw-9 made no record.
  EXPECT_EQ(r.gateways(), 1u);
}

// Calls the sweep directly, after moving the manual clock 4 seconds on so that both slots have run
// out. A size of 0 over the two schedules shows that neither gateway was skipped.
TEST_F(RouterTest, CleanupSweepsEveryGateway) {
  Router& r = Make();
  auto a = r.GetGateway("a", true);
  auto b = r.GetGateway("b", true);
  a->schedule().Sync(0);
  b->schedule().Sync(0);
  (void)a->schedule().GetOption(1'000'000, 10);
  (void)b->schedule().GetOption(1'000'000, 10);
  clock_.Advance(std::chrono::seconds(4));
  r.CleanupSchedules();
  EXPECT_EQ(a->schedule().size() + b->schedule().size(), 0u);
}

// Several threads can miss the record under the shared lock; the second lookup under the exclusive
// lock must let only one of them create it.
TEST_F(RouterTest, ConcurrentFirstCallsMakeOneRecord) {
  Router& r = Make();
  const std::string token = Token("gw-1", K().account);
  std::vector<Router::GatewayPtr> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto c = r.GatewayFromMetadata(MD("gw-1", token));
      // Each thread writes only its own element of a vector that is already full size, so no lock
      // is needed. A failed call leaves null there, which the comparison or the record count then
      // catches.
      if (c.ok()) got[i] = c->gateway;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.gateways(), 1u);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

// No component is set, so these frames have to be settled before a broker is needed. The result
// and the log line together tell the endings apart: only the undecodable frame is an error to the
// caller.
TEST_F(RouterTest, UplinksThatEndBeforeTheBrokers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool ok;
    const char* logged;
  };
  const Case cases[] = {
      {"undecodable", {0x40}, false, "Could not handle uplink"},
      {"a downlink frame", {0x60, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0}, true,
       "Accidentally received non-uplink message"},
      // A join request whose gateway has no subscriber fails before any broker is asked; the
      // uplink that carried it does not.
      {"a join without a subscriber", std::vector<std::uint8_t>(23), true,
       "Could not handle activation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router& r = Make();
    auto caller = r.GatewayFromMetadata(MD("gw-1", Token("gw-1", K().account)));
    ASSERT_TRUE(caller.ok());
    api::router::UplinkMessage up;
    up.Payload = c.frame;
    auto& md = up.ProtocolMetadata.MutableLoRaWAN();
    md.DataRate = "SF7BW125";
    md.CodingRate = "4/5";
    EXPECT_EQ(r.HandleUplink(*caller, up).ok(), c.ok);
    // The captured logs are kept across cases, but each row waits for a different text, so an
    // earlier row cannot satisfy a later one.
    EXPECT_GE(logs_.Count(c.logged), 1u);
  }
  const auto join = logs_.With("Could not handle activation");
  ASSERT_FALSE(join.empty());
  // The join's failure shows only in the log, as the uplink itself succeeds; the error field tells
  // that the missing subscriber was the cause.
  EXPECT_NE(join.back().Field("error").find("not available for downlink"), std::string::npos);
}

}  // namespace
}  // namespace crv::core::router
