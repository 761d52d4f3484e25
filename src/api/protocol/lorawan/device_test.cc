/*
 * Checks the generated Device and DeviceIdentifier records against exact wire bytes, decode
 * errors, text, JSON, getters and descriptor contents. Wire data is written as spaced hex, which
 * FromHexString turns into raw bytes for the decoders; encoder output is compared as hex again, so
 * a mismatch can be read byte by byte. FullDevice supplies a record with all sixteen fields
 * filled, shared by the decode, equality, text, getter, operation and fuzz tests. A changed field
 * number, default or rule for zero and absent values shows up here as different bytes or text.
 */
#include "api/protocol/lorawan/device.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::protocol::lorawan {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

// The two EUIs are written even when they are zero, so an empty record is 20 bytes, not 0. 0A is
// field 1 with wire type 2 (1 << 3 | 2), 08 is the length, then come eight bytes; 12 starts field
// 2 in the same way.
const std::string kEmptyDevice = "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00";

// Copies the list to the front of F's byte array and leaves the other bytes as F's default
// construction set them, so {0xAA} for a key sets one byte. The list must not be longer than the
// array, because the copy does not check the room left.
template <typename F>
F Fixed(std::initializer_list<std::uint8_t> b) {
  F f;
  std::copy(b.begin(), b.end(), f.bytes.begin());
  return f;
}

// Every field gets a value other than its default, so none is left out of the encoding. A new
// field in the schema needs a value here too, or the tests built on this record will not exercise
// it.
Device FullDevice() {
  Device d;
  d.AppEUI = Fixed<core::types::AppEUI>({0x70, 0xB3, 0xD5, 0x7E, 0xF0, 0, 0, 1});
  d.DevEUI = Fixed<core::types::DevEUI>({0, 4, 0xA3, 0x0B, 0, 0x1B, 0x2C, 0x3D});
  d.AppID = "my-app";
  d.DevID = "dev_1";
  d.DevAddr = Fixed<core::types::DevAddr>({0x26, 0, 0, 1});
  d.NwkSKey = Fixed<core::types::NwkSKey>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  d.AppSKey = Fixed<core::types::AppSKey>({16, 15, 14});
  d.AppKey = Fixed<core::types::AppKey>({0xAA});
  d.FCntUp = 10;
  // Sets the top bit of the 32-bit counter. The text test expects 2147483648, which would come out
  // negative if the counter were handled as a signed number.
  d.FCntDown = 1u << 31;
  d.DisableFCntCheck = true;
  d.Uses32BitFCnt = true;
  // The comma inside the value appears unescaped in the text form, next to the commas that
  // separate fields.
  d.ActivationConstraints = "local,world";
  d.UsedDevNonces = {Fixed<core::types::DevNonce>({1, 2}), Fixed<core::types::DevNonce>({3, 4})};
  d.UsedAppNonces = {Fixed<core::types::AppNonce>({5, 6, 7})};
  // Needs more than 53 bits, so a detour through a double or a 32-bit integer would change the
  // digits expected in the text form.
  d.LastSeen = 1700000000123456789;
  return d;
}

TEST(DeviceSchemaTest, Encodings) {
  Device key;
  // Makes the key present with all bytes zero. Presence decides whether an optional key is
  // written, not its value, so this record must gain the 18 bytes that start with 32 10.
  key.NwkSKey.emplace();
  Device seen;
  seen.LastSeen = 1;
  Device before_epoch;
  // A negative 64-bit value takes the longest varint, ten bytes, because its high bits are all
  // ones.
  before_epoch.LastSeen = -1;
  Device nonces;
  nonces.UsedDevNonces = {Fixed<core::types::DevNonce>({1, 2}),
                          Fixed<core::types::DevNonce>({3, 4})};
  nonces.UsedAppNonces = {Fixed<core::types::AppNonce>({5, 6, 7})};
  Device flags;
  flags.DisableFCntCheck = true;
  flags.Uses32BitFCnt = true;
  // 300 is 2 * 128 + 44, so the varint is AC 02: the low seven bits (44) with the continuation bit
  // set, then 2.
  flags.FCntUp = 300;
  DeviceIdentifier id;
  id.AppEUI = Fixed<core::types::AppEUI>({1, 2, 3, 4, 5, 6, 7, 8});
  id.DevEUI = Fixed<core::types::DevEUI>({9, 10, 11, 12, 13, 14, 15, 16});

  // The records are marshalled while the table is built, so they must be filled in above it.
  // LastSeen is field 21, whose tag 21 << 3 = 168 no longer fits in seven bits and becomes the two
  // bytes A8 01.
  struct Case {
    const char* name;
    std::string got;
    std::string_view want;
  } cases[] = {
      {"empty Device", Device{}.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00"},
      {"empty DeviceIdentifier", DeviceIdentifier{}.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00"},
      {"identifier", id.Marshal(), "0A 08 01 02 03 04 05 06 07 08 12 08 09 0A 0B 0C 0D 0E 0F 10"},
      {"present zero key", key.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 "
       "32 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"last seen 1", seen.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 A8 01 01"},
      {"negative last seen", before_epoch.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 "
       "A8 01 FF FF FF FF FF FF FF FF FF 01"},
      {"nonces one entry each", nonces.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 "
       "72 02 01 02 72 02 03 04 7A 03 05 06 07"},
      {"flags and counter", flags.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 48 AC 02 58 01 60 01"},
  };
  // Both sides pass through ToSpacedHex, so the spacing used in the table has no effect on the
  // result.
  for (const auto& c : cases)
    EXPECT_EQ(ToSpacedHex(c.got), ToSpacedHex(FromHexString(c.want))) << c.name;
  EXPECT_EQ(DeviceIdentifier{}.Size(), 20u);
  EXPECT_EQ(id.Size(), 20u);
  // 20 bytes for the two EUIs, 2 for the LastSeen tag and 10 for the negative value.
  EXPECT_EQ(before_epoch.Size(), 32u);
}

// Each row feeds one malformed input to a decoder and compares the full error text. The low three
// bits of a tag are its wire type and the rest is the field number: 35 is 6 << 3 | 5, so field 6
// (NwkSKey) arrives as fixed32 and is refused.
TEST(DeviceSchemaTest, DecodeErrors) {
  static constexpr struct Case {
    const char* name;
    // A plain function pointer lets one table hold rows for both message types, since
    // DecodeError<T> has the same signature for either.
    std::string (*decode)(std::string_view);
    const char* hex;
    const char* want;
  } cases[] = {
      {"AppEUI empty", DecodeError<Device>, "0A 00", "crv/core: Invalid length for EUI64"},
      {"DevEUI short", DecodeError<DeviceIdentifier>, "12 07 00 00 00 00 00 00 00",
       "crv/core: Invalid length for EUI64"},
      {"DevAddr short", DecodeError<Device>, "2A 03 00 00 00",
       "crv/core: Invalid length for DevAddr"},
      {"NwkSKey short", DecodeError<Device>, "32 01 00", "crv/core: Invalid length for AES128Key"},
      {"AppSKey long", DecodeError<Device>,
       "3A 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "crv/core: Invalid length for AES128Key"},
      {"AppKey empty", DecodeError<Device>, "42 00", "crv/core: Invalid length for AES128Key"},
      {"two DevNonces in one entry", DecodeError<Device>, "72 04 01 02 03 04",
       "crv/core: Invalid length for DevNonce"},
      {"AppNonce short", DecodeError<Device>, "7A 02 01 02",
       "crv/core: Invalid length for AppNonce"},
      {"AppEUI as varint", DecodeError<Device>, "08 00",
       "proto: wrong wireType = 0 for field AppEUI"},
      {"DevEUI as varint", DecodeError<DeviceIdentifier>, "10 00",
       "proto: wrong wireType = 0 for field DevEUI"},
      {"AppID as varint", DecodeError<Device>, "18 00",
       "proto: wrong wireType = 0 for field AppID"},
      {"DevID as varint", DecodeError<Device>, "20 00",
       "proto: wrong wireType = 0 for field DevID"},
      {"NwkSKey as fixed32", DecodeError<Device>, "35 00 00 00 00",
       "proto: wrong wireType = 5 for field NwkSKey"},
      {"FCntUp length-delimited", DecodeError<Device>, "4A 00",
       "proto: wrong wireType = 2 for field FCntUp"},
      {"Uses32BitFCnt as fixed64", DecodeError<Device>, "61 00 00 00 00 00 00 00 00",
       "proto: wrong wireType = 1 for field Uses32BitFCnt"},
      {"UsedDevNonces as varint", DecodeError<Device>, "70 00",
       "proto: wrong wireType = 0 for field UsedDevNonces"},
      {"LastSeen length-delimited", DecodeError<Device>, "AA 01 00",
       "proto: wrong wireType = 2 for field LastSeen"},
      {"Device tag 0", DecodeError<Device>, "00", "proto: Device: illegal tag 0 (wire type 0)"},
      {"DeviceIdentifier end group", DecodeError<DeviceIdentifier>, "0C",
       "proto: DeviceIdentifier: wiretype end group for non-group"},
      {"text past end", DecodeError<Device>, "1A 05 61 62", "unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(FromHexString(c.hex)), c.want) << c.name;

  EXPECT_EQ(ErrIntOverflowDevice().message(), "proto: integer overflow");
  EXPECT_EQ(ErrInvalidLengthDevice().message(), "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrUnexpectedEndOfGroupDevice().message(), "proto: unexpected end of group");
  Device d;
  // 1A is field 3, and FF FF FF FF 0F is the length 4294967295, which is -1 as a signed 32-bit
  // number. It must be reported as a negative length, not as input that ends too early.
  EXPECT_EQ(d.Unmarshal(FromHexString("1A FF FF FF FF 0F")).error(), ErrInvalidLengthDevice());
  // The value after tag 48 has eleven bytes, but a 64-bit varint has at most ten, so this is an
  // overflow even though the input is complete.
  EXPECT_EQ(d.Unmarshal(FromHexString("48 FF FF FF FF FF FF FF FF FF FF 01")).error(),
            ErrIntOverflowDevice());
}

TEST(DeviceSchemaTest, Decode) {
  Device empty;
  ASSERT_TRUE(empty.Unmarshal(FromHexString(kEmptyDevice)).ok());
  // Only the EUIs were in the input. The optional fields must stay absent and not turn into zero
  // values, or encoding the record again would add bytes.
  EXPECT_FALSE(empty.DevAddr.has_value());
  EXPECT_FALSE(empty.NwkSKey.has_value());
  EXPECT_FALSE(empty.AppSKey.has_value());
  EXPECT_FALSE(empty.AppKey.has_value());
  EXPECT_TRUE(empty.Equal(Device{}));

  Device key;
  ASSERT_TRUE(
      key.Unmarshal(FromHexString("32 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")).ok());
  EXPECT_TRUE(key.NwkSKey.has_value());
  // The getter returns a zero key both for a present zero key and for an absent one, so callers
  // that need to tell them apart must use has_value.
  EXPECT_EQ(key.GetNwkSKey(), core::types::NwkSKey{});
  EXPECT_EQ(empty.GetNwkSKey(), core::types::NwkSKey{});

  // Unknown numbers (16 to 20, 22 and above) are skipped and not kept.
  Device unknown;
  // 80 01 is field 16 holding the varint 5, F2 01 is field 30 holding two bytes, and 48 07 is
  // FCntUp = 7. FCntUp is read correctly only if the decoder skips exactly the right length for
  // both wire types.
  ASSERT_TRUE(unknown.Unmarshal(FromHexString("80 01 05 F2 01 02 AA BB 48 07")).ok());
  EXPECT_EQ(unknown.FCntUp, 7u);
  EXPECT_EQ(ToSpacedHex(unknown.Marshal()), ToSpacedHex(FromHexString(kEmptyDevice + " 48 07")));
  DeviceIdentifier id;
  // Fields 3 and 9 exist in Device but not in DeviceIdentifier, which must skip them in the same
  // way.
  ASSERT_TRUE(id.Unmarshal(FromHexString("1A 02 61 62 48 01")).ok());
  EXPECT_TRUE(id.Equal(DeviceIdentifier{}));

  // A later occurrence replaces; counters keep the low 32 bits; flags take any non-zero value.
  Device d;
  // Field 4 comes twice, as "a" and then "b". The bytes 81 80 80 80 10 encode 2^32 + 1, whose low
  // 32 bits are 1. 58 02 sets a flag with the value 2, and the last varint has its single bit at
  // position 35, which needs the full 64-bit field.
  ASSERT_TRUE(d.Unmarshal(FromHexString(
                              "22 01 61 22 01 62 50 81 80 80 80 10 58 02 A8 01 80 80 80 80 80 01"))
                  .ok());
  EXPECT_EQ(d.DevID, "b");
  EXPECT_EQ(d.FCntDown, 1u);
  EXPECT_TRUE(d.DisableFCntCheck);
  EXPECT_EQ(d.LastSeen, std::int64_t{1} << 35);

  // Nonce lists append one value per entry; the EUI is zeroed before it takes the new bytes.
  Device n = FullDevice();
  // Decoding into a filled record does not clear it first: the two nonces from FullDevice stay and
  // the new one becomes the third.
  ASSERT_TRUE(n.Unmarshal(FromHexString("72 02 05 06 0A 08 00 00 00 00 00 00 00 09")).ok());
  ASSERT_EQ(n.UsedDevNonces.size(), 3u);
  EXPECT_EQ(n.UsedDevNonces[2], Fixed<core::types::DevNonce>({5, 6}));
  EXPECT_EQ(n.AppEUI, Fixed<core::types::AppEUI>({0, 0, 0, 0, 0, 0, 0, 9}));
}

TEST(DeviceSchemaTest, EqualityAndText) {
  Device with_key, without;
  // A present zero key differs from an absent one. Both directions are checked because a
  // comparison that looks at presence on one side alone would pass in one of them.
  with_key.AppKey.emplace();
  EXPECT_FALSE(with_key.Equal(without));
  EXPECT_FALSE(without.Equal(with_key));
  Device addr_a, addr_b;
  addr_a.DevAddr = Fixed<core::types::DevAddr>({1});
  addr_b.DevAddr = Fixed<core::types::DevAddr>({2});
  EXPECT_FALSE(addr_a.Equal(addr_b));
  Device nonce_a = FullDevice(), nonce_b = FullDevice();
  // The remaining nonce still matches the first one of the other record, so the difference must
  // come from the list length.
  nonce_b.UsedDevNonces.pop_back();
  EXPECT_FALSE(nonce_a.Equal(nonce_b));
  EXPECT_TRUE(FullDevice().Equal(FullDevice()));

  // No key shows in the text form.
  EXPECT_EQ(FullDevice().String(),
            "&Device{AppEUI:70B3D57EF0000001,DevEUI:0004A30B001B2C3D,AppID:my-app,DevID:dev_1,"
            "DevAddr:26000001,FCntUp:10,FCntDown:2147483648,DisableFCntCheck:true,"
            "Uses32BitFCnt:true,ActivationConstraints:local,world,UsedDevNonces:[0102 0304],"
            "UsedAppNonces:[050607],LastSeen:1700000000123456789,}");
  // A zero EUI prints as empty text, while an absent DevAddr prints as <nil>.
  EXPECT_EQ(Device{}.String(),
            "&Device{AppEUI:,DevEUI:,AppID:,DevID:,DevAddr:<nil>,FCntUp:0,FCntDown:0,"
            "DisableFCntCheck:false,Uses32BitFCnt:false,ActivationConstraints:,UsedDevNonces:[],"
            "UsedAppNonces:[],LastSeen:0,}");
  EXPECT_EQ(DeviceIdentifier{}.String(), "&DeviceIdentifier{AppEUI:,DevEUI:,}");
}

TEST(DeviceSchemaTest, Json) {
  // The two EUIs appear even when zero; the other fields are left out at their defaults.
  EXPECT_EQ(Device{}.MarshalJSON(), R"({"app_eui":"","dev_eui":""})");
  Device d;
  d.AppID = "app";
  d.DevAddr = Fixed<core::types::DevAddr>({0x26, 0, 0, 1});
  // Present but zero, so the name is written with empty text: "app_key":"".
  d.AppKey.emplace();
  d.UsedDevNonces = {Fixed<core::types::DevNonce>({0xAB, 0xCD})};
  // The 64-bit time is written as a quoted string, "-5", while the 32-bit counters are read as
  // plain numbers.
  d.LastSeen = -5;
  EXPECT_EQ(d.MarshalJSON(),
            R"({"app_eui":"","dev_eui":"","app_id":"app","dev_addr":"26000001","app_key":"",)"
            R"("used_dev_nonces":["ABCD"],"last_seen":"-5"})");

  Device in;
  // Both spellings of a name are accepted, such as appEui and dev_eui, and the unknown name x is
  // ignored.
  ASSERT_TRUE(in.UnmarshalJSON(R"({"appEui":"0102030405060708","dev_eui":"1112131415161718",)"
                               R"("nwkSKey":"000102030405060708090A0B0C0D0E0F","fCntUp":3,)"
                               R"("uses32BitFCnt":true,"usedAppNonces":["010203"],"x":null})")
                  .ok());
  EXPECT_EQ(in.AppEUI, Fixed<core::types::AppEUI>({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(in.DevEUI,
            Fixed<core::types::DevEUI>({0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}));
  ASSERT_TRUE(in.NwkSKey.has_value());
  EXPECT_EQ(in.NwkSKey->bytes[1], 1);
  EXPECT_EQ(in.FCntUp, 3u);
  EXPECT_TRUE(in.Uses32BitFCnt);
  ASSERT_EQ(in.UsedAppNonces.size(), 1u);
  Device bad;
  // Two bytes of hex cannot fill an eight-byte EUI, so parsing must fail and not pad the value.
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"app_eui":"0102"})").ok());
}

TEST(DeviceSchemaTest, GettersOnAbsentRecords) {
  // The free getters accept a null record and return the field's default, so callers need no null
  // check of their own.
  const Device* none = nullptr;
  EXPECT_EQ(GetAppEUI(none), core::types::AppEUI{});
  EXPECT_EQ(GetDevEUI(none), core::types::DevEUI{});
  EXPECT_EQ(GetDevAddr(none), core::types::DevAddr{});
  EXPECT_EQ(GetNwkSKey(none), core::types::NwkSKey{});
  EXPECT_EQ(GetAppSKey(none), core::types::AppSKey{});
  EXPECT_EQ(GetAppKey(none), core::types::AppKey{});
  EXPECT_EQ(GetAppID(none), "");
  EXPECT_EQ(GetDevID(none), "");
  EXPECT_EQ(GetActivationConstraints(none), "");
  EXPECT_EQ(GetFCntUp(none), 0u);
  EXPECT_EQ(GetFCntDown(none), 0u);
  EXPECT_FALSE(GetDisableFCntCheck(none));
  EXPECT_FALSE(GetUses32BitFCnt(none));
  EXPECT_EQ(GetLastSeen(none), 0);
  const DeviceIdentifier* no_id = nullptr;
  EXPECT_EQ(GetAppEUI(no_id), core::types::AppEUI{});
  EXPECT_EQ(GetDevEUI(no_id), core::types::DevEUI{});

  const Device d = FullDevice();
  // value() throws if the address is absent, so a getter that returned a default for a filled
  // record could not pass unnoticed.
  EXPECT_EQ(d.GetDevAddr(), d.DevAddr.value());
  EXPECT_EQ(d.GetAppKey(), d.AppKey.value());
  EXPECT_EQ(d.GetLastSeen(), d.LastSeen);
  EXPECT_EQ(d.GetAppID(), "my-app");
}

TEST(DeviceSchemaTest, EveryMessageOperation) {
  DeviceIdentifier id;
  id.AppEUI = Fixed<core::types::AppEUI>({1, 2, 3, 4, 5, 6, 7, 8});
  id.DevEUI = Fixed<core::types::DevEUI>({1});
  test::schema::CheckOperations(id, "DeviceIdentifier", {0});
  // The index 1 is also the position at which the descriptor test below finds Device; it depends
  // on the order of messages in the schema.
  test::schema::CheckOperations(FullDevice(), "Device", {1});
  EXPECT_EQ(Device::kFullName, "lorawan.Device");
}

TEST(DeviceSchemaTest, DescriptorNamesAndService) {
  const auto file = test::schema::ParseDescriptor(Device::Descriptor().file);
  EXPECT_EQ(file.name(), "api/protocol/lorawan/device.proto");
  const auto& device = file.message_type(1);
  ASSERT_EQ(device.field_size(), 16);
  EXPECT_EQ(device.field(11).json_name(), "uses32BitFCnt");
  // The field at position 15 has number 21, since numbers 16 to 20 are not in use. Position and
  // number must not be mixed up here.
  EXPECT_EQ(device.field(15).number(), 21);
  EXPECT_EQ(device.field(15).json_name(), "lastSeen");
  ASSERT_EQ(file.service_size(), 1);
  const auto& svc = file.service(0);
  EXPECT_EQ(svc.name(), "DeviceManager");
  ASSERT_EQ(svc.method_size(), 3);
  EXPECT_EQ(svc.method(0).name(), "GetDevice");
  EXPECT_EQ(svc.method(0).input_type(), ".lorawan.DeviceIdentifier");
  // Type names in a descriptor start with a dot when they are fully qualified, so the dot is part
  // of the expected text.
  EXPECT_EQ(svc.method(1).output_type(), ".google.protobuf.Empty");
  EXPECT_EQ(svc.method(2).name(), "DeleteDevice");
}

TEST(DeviceSchemaTest, Fuzz) {
  DeviceIdentifier id;
  id.DevEUI = Fixed<core::types::DevEUI>({1, 2});
  // Both decoders get the same seeds, so each also starts from valid bytes of the other message
  // type.
  const std::vector<std::string> seeds = {FullDevice().Marshal(), id.Marshal(), Device{}.Marshal()};
  test::schema::FuzzDecoder<Device>(seeds, 31);
  test::schema::FuzzDecoder<DeviceIdentifier>(seeds, 32, 1000);
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api::protocol::lorawan
