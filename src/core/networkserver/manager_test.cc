/*
 * Tests the management calls straight on a NetworkServer, with no RPC layer between: what the
 * status meters count, and what SetDevice accepts, stores and refuses. Most cases write through
 * ns() and then look at the store itself, so an answer of ok is not taken as proof of what was
 * saved. The race test holds a save inside a store wrapper, so that a delete can land between its
 * read and its write.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/networkserver/server_test_util.h"

namespace crv::core::networkserver {
namespace {

class StatusTest : public ServerTest {};

TEST_F(StatusTest, MetersCountWhatCarriesAFrame) {
  Put(Sample());
  // Before Init there are no meters: an empty answer, and nothing is counted.
  ASSERT_TRUE(ns().HandleUplink(Uplink({.f_cnt = 19})).ok());
  EXPECT_TRUE(ns().GetStatus() == api::networkserver::Status{});
  component_ = NewComponent("");
  ASSERT_TRUE(component_);
  ASSERT_TRUE(ns().Init(*component_).ok());
  EXPECT_EQ(component_->GetStatus(), component::kHealthy);

  // Each frame needs a new counter: 19 was used before Init, and a repeat of the stored counter is
  // refused unless the frame is confirmed.
  ASSERT_TRUE(ns().HandleUplink(Uplink({.f_cnt = 20})).ok());
  ASSERT_TRUE(ns().HandleUplink(Uplink({.f_cnt = 21})).ok());
  // A join request is no data frame: it is not counted.
  broker::DeduplicatedUplinkMessage join = Uplink({});
  api::protocol::InitLoRaWAN(*join.Message).MHDR.MType = lw::MType::JOIN_REQUEST;
  EXPECT_FALSE(ns().HandleUplink(std::move(join)).ok());
  clock_.Advance(std::chrono::seconds(5));
  const api::networkserver::Status st = ns().GetStatus();
  ASSERT_TRUE(st.Uplink && st.Downlink && st.Activations);
  // Two data frames over the five seconds the clock moved make 0.4 a second. Counting the frame
  // before Init or the join request as well would give 0.6, both 0.8.
  EXPECT_FLOAT_EQ(st.Uplink->Rate1, 2.0f / 5);
  EXPECT_EQ(st.Downlink->Rate1, 0);
  EXPECT_EQ(st.Activations->Rate1, 0);
  EXPECT_FALSE(st.DevicesPerAddress);
}

class SetDeviceTest : public ServerTest {
 protected:
  // Carries the identifiers alone, so each case adds just the fields it is about.
  static lw::Device Message() {
    lw::Device m;
    m.AppEUI = kAppEUI;
    m.DevEUI = kDevEUI;
    m.AppID = "app";
    m.DevID = "dev";
    return m;
  }
};

// The address and key of a session come only together; either alone changes neither.
TEST_F(SetDeviceTest, AddressAndKeyComeTogether) {
  const types::NwkSKey key = kNewKey;
  struct Case {
    const char* name;
    bool addr, key;
    bool stored;  // both taken
  } cases[] = {{"both", true, true, true},
               {"address alone", true, false, false},
               {"key alone", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record goes before each case, so what is found afterwards comes from this message and
    // not from the case before.
    ASSERT_TRUE(store_->Delete(kAppEUI, kDevEUI).ok());
    lw::Device m = Message();
    if (c.addr) m.DevAddr = kAddr;
    if (c.key) m.NwkSKey = key;
    ASSERT_TRUE(ns().SetDevice(m).ok());
    const device::Device st = Stored();
    // Half a session is dropped without an error: SetDevice succeeds and both fields keep their
    // defaults.
    EXPECT_EQ(st.dev_addr, c.stored ? kAddr : types::DevAddr{});
    EXPECT_EQ(st.nwk_s_key, c.stored ? key : types::NwkSKey{});
    // The address index must agree with the record: a device listed under an address it did not
    // take would be proposed for that address's frames.
    EXPECT_EQ(*store_->CountForAddress(kAddr), c.stored ? 1 : 0);
  }
}

TEST_F(SetDeviceTest, ZeroEUIsCarryNoSession) {
  const types::NwkSKey key = kNewKey;
  struct Case {
    const char* name;
    // Only a lambda that captures nothing converts to a plain function pointer, so the local key
    // is passed in as an argument.
    void (*change)(lw::Device&, const types::NwkSKey&);
    bool ok;
  } cases[] = {
      {"zero AppEUI", [](lw::Device& m, const types::NwkSKey&) { m.AppEUI = {}; }, false},
      {"template with an address",
       [](lw::Device& m, const types::NwkSKey&) {
         m.DevEUI = {};
         m.DevAddr = kAddr;
       },
       false},
      {"template with a key",
       [](lw::Device& m, const types::NwkSKey& k) {
         m.DevEUI = {};
         m.NwkSKey = k;
       },
       false},
      // As GetDevice shows it: both present, all zero.
      {"template as shown",
       [](lw::Device& m, const types::NwkSKey&) {
         // A client must be able to send back what it read, so fields that are present but zero
         // may not count as a session.
         m.DevEUI = {};
         m.DevAddr = types::DevAddr{};
         m.NwkSKey = types::NwkSKey{};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lw::Device m = Message();
    c.change(m, key);
    const Status st = ns().SetDevice(m);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
    if (!c.ok) {
      // The refusal has to come before any write: nothing may be left under the message's EUIs.
      EXPECT_EQ(utils::errors::GetErrType(st.error()), "invalid argument");
      EXPECT_FALSE(store_->Get(m.AppEUI, m.DevEUI).ok());
    }
  }
}

// A set that read the device before a delete neither half-writes the record nor leaves its
// frame history: it reads again and stores the whole device.
TEST_F(SetDeviceTest, ASetAfterADeleteStoresAWholeRecordInOneStep) {
  Put(Sample());
  ASSERT_TRUE(store_->Frames(kAppEUI, kDevEUI)->Push({1, 2, 3}).ok());
  // Only the server made here goes through the held store; the test's own delete uses store_ and
  // is not held up.
  auto held = std::make_shared<HeldStore>(store_, HeldStore::kSet);
  NetworkServer s(held, settings_, {.clock = &clock_, .env = env_});
  lw::Device m = Message();
  m.FCntUp = 5;
  // The set blocks at its save until Release, so it needs a thread of its own.
  auto set = std::async(std::launch::async, [&] { return s.SetDevice(m); });
  // Declared after the future, so destroyed before it: that future's destructor waits for the set,
  // and an early exit by ASSERT would hang if the save were still held.
  HeldStore::Releaser releaser{*held};
  ASSERT_TRUE(held->WaitReached()) << "the set never reached its save";
  ASSERT_TRUE(store_->Delete(kAppEUI, kDevEUI).ok());
  held->Release();
  const Status st = set.get();
  ASSERT_TRUE(st.ok()) << st.error().message();
  const auto hash = HGetAll(HashKey());
  // An update of just the changed fields on a deleted key would leave these out.
  for (const char* field : {"app_id", "dev_id", "app_eui", "dev_eui", "created_at"}) {
    EXPECT_FALSE(hash.count(field) == 0 || hash.at(field).empty()) << field;
  }
  EXPECT_EQ(Stored().f_cnt_up, 5u);

  // The history goes in the save's own step: a read and one write.
  ASSERT_TRUE(store_->Frames(kAppEUI, kDevEUI)->Push({1, 2, 3}).ok());
  // Taken after the push, so the difference is SetDevice's own. A third trip would mean the
  // history is cleared apart from the save.
  const auto before = client_->RoundTrips();
  m.FCntUp = 6;
  ASSERT_TRUE(ns().SetDevice(m).ok());
  EXPECT_EQ(client_->RoundTrips() - before, 2u);
  EXPECT_TRUE(store_->Frames(kAppEUI, kDevEUI)->Get()->empty());
}

}  // namespace
}  // namespace crv::core::networkserver
