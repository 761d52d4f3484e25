/*
 * Exercises address prefixes, the preparing of a join and the start of a session against the
 * fixture's store. The plain cases call the handlers in turn and then read the stored device, its
 * frames and the address index. The races use a second server whose store is wrapped in a
 * HeldStore: its call runs on another thread and stops at its save, ns() changes the same device
 * meanwhile, and the save is then let go. The order there is fixed: wait until the save is
 * reached, make the rival change, release, and then take the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include "api/protocol/frame.h"
#include "core/networkserver/server_test_util.h"
#include "pseudorandom/pseudorandom.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {
namespace {

using utils::errors::GetErrType;

// Dereferences the parse result unchecked, so it is meant for well-formed literals.
types::DevAddrPrefix P(std::string_view text) { return *types::ParseDevAddrPrefix(text); }

class ActivationTest : public ServerTest {
 protected:
  // A join request as the broker would pass it on, with a response template and no address yet. An
  // empty cf leaves CFList unset, which makes a skeleton without frequencies.
  broker::DeduplicatedDeviceActivationRequest Prepare(std::vector<std::uint32_t> cf = {}) {
    broker::DeduplicatedDeviceActivationRequest r;
    r.AppEUI = kAppEUI;
    r.DevEUI = kDevEUI;
    lw::ActivationMetadata md;
    md.AppEUI = kAppEUI;
    md.DevEUI = kDevEUI;
    md.Rx1DROffset = 2;
    md.Rx2DR = 3;
    md.RxDelay = 1;
    if (!cf.empty()) md.CFList.emplace().Freq = std::move(cf);
    r.ActivationMetadata.emplace().Protocol =
        api::protocol::ActivationMetadata_LoRaWAN{api::runtime::Ptr<lw::ActivationMetadata>(md)};
    r.ResponseTemplate.emplace();
    return r;
  }
};

// A prefix must agree with the NetID in its first seven bits. 0x26 is 0010 0110, whose top seven
// bits are 0010011, or 19; NetID 19 therefore fits, and 20 does not.
TEST_F(ActivationTest, PrefixTable) {
  EXPECT_TRUE(ns().UsePrefix(P("26000000/20"), {"otaa"}).ok());
  // The setting is changed before Server() is called, so that the server made there takes the new
  // NetID.
  settings_.Set("networkserver.net-id", std::int64_t{147});  // 0x93: the same seven low bits
  EXPECT_TRUE(Server().UsePrefix(P("26000000/20"), {"otaa"}).ok());
  settings_.Set("networkserver.net-id", std::int64_t{20});
  auto bad = Server().UsePrefix(P("26000000/20"), {"otaa"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("invalid netID"), std::string::npos);
  // Six bits are fewer than the seven the NetID fixes, so the length is refused.
  bad = ns().UsePrefix(P("26000000/6"), {"otaa"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("invalid length"), std::string::npos);

  settings_.Set("networkserver.net-id", std::int64_t{19});
  NetworkServer& s = Server();
  ASSERT_TRUE(s.UsePrefix(P("26000000/20"), {"otaa", "abp"}).ok());
  ASSERT_TRUE(s.UsePrefix(P("26100000/20"), {"abp"}).ok());
  // A prefix matches when it offers all the usages asked for: "abp" is on both, "otaa" on the
  // first, and "world" on neither, so the pair finds nothing. An empty list asks for nothing and
  // matches both.
  const std::vector<std::string> otaa{"otaa"}, abp{"abp"}, none{}, two{"otaa", "world"};
  EXPECT_EQ(s.GetPrefixesFor(otaa).size(), 1u);
  EXPECT_EQ(s.GetPrefixesFor(abp).size(), 2u);
  EXPECT_EQ(s.GetPrefixesFor(none).size(), 2u);
  EXPECT_TRUE(s.GetPrefixesFor(two).empty());
  EXPECT_EQ(s.GetPrefixes().Prefixes[1].Prefix, "26100000/20");
}

TEST_F(ActivationTest, AddressesOverlayThePrefix) {
  // The fixed seed makes the draws repeatable, so the check that each free bit turns up cannot
  // fail by chance from run to run. The servers get a bare pointer to this source, which must
  // outlive the draws.
  auto random = pseudorandom::New(42);
  struct Case {
    std::string prefix;
    std::uint32_t mask;  // the bits the prefix fixes
  };
  // The three lengths leave 25, 12 and 0 free bits. With /32 the complement of the mask is zero,
  // so each draw must give the prefix address itself.
  const Case cases[] = {
      {"26000000/7", 0xFE000000}, {"26ABC000/20", 0xFFFFF000}, {"26ABCDEF/32", 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    NetworkServer& s = Server({.random = random.get()});
    const types::DevAddrPrefix p = P(c.prefix);
    ASSERT_TRUE(s.UsePrefix(p, {"otaa"}).ok());
    // Puts the first byte in the highest place, so the number lines up with the masks: 26 AB C0 00
    // becomes 0x26ABC000.
    const auto bits = [](const types::DevAddr& a) {
      return std::uint32_t{a.bytes[0]} << 24 | std::uint32_t{a.bytes[1]} << 16 |
             std::uint32_t{a.bytes[2]} << 8 | a.bytes[3];
    };
    // Gathers by OR the free bits set in any of the sixteen draws; a bit that stayed zero
    // throughout would be missing at the end.
    std::uint32_t seen_free = 0;
    for (int i = 0; i < 16; ++i) {
      auto a = s.GetDevAddr(lw::DevAddrRequest{.Usage = {"otaa"}});
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(bits(a->DevAddr) & c.mask, bits(p.DevAddr));
      seen_free |= bits(a->DevAddr) & ~c.mask;
    }
    EXPECT_EQ(seen_free, ~c.mask);  // every free bit is drawn
  }
}

// Goes through three sources in turn: the template alone, then the device's own record with
// constraints, then a request with no response template. The prefix on ns() offers "private" as
// well as "otaa", which the second step needs.
TEST_F(ActivationTest, PreparesFromTheDeviceOrItsTemplate) {
  ASSERT_TRUE(ns().UsePrefix(P("26000000/20"), {"otaa", "private"}).ok());
  device::Device tmpl = Sample();
  // The zero DevEUI makes this the record the handler falls back to, as kDevEUI itself is not
  // stored yet.
  tmpl.dev_eui = types::DevEUI{};
  tmpl.app_id = "app";
  tmpl.dev_id = "";
  Put(tmpl);
  // Six frequencies, one more than a join accept holds, so the size and the fifth entry below also
  // check the cut.
  auto got = ns().HandlePrepareActivation(
      Prepare({867100000, 867300000, 867500000, 867700000, 867900000, 868100000}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->AppID, "app");
  const std::vector<std::string> events = Events(got->Trace);
  EXPECT_NE(std::find(events.begin(), events.end(), "device not yet registered"), events.end());

  // The skeleton decodes to what the metadata asked for, with the address drawn.
  const types::DevAddr addr = *got->ActivationMetadata->GetLoRaWAN()->DevAddr;
  EXPECT_EQ(addr.bytes[0], 0x26);
  ASSERT_TRUE(got->ResponseTemplate->Payload.has_value());
  const std::vector<std::uint8_t>& raw = *got->ResponseTemplate->Payload;
  // One header byte, twelve of fixed fields (3 AppNonce, 3 NetID, 4 DevAddr, 1 DLSettings, 1
  // RxDelay), sixteen of CFList (five times three and a type byte) and four of MIC: 33 in all.
  ASSERT_EQ(raw.size(), 1 + 12 + 16 + 4u);
  EXPECT_EQ(raw[0], 0x20);                                       // join accept, R1
  EXPECT_EQ(test::ToHex({raw.data() + 1, 3}), "000000");         // AppNonce
  EXPECT_EQ(test::ToHex({raw.data() + 4, 3}), "130000");         // NetID 19, LSB first
  EXPECT_EQ(raw[7], addr.bytes[3]);                              // DevAddr, LSB first
  EXPECT_EQ(raw[11], 0x23);                                      // RX1 offset 2, RX2 DR 3
  EXPECT_EQ(raw[12], 0x01);                                      // RxDelay
  EXPECT_EQ(test::ToHex({raw.data() + 13, 3}), "184f84");        // 867100000 / 100
  // The CFList starts at byte 13 and an entry takes three, so the fifth starts at 13 + 4 * 3 = 25.
  EXPECT_EQ(test::ToHex({raw.data() + 25, 3}), "586e84");        // the fifth: 867900000
  EXPECT_EQ(test::ToHex({raw.data() + 33 - 4, 4}), "00000000");  // MIC

  // The device's own constraints: found with the prefix that offers them, not found without.
  device::Device d = Sample();
  // The handler adds "otaa" to this, so a prefix has to offer both.
  d.options.activation_constraints = "private";
  Put(d);
  got = ns().HandlePrepareActivation(Prepare());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The template has an empty dev_id, so "dev" shows that the device's own record now wins over
  // it.
  EXPECT_EQ(got->DevID, "dev");
  NetworkServer& plain = Server();
  ASSERT_TRUE(plain.UsePrefix(P("26000000/20"), {"otaa", "abp"}).ok());
  auto missing = plain.HandlePrepareActivation(Prepare());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(GetErrType(missing.error()), "not found");
  EXPECT_NE(missing.error().message().find("DevAddr prefix with constraints [private otaa]"),
            std::string::npos)
      << missing.error().message();

  // Without a response template nothing is drawn.
  broker::DeduplicatedDeviceActivationRequest bare = Prepare();
  // The plain server has just failed to find a prefix for this device, so success here shows that
  // the handler returns before it asks for an address.
  bare.ResponseTemplate.reset();
  got = plain.HandlePrepareActivation(std::move(bare));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->ActivationMetadata->GetLoRaWAN()->DevAddr.has_value());
}

TEST_F(ActivationTest, ActivateStartsANewSession) {
  device::Device d = Sample();
  // Filled with leftovers of an old session, so the comparison below tells what a join keeps
  // (margin), replaces (band) and clears (the rest).
  d.adr = {.band = "EU_863_870", .margin = 9, .send_req = true, .failed = 4, .data_rate = "x"};
  Put(d);
  ASSERT_TRUE(store_->Frames(kAppEUI, kDevEUI)->Push({1, 2, 3}).ok());
  // An address without a key is no session. The refusal comes before the store is written, so the
  // stored address is still the old one.
  auto refused = ns().HandleActivate(Accepted(types::DevAddr{{0x26, 0, 0, 1}}, std::nullopt));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("missing DevAddr or NwkSKey"), std::string::npos);
  EXPECT_EQ(Stored().dev_addr, kAddr);

  const types::NwkSKey key = kNewKey;
  ASSERT_TRUE(ns().HandleActivate(Accepted(types::DevAddr{{0x26, 0, 0, 1}}, key)).ok());
  const device::Device s = Stored();
  EXPECT_EQ(s.dev_addr, (types::DevAddr{{0x26, 0, 0, 1}}));
  EXPECT_EQ(s.nwk_s_key, key);
  EXPECT_EQ(s.f_cnt_up, 0u);
  EXPECT_EQ(s.f_cnt_down, 0u);
  EXPECT_NE(s.activated_at, SysNanos{});
  EXPECT_EQ(s.adr, (device::ADRSettings{.band = "AS_923", .margin = 9}));
  EXPECT_TRUE(store_->Frames(kAppEUI, kDevEUI)->Get()->empty());
  // The device must also leave the index of its former address, or uplinks to that address would
  // still be matched against it.
  EXPECT_EQ(*store_->CountForAddress(kAddr), 0);
}

// With the same address given twice, the address cannot tell the old session from the new one.
// Were the late save let through, it would put counter 40 on a session that has just started at 0,
// and the device's first uplinks would look like old ones.
TEST_F(ActivationTest, LateUplinkOfTheOldSessionLeavesARejoinOnTheSameAddressAlone) {
  Put(Sample());
  const types::NwkSKey key = kNewKey;
  ASSERT_TRUE(ns().HandleActivate(Accepted(kAddr, key)).ok());
  ASSERT_TRUE(ns().HandleUplink(Uplink({.f_cnt = 1})).ok());
  // Only s goes through the held store, so the join made on ns() is not stopped with the uplink.
  auto held = std::make_shared<HeldStore>(store_, HeldStore::kUplink);
  NetworkServer s(held, settings_, {.clock = &clock_, .env = env_});

  // The old session's uplink has read the device; the device joins again meanwhile and is given
  // the same address.
  auto late = std::async(std::launch::async, [&] { return s.HandleUplink(Uplink({.f_cnt = 40})); });
  // Declared after the future, so it is destroyed first when an assertion returns early; the
  // future of std::async waits for its task in its destructor.
  HeldStore::Releaser releaser{*held};
  ASSERT_TRUE(held->WaitReached()) << "the uplink never reached its save";
  // The second join has the same address and key as the first, so the clock moves on to give it an
  // activation time of its own, which the last check compares.
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(ns().HandleActivate(Accepted(kAddr, key)).ok());
  held->Release();

  auto answer = late.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(GetErrType(answer.error()), "invalid argument") << answer.error().message();
  const device::Device st = Stored();
  EXPECT_EQ(st.f_cnt_up, 0u);
  EXPECT_EQ(st.f_cnt_down, 0u);
  EXPECT_EQ(st.activated_at, SysNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 clock_.Wall().time_since_epoch())));
}

// The variable is set just while the server is built and removed before the first call, so the
// refusal must come from the value kept at construction.
TEST_F(ActivationTest, RegistrationSwitchIsReadOnceAtConstruction) {
  ::setenv("DISABLE_DEVICE_REGISTRATIONS", "true", 1);
  Options o;
  NetworkServer s(store_, settings_, std::move(o));
  ::unsetenv("DISABLE_DEVICE_REGISTRATIONS");
  lw::Device m;
  m.AppEUI = kAppEUI;
  m.DevEUI = kDevEUI;
  m.AppID = "app";
  m.DevID = "dev";
  auto refused = s.SetDevice(m);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(GetErrType(refused.error()), "permission denied");
  // The refused registration must leave no hash behind.
  EXPECT_FALSE(Exists(HashKey()));

  // A stored device may still change; management starts a new session state.
  device::Device d = Sample();
  d.adr = {.band = "EU_863_870", .margin = 9, .expect_res = true, .failed = 2};
  Put(d);
  ASSERT_TRUE(store_->Frames(kAppEUI, kDevEUI)->Push({1, 2, 3}).ok());
  m.FCntUp = 11;
  // The same server that refused a new device accepts this change, because the record exists
  // already.
  ASSERT_TRUE(s.SetDevice(m).ok());
  const device::Device st = Stored();
  EXPECT_EQ(st.f_cnt_up, 11u);
  EXPECT_EQ(st.f_cnt_down, 0u);
  EXPECT_EQ(st.dev_addr, kAddr);  // no address and key in the message: the stored ones stay
  // Management clears the ADR progress but keeps the band, whereas a join takes the band from its
  // metadata.
  EXPECT_EQ(st.adr, (device::ADRSettings{.band = "EU_863_870", .margin = 9}));
  EXPECT_TRUE(store_->Frames(kAppEUI, kDevEUI)->Get()->empty());
  auto shown = s.GetDevice({.AppEUI = kAppEUI, .DevEUI = kDevEUI});
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->LastSeen, 0);
  EXPECT_EQ(shown->FCntUp, 11u);
}

// A join that read the device before a management call deleted it must not bring back a record
// without application, device or EUIs that nobody could manage or delete.
TEST_F(ActivationTest, AJoinAfterADeleteLeavesNoHalfRecord) {
  Put(Sample());
  // Holds the join at Set, after HandleActivate has read the device, so the delete falls between
  // the read and the save.
  auto held = std::make_shared<HeldStore>(store_, HeldStore::kSet);
  NetworkServer s(held, settings_, {.clock = &clock_, .env = env_});
  const types::DevAddr fresh{{0x26, 0, 0, 9}};
  const types::NwkSKey key = kNewKey;
  auto join =
      std::async(std::launch::async, [&] { return s.HandleActivate(Accepted(fresh, key)); });
  HeldStore::Releaser releaser{*held};
  ASSERT_TRUE(held->WaitReached()) << "the join never reached its save";
  ASSERT_TRUE(ns().DeleteDevice({.AppEUI = kAppEUI, .DevEUI = kDevEUI}).ok());
  held->Release();

  auto got = join.get();
  ASSERT_FALSE(got.ok());
  // A save conflict would not be the final answer either: the retry reads the device again and
  // finds none.
  EXPECT_EQ(GetErrType(got.error()), "not found") << got.error().message();
  EXPECT_FALSE(Exists(HashKey()));
  // The address index and the lookup by address are checked as well as the hash, since an entry
  // left in the index would point to a device that is gone.
  EXPECT_EQ(*store_->CountForAddress(fresh), 0);
  auto offered = ns().HandleGetDevices({.DevAddr = fresh, .FCnt = 1});
  ASSERT_TRUE(offered.ok());
  EXPECT_TRUE(offered->Results.empty());
}

// Two joins that both read the device before either saved: the device ends in the index of the
// address it holds, and in no other.
TEST_F(ActivationTest, RacingJoinsLeaveTheDeviceInOneAddress) {
  Put(Sample());
  auto held = std::make_shared<HeldStore>(store_, HeldStore::kSet);
  NetworkServer s(held, settings_, {.clock = &clock_, .env = env_});
  const types::DevAddr first{{0x26, 0, 0, 1}}, second{{0x26, 0, 0, 2}};
  const types::NwkSKey key = kNewKey;
  auto late =
      std::async(std::launch::async, [&] { return s.HandleActivate(Accepted(first, key)); });
  HeldStore::Releaser releaser{*held};
  ASSERT_TRUE(held->WaitReached()) << "the join never reached its save";
  clock_.Advance(std::chrono::seconds(1));
  // The second join saves while the first still holds the copy it read with kAddr. Once released,
  // the first one's save conflicts, it reads the device again, now on the second address, and
  // moves it from there to its own.
  ASSERT_TRUE(ns().HandleActivate(Accepted(second, key)).ok());
  held->Release();

  auto got = late.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  const device::Device st = Stored();
  // The join that saves last wins, although it began first. Its index change has to start from the
  // second address; worked out from the stale copy, it would leave the device listed under the
  // second address too.
  EXPECT_EQ(st.dev_addr, first);
  EXPECT_EQ(*store_->CountForAddress(first), 1);
  EXPECT_EQ(*store_->CountForAddress(second), 0);
  EXPECT_EQ(*store_->CountForAddress(kAddr), 0);
}

// The template device (all-zero DevEUI) and an all-zero AppEUI name no session.
TEST_F(ActivationTest, ZeroEUIsAreNoSession) {
  // The template is a real record that a read would find, so without the handler's check a join
  // could write an address and key into it.
  device::Device tmpl = Sample();
  tmpl.dev_eui = {};
  tmpl.dev_addr = {};
  tmpl.nwk_s_key = {};
  Put(tmpl);
  const types::NwkSKey key = kNewKey;
  struct Case {
    const char* name;
    types::AppEUI app_eui;
    types::DevEUI dev_eui;
  } cases[] = {{"template device", kAppEUI, types::DevEUI{}},
               {"zero AppEUI", types::AppEUI{}, kDevEUI}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::handler::DeviceActivationResponse res = Accepted(kAddr, key);
    // Points into res, so the EUIs must be changed before res is moved into the call.
    auto* md = std::get<api::protocol::ActivationMetadata_LoRaWAN>(res.ActivationMetadata.Protocol)
                   .LoRaWAN.get();
    md->AppEUI = c.app_eui;
    md->DevEUI = c.dev_eui;
    auto got = ns().HandleActivate(std::move(res));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(GetErrType(got.error()), "invalid argument") << got.error().message();
  }
  // The refusal alone is not enough: the template must still have no address, and the address must
  // have gained no device in the index.
  auto stored = store_->Get(kAppEUI, types::DevEUI{});
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->dev_addr.IsEmpty());
  EXPECT_EQ(*store_->CountForAddress(kAddr), 0);
}

}  // namespace
}  // namespace crv::core::networkserver
