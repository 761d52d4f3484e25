/*
 * Checks the device record's change tracking, copying and message conversion in memory, without
 * Redis. Most of the expectations concern what must stay as it was: keys the message lacks, nonce
 * lists it leaves empty, IDs it must not replace, and the original of a clone. Keyed supplies a
 * filled record, so that a value wrongly reset to its default shows up.
 */
#include "core/handler/device/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/hex.h"

namespace crv::core::handler::device {
namespace {

using test::FromHex;
using Names = std::vector<std::string>;

DownlinkMessage Downlink(std::uint8_t port, std::vector<std::uint8_t> payload = {}) {
  DownlinkMessage m;
  m.FPort = port;
  m.PayloadRaw = std::move(payload);
  return m;
}

// Each key has its own byte range (00 to 0F, 10 to 1F, 20 to 2F), so a conversion that swapped two
// of them would fail the comparisons.
Device Keyed() {
  Device d;
  d.app_eui = FromHex<AppEUI>("70B3D57ED0000001");
  d.dev_eui = FromHex<DevEUI>("0102030405060708");
  d.app_id = "app";
  d.dev_id = "dev";
  d.dev_addr = FromHex<DevAddr>("26011B2C");
  d.app_key = FromHex<AppKey>("00CF3BA3E3CC6CC2887CA4115725F521");
  d.nwk_s_key = FromHex<NwkSKey>("101112131415161718191A1B1C1D1E1F");
  d.app_s_key = FromHex<AppSKey>("202122232425262728292A2B2C2D2E2F");
  d.used_dev_nonces = std::vector<DevNonce>{{{1, 2}}};
  d.used_app_nonces = std::vector<AppNonce>{{{1, 2, 3}}};
  return d;
}

TEST(DeviceTest, ChangedFieldsNameWhatDiffersFromTheOldCopy) {
  Device d = Keyed();
  EXPECT_EQ(d.ChangedFields().size(), 20u);  // no old copy: every field
  d.StartUpdate();
  EXPECT_TRUE(d.ChangedFields().empty());

  d.updated_at = SysNanos(std::chrono::seconds(5));
  EXPECT_TRUE(d.ChangedFields().empty());  // a new stamp alone is no change

  d.options.disable_fcnt_check = true;
  d.attributes["k"] = "v";
  d.used_dev_nonces->push_back({{3, 4}});
  d.current_downlink = Downlink(1);
  // Names follow the order of Device::Fields, not the order of the edits. UpdatedAt is listed now
  // because other fields differ too, and Options appears both whole and by its changed member.
  EXPECT_EQ(d.ChangedFields(), (Names{"Options", "Options.DisableFCntCheck", "UsedDevNonces",
                                      "CurrentDownlink", "UpdatedAt", "Attributes"}));

  // An absent list and an empty one differ.
  Device e = Keyed();
  // The reset comes before StartUpdate, so the snapshot holds an absent list and emplace then
  // makes an empty one.
  e.used_app_nonces.reset();
  e.StartUpdate();
  e.used_app_nonces.emplace();
  EXPECT_EQ(e.ChangedFields(), (Names{"UsedAppNonces"}));
}

TEST(DeviceTest, CloneOwnsItsDownlinkAndHasNoOldCopy) {
  Device d = Keyed();
  d.current_downlink = Downlink(1, {1});
  d.StartUpdate();
  Device c = d.Clone();
  EXPECT_EQ(c.old(), nullptr);
  // They are equal although only d has an old copy, since that copy takes no part in the
  // comparison.
  EXPECT_EQ(c, d);
  // Growing the clone's payload must not reach d, which a shared buffer would allow.
  c.current_downlink->PayloadRaw.push_back(2);
  EXPECT_EQ(d.current_downlink->PayloadRaw, (std::vector<std::uint8_t>{1}));
}

TEST(DeviceTest, LoRaWANMessageBothWays) {
  Device none;
  none.f_cnt_up = 9;
  const auto pb = none.ToLoRaWANPb();
  // Keys and address are present even when zero; the counters stay zero.
  ASSERT_TRUE(pb.AppKey && pb.AppSKey && pb.NwkSKey && pb.DevAddr);
  EXPECT_EQ(*pb.AppKey, AppKey{});
  EXPECT_EQ(*pb.DevAddr, DevAddr{});
  EXPECT_EQ(pb.FCntUp, 0u);
  EXPECT_EQ(pb.FCntDown, 0u);
  EXPECT_EQ(pb.LastSeen, 0);

  const Device keyed = Keyed();
  const auto full = keyed.ToLoRaWANPb();
  ASSERT_EQ(full.UsedAppNonces.size(), 1u);
  // The stored bytes 1, 2, 3 print as hex, which shows their order survived the copy.
  EXPECT_EQ(full.UsedAppNonces[0].String(), "010203");

  // Absent keys and empty nonce lists keep what the record holds; IDs are not taken.
  Device d = Keyed();
  api::protocol::lorawan::Device msg;
  msg.AppEUI = FromHex<AppEUI>("70B3D57ED0000002");
  msg.DevEUI = FromHex<DevEUI>("0102030405060709");
  msg.AppID = "other";
  msg.FCntUp = 4;
  msg.Uses32BitFCnt = true;
  msg.ActivationConstraints = "local";
  d.FromLoRaWANPb(&msg);
  EXPECT_EQ(d.app_eui, msg.AppEUI);
  EXPECT_EQ(d.app_id, "app");
  EXPECT_EQ(d.app_key, keyed.app_key);
  EXPECT_EQ(d.nwk_s_key, keyed.nwk_s_key);
  EXPECT_EQ(d.used_dev_nonces, keyed.used_dev_nonces);
  EXPECT_EQ(d.f_cnt_up, 4u);
  // The members are activation constraints, counter check disabled and 32-bit counters, in that
  // order. The message leaves the second at false, and that is taken too.
  EXPECT_EQ(d.options, (Options{"local", false, true}));

  // The same message again, now with a key and a nonce: both replace what the first call kept, and
  // the nonce list is replaced, not extended.
  msg.AppKey = FromHex<AppKey>("FF6BF8A31FF687C6CFF0DA41AF4467E5");
  msg.UsedDevNonces = {FromHex<core::types::DevNonce>("0A0B")};
  d.FromLoRaWANPb(&msg);
  EXPECT_EQ(d.app_key, *msg.AppKey);
  EXPECT_EQ(d.used_dev_nonces, (std::vector<DevNonce>{{{0x0A, 0x0B}}}));
  // A null message must change nothing, so the key just set has to remain.
  d.FromLoRaWANPb(nullptr);
  EXPECT_EQ(d.app_key, *msg.AppKey);
}

TEST(DeviceTest, HandlerMessageBothWays) {
  Device d = Keyed();
  d.description = "meter";
  d.latitude = 52.5f;
  d.altitude = -3;
  d.attributes = {{"k", "v"}};
  const api::handler::Device pb = d.ToPb();
  EXPECT_EQ(pb.AppID, "app");
  EXPECT_EQ(pb.Attributes, d.attributes);
  const auto* lw = std::get_if<api::handler::Device_LoRaWANDevice>(&pb.DeviceChoice);
  ASSERT_TRUE(lw != nullptr && lw->LoRaWANDevice);
  EXPECT_EQ(*lw->LoRaWANDevice, d.ToLoRaWANPb());

  Device back;
  back.FromPb(pb);
  // Messages are compared, not records, because the message does not carry everything: created_at
  // and current_downlink, for example, have no place in it.
  EXPECT_EQ(back.ToPb(), pb);

  // Without the LoRaWAN case the session stays; absent values empty the fields.
  api::handler::Device bare;
  // Only the application ID is set, so the empty description and attributes overwrite those of
  // back.
  bare.AppID = "app";
  back.FromPb(bare);
  EXPECT_EQ(back.app_key, d.app_key);
  EXPECT_TRUE(back.attributes.empty());
  EXPECT_EQ(back.description, "");
}

}  // namespace
}  // namespace crv::core::handler::device
