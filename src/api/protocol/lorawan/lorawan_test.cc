/*
 * Checks the generated LoRaWAN frame, join, metadata and activation messages against exact bytes,
 * decode errors, text, JSON, enumeration tables and descriptors. DataFrame, EuChannels and
 * WithCase build the records that many tests share, while Fixed fills the fixed-size identifiers
 * and keys. Message holds its payload as one of several cases, and each case holds its message
 * through a further optional level, so a test has to select the case and then fill it. Many tests
 * turn on that difference between absent, present but empty, and filled.
 */
#include <limits>
#include <map>

#include "api/protocol/lorawan/lorawan.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::protocol::lorawan {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

// Fills the front of the byte array and leaves the rest as F's default construction set it: {9}
// for an EUI sets its first byte. The list must fit in the array, as the copy has no bound of its
// own.
template <typename F>
F Fixed(std::initializer_list<std::uint8_t> b) {
  F f;
  std::copy(b.begin(), b.end(), f.bytes.begin());
  return f;
}

// Wraps the payload in its case type and stores that in the message, replacing any case it held.
// Both arguments are taken by value, so the caller's message stays as it was and the result must
// be used; header and MIC are carried over.
Message WithCase(Message m, MACPayload p) {
  Message_MACPayload c;
  c.MACPayload = std::move(p);
  m.Payload = std::move(c);
  return m;
}

// Each frequency lies between 2^28 and 2^35 and so takes a five-byte varint. Five of them make a
// packed block of 25 bytes (0x19), or 27 with tag and length.
CFList EuChannels() {
  CFList c;
  c.Freq = {867100000, 867300000, 867500000, 867700000, 867900000};
  return c;
}

// A data frame with every part of the frame header in use.
Message DataFrame() {
  MACPayload p;
  p.FHDR.DevAddr = Fixed<core::types::DevAddr>({1, 2, 3, 4});
  // The other three control flags stay false, which lets the getter and text tests tell set flags
  // from unset ones.
  p.FHDR.FCtrl.ADR = true;
  p.FHDR.FCnt = 5;
  MACCommand cmd;
  // The command has a number but no payload, so it prints Payload:[] and its JSON is just
  // {"cid":2}.
  cmd.CID = 2;
  p.FHDR.FOpts.push_back(cmd);
  p.FPort = 1;
  p.FRMPayload = {0xAA};
  Message m;
  m.MHDR.MType = MType::UNCONFIRMED_UP;
  m.MIC = {1, 2, 3, 4};
  return WithCase(m, p);
}

TEST(LorawanSchemaTest, Encodings) {
  Message up;
  up.MHDR.MType = MType::UNCONFIRMED_UP;
  // Four zero bytes are still a MIC: its length decides whether it is written, not its content.
  // The copy below with MIC cleared is 16 bytes long instead of 22, less by tag, length and four
  // bytes.
  up.MIC = {0, 0, 0, 0};
  up = WithCase(up, MACPayload{});
  Message up_no_mic = up;
  up_no_mic.MIC.clear();

  Message join_request;
  // The case has to be selected before its message can be created: std::get throws if the variant
  // holds another alternative. Creating an empty message inside is enough for the case to be
  // encoded.
  join_request.Payload = Message_JoinRequestPayload{};
  std::get<Message_JoinRequestPayload>(join_request.Payload).JoinRequestPayload.emplace();
  Message join_accept;
  join_accept.Payload = Message_JoinAcceptPayload{};
  std::get<Message_JoinAcceptPayload>(join_accept.Payload).JoinAcceptPayload.emplace();
  Message case_without_message;
  // A selected case with no message inside encodes like no case at all, leaving just the header
  // bytes 0A 00.
  case_without_message.Payload = Message_MACPayload{};

  JoinAcceptPayload accept_cf;
  // A present but empty list is written as 3A 00, field 7 with length 0, while an absent one adds
  // nothing.
  accept_cf.CFList.emplace();
  FCtrl adr_ack;
  adr_ack.ADR = true;
  adr_ack.Ack = true;
  FHDR one_command;
  // An empty entry in a list must still be written (22 00), or the receiver would count fewer
  // commands.
  one_command.FOpts.emplace_back();
  MACPayload negative_port;
  // A negative 32-bit number is extended to 64 bits before encoding, so -1 takes ten bytes: nine
  // FF and then 01.
  negative_port.FPort = -1;
  MACCommand cmd;
  cmd.CID = 3;
  cmd.Payload = {1};
  DLSettings dl;
  dl.Rx1DROffset = 1;
  dl.Rx2DR = 3;
  MHDR unknown_type;
  // Values without a name in the enumeration are still valid field contents and are encoded as
  // their numbers.
  unknown_type.MType = static_cast<MType>(7);
  unknown_type.Major = static_cast<Major>(1);

  Metadata us;
  // FrequencyPlan is field 16 here, the first number whose tag needs two bytes: 16 << 3 = 128
  // gives 80 01. In ActivationMetadata it is field 15, with the one-byte tag 78.
  us.FrequencyPlan = FrequencyPlan::US_902_928;
  Metadata as;
  as.FrequencyPlan = FrequencyPlan::AS_920_923;
  Metadata lora;
  lora.DataRate = "SF7BW125";
  lora.Modulation = Modulation::FSK;
  lora.FCnt = 1;
  TxConfiguration tx;
  // 50000 is 3 * 16384 + 6 * 128 + 80, so the varint is D0 86 03.
  tx.BitRate = 50000;
  tx.CodingRate = "4/5";
  ActivationMetadata act_key;
  act_key.NwkSKey.emplace();
  ActivationMetadata act_cf;
  act_cf.CFList.emplace();
  // DevAddr is optional in this message and is left out when absent. In FHDR and JoinAcceptPayload
  // it is a fixed field, written even when zero.
  act_cf.DevAddr = Fixed<core::types::DevAddr>({0x26, 0, 0, 1});
  ActivationMetadata act_negative;
  act_negative.FrequencyPlan = static_cast<FrequencyPlan>(-1);

  // Lengths nest from the inside out. In the "data frame" row the FHDR takes 8 bytes (6 for the
  // address, 2 for the empty FCtrl), so the MACPayload takes 0A = 10 with the FHDR's own tag and
  // length. The embedded parts are written even when they are empty.
  struct Case {
    const char* name;
    std::string got;
    std::string_view want;
  } cases[] = {
      {"empty Message", Message{}.Marshal(), "0A 00"},
      {"data frame", up.Marshal(),
       "0A 02 08 02 12 04 00 00 00 00 1A 0A 0A 08 0A 04 00 00 00 00 12 00"},
      {"data frame without MIC", up_no_mic.Marshal(),
       "0A 02 08 02 1A 0A 0A 08 0A 04 00 00 00 00 12 00"},
      {"join request case", join_request.Marshal(),
       "0A 00 22 18 0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 1A 02 00 00"},
      {"join accept case", join_accept.Marshal(),
       "0A 00 2A 12 12 03 00 00 00 1A 03 00 00 00 22 04 00 00 00 00 2A 00"},
      {"case holding no message", case_without_message.Marshal(), "0A 00"},
      {"empty JoinAcceptPayload", JoinAcceptPayload{}.Marshal(),
       "12 03 00 00 00 1A 03 00 00 00 22 04 00 00 00 00 2A 00"},
      {"empty CFList present", accept_cf.Marshal(),
       "12 03 00 00 00 1A 03 00 00 00 22 04 00 00 00 00 2A 00 3A 00"},
      {"empty FHDR", FHDR{}.Marshal(), "0A 04 00 00 00 00 12 00"},
      {"empty MACPayload", MACPayload{}.Marshal(), "0A 08 0A 04 00 00 00 00 12 00"},
      {"FCtrl ADR Ack", adr_ack.Marshal(), "08 01 18 01"},
      {"FHDR one empty command", one_command.Marshal(), "0A 04 00 00 00 00 12 00 22 00"},
      {"negative port", negative_port.Marshal(),
       "0A 08 0A 04 00 00 00 00 12 00 10 FF FF FF FF FF FF FF FF FF 01"},
      {"MACCommand", cmd.Marshal(), "08 03 12 01 01"},
      {"DLSettings", dl.Marshal(), "08 01 10 03"},
      {"MHDR numbers without names", unknown_type.Marshal(), "08 07 10 01"},
      {"CFList", EuChannels().Marshal(),
       "0A 19 E0 CA BB 9D 03 A0 E5 C7 9D 03 E0 FF D3 9D 03 A0 9A E0 9D 03 E0 B4 EC 9D 03"},
      {"empty CFList", CFList{}.Marshal(), ""},
      {"empty JoinRequestPayload", JoinRequestPayload{}.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 1A 02 00 00"},
      {"empty Metadata", Metadata{}.Marshal(), ""},
      {"empty TxConfiguration", TxConfiguration{}.Marshal(), ""},
      {"US plan", us.Marshal(), "80 01 01"},
      {"AS_920_923", as.Marshal(), "80 01 3D"},
      {"Metadata fields", lora.Marshal(), "58 01 62 08 53 46 37 42 57 31 32 35 78 01"},
      {"TxConfiguration fields", tx.Marshal(), "68 D0 86 03 72 03 34 2F 35"},
      {"empty ActivationMetadata", ActivationMetadata{}.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00"},
      {"present zero key", act_key.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 "
       "22 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"address and empty CFList", act_cf.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 1A 04 26 00 00 01 72 00"},
      {"negative plan", act_negative.Marshal(),
       "0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00 "
       "78 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToSpacedHex(c.got), ToSpacedHex(FromHexString(c.want))) << c.name;
  EXPECT_EQ(up.Size(), 22u);
  EXPECT_EQ(up_no_mic.Size(), 16u);
  // 2 bytes for the empty header, 2 for the case's tag and length, and 24 for the payload: two
  // EUIs of 10 bytes each and a nonce of 4.
  EXPECT_EQ(join_request.Size(), 28u);
  EXPECT_EQ(join_accept.Size(), 22u);
  EXPECT_EQ(accept_cf.Size(), 20u);
  EXPECT_EQ(EuChannels().Size(), 27u);
}

// Each row gives a decoder one broken input and expects the exact text. Tag 0 and end-group tags
// name the message, a wrong wire type names the field, and a wrong length names the value type, so
// a renamed message or field changes these texts.
TEST(LorawanSchemaTest, DecodeErrors) {
  static constexpr struct Case {
    const char* name;
    // The decoders for the different message types share this signature, so a single table can
    // hold them all.
    std::string (*decode)(std::string_view);
    const char* hex;
    const char* want;
  } cases[] = {
      {"Message tag 0", DecodeError<Message>, "00", "proto: Message: illegal tag 0 (wire type 0)"},
      {"MHDR tag 0", DecodeError<MHDR>, "00", "proto: MHDR: illegal tag 0 (wire type 0)"},
      {"MACPayload tag 0", DecodeError<MACPayload>, "00",
       "proto: MACPayload: illegal tag 0 (wire type 0)"},
      {"FHDR end group", DecodeError<FHDR>, "0C", "proto: FHDR: wiretype end group for non-group"},
      {"FCtrl tag 0", DecodeError<FCtrl>, "00", "proto: FCtrl: illegal tag 0 (wire type 0)"},
      {"MACCommand tag 0", DecodeError<MACCommand>, "00",
       "proto: MACCommand: illegal tag 0 (wire type 0)"},
      {"JoinRequestPayload tag 0", DecodeError<JoinRequestPayload>, "00",
       "proto: JoinRequestPayload: illegal tag 0 (wire type 0)"},
      {"JoinAcceptPayload tag 0", DecodeError<JoinAcceptPayload>, "00",
       "proto: JoinAcceptPayload: illegal tag 0 (wire type 0)"},
      {"DLSettings tag 0", DecodeError<DLSettings>, "00",
       "proto: DLSettings: illegal tag 0 (wire type 0)"},
      {"CFList tag 0", DecodeError<CFList>, "00", "proto: CFList: illegal tag 0 (wire type 0)"},
      {"Metadata tag 0", DecodeError<Metadata>, "00",
       "proto: Metadata: illegal tag 0 (wire type 0)"},
      {"TxConfiguration tag 0", DecodeError<TxConfiguration>, "00",
       "proto: TxConfiguration: illegal tag 0 (wire type 0)"},
      {"ActivationMetadata end group", DecodeError<ActivationMetadata>, "0C",
       "proto: ActivationMetadata: wiretype end group for non-group"},
      {"MHDR as varint", DecodeError<Message>, "08 00", "proto: wrong wireType = 0 for field MHDR"},
      {"MIC as varint", DecodeError<Message>, "10 00", "proto: wrong wireType = 0 for field MIC"},
      {"case as fixed32", DecodeError<Message>, "1D 00 00 00 00",
       "proto: wrong wireType = 5 for field MACPayload"},
      {"FOpts as varint", DecodeError<FHDR>, "20 00", "proto: wrong wireType = 0 for field FOpts"},
      {"DevAddr as varint", DecodeError<FHDR>, "08 00",
       "proto: wrong wireType = 0 for field DevAddr"},
      {"CFList as varint", DecodeError<JoinAcceptPayload>, "38 00",
       "proto: wrong wireType = 0 for field CFList"},
      {"Freq as fixed32", DecodeError<CFList>, "0D 00 00 00 00",
       "proto: wrong wireType = 5 for field Freq"},
      {"FrequencyPlan length-delimited", DecodeError<Metadata>, "82 01 00",
       "proto: wrong wireType = 2 for field FrequencyPlan"},
      {"Rx1DROffset as fixed32", DecodeError<ActivationMetadata>, "5D 00 00 00 00",
       "proto: wrong wireType = 5 for field Rx1DROffset"},
      {"activation CFList as varint", DecodeError<ActivationMetadata>, "70 00",
       "proto: wrong wireType = 0 for field CFList"},
      {"FHDR address of 3 bytes", DecodeError<FHDR>, "0A 03 00 00 00",
       "crv/core: Invalid length for DevAddr"},
      {"DevNonce of 1 byte", DecodeError<JoinRequestPayload>, "1A 01 00",
       "crv/core: Invalid length for DevNonce"},
      {"AppEUI of 0 bytes", DecodeError<JoinRequestPayload>, "0A 00",
       "crv/core: Invalid length for EUI64"},
      {"DevEUI of 9 bytes", DecodeError<JoinRequestPayload>, "12 09 00 00 00 00 00 00 00 00 00",
       "crv/core: Invalid length for EUI64"},
      {"AppNonce of 2 bytes", DecodeError<JoinAcceptPayload>, "12 02 00 00",
       "crv/core: Invalid length for AppNonce"},
      {"NetID of 4 bytes", DecodeError<JoinAcceptPayload>, "1A 04 00 00 00 00",
       "crv/core: Invalid length for NetID"},
      {"accept address of 5 bytes", DecodeError<JoinAcceptPayload>, "22 05 00 00 00 00 00",
       "crv/core: Invalid length for DevAddr"},
      {"activation address of 3 bytes", DecodeError<ActivationMetadata>, "1A 03 00 00 00",
       "crv/core: Invalid length for DevAddr"},
      {"activation key of 15 bytes", DecodeError<ActivationMetadata>,
       "22 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "crv/core: Invalid length for AES128Key"},
      // A nested fault comes back unchanged through the case, the embedded header and the list.
      {"nested address", DecodeError<Message>, "1A 04 0A 02 0A 00",
       "crv/core: Invalid length for DevAddr"},
      {"nested command tag", DecodeError<Message>, "1A 06 0A 04 22 02 00 00",
       "proto: MACCommand: illegal tag 0 (wire type 0)"},
      {"nested length past end", DecodeError<Message>, "2A 05 12 03", "unexpected EOF"},
      {"packed block past end", DecodeError<CFList>, "0A 03 01", "unexpected EOF"},
      {"packed varint cut", DecodeError<CFList>, "0A 01 80", "unexpected EOF"},
      // A value may not run on past its block into the next field.
      {"packed varint crossing the block end", DecodeError<CFList>, "0A 01 80 01 08 05",
       "unexpected EOF"},
      {"negative packed length", DecodeError<CFList>, "0A FF FF FF FF 0F",
       "proto: negative length found during unmarshaling"},
      {"value overflow", DecodeError<MHDR>, "08 FF FF FF FF FF FF FF FF FF FF 01",
       "proto: integer overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(FromHexString(c.hex)), c.want) << c.name;

  EXPECT_EQ(ErrIntOverflowLorawan().message(), "proto: integer overflow");
  EXPECT_EQ(ErrInvalidLengthLorawan().message(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrUnexpectedEndOfGroupLorawan().message(), "proto: unexpected end of group");
  // Compares the error value itself, where the table compares its text. The length FF FF FF FF 0F
  // is 2^32 - 1, or -1 as a signed 32-bit number.
  CFList c;
  EXPECT_EQ(c.Unmarshal(FromHexString("0A FF FF FF FF 0F")).error(), ErrInvalidLengthLorawan());
}

TEST(LorawanSchemaTest, Decode) {
  Message empty;
  // A header with no content leaves the payload in its empty state, std::monostate, which is also
  // how a message without a case is told apart.
  ASSERT_TRUE(empty.Unmarshal(FromHexString("0A 00")).ok());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.Payload));
  EXPECT_TRUE(empty.MIC.empty());

  // Each payload occurrence replaces the case held, without merging.
  Message m;
  // 1A 03 holds a MACPayload whose FRMPayload is AA; 2A 00 then selects the join accept case with
  // an empty body. The getter must return a message even though that body has no bytes.
  ASSERT_TRUE(m.Unmarshal(FromHexString("1A 03 1A 01 AA 2A 00")).ok());
  EXPECT_NE(m.GetJoinAcceptPayload(), nullptr);
  EXPECT_EQ(m.GetMACPayload(), nullptr);
  // Decodes into the message that still holds the join accept. The second MACPayload carries FPort
  // 2 alone, so an AA left in FRMPayload would mean that the two had been merged.
  ASSERT_TRUE(m.Unmarshal(FromHexString("1A 03 1A 01 AA 1A 02 10 02")).ok());
  ASSERT_NE(m.GetMACPayload(), nullptr);
  EXPECT_EQ(m.GetMACPayload()->FPort, 2);
  EXPECT_TRUE(m.GetMACPayload()->FRMPayload.empty());
  EXPECT_EQ(m.GetJoinAcceptPayload(), nullptr);

  // The embedded header merges over occurrences.
  Message hdr;
  // The first header sets MType to 4 and the second sets Major to 1. Both values survive, unlike a
  // repeated payload case, where the last one wins.
  ASSERT_TRUE(hdr.Unmarshal(FromHexString("0A 02 08 04 0A 02 10 01")).ok());
  EXPECT_EQ(hdr.GetMType(), MType::CONFIRMED_UP);
  EXPECT_EQ(hdr.GetMajor(), static_cast<Major>(1));

  // Packed and unpacked frequencies in any mix append.
  CFList packed = EuChannels();
  CFList mixed;
  // Tag 08 carries a single value and tag 0A a packed block. The input has one single value, a
  // block of two (10 bytes) and two more single values, and their order must be kept across the
  // forms.
  ASSERT_TRUE(mixed
                  .Unmarshal(FromHexString(
                      "08 E0 CA BB 9D 03 0A 0A A0 E5 C7 9D 03 E0 FF D3 9D 03 08 A0 9A E0 9D 03 "
                      "08 E0 B4 EC 9D 03"))
                  .ok());
  EXPECT_EQ(mixed.Freq, packed.Freq);

  // A CFList sent twice is one list; each FOpts entry appends a command.
  ActivationMetadata a;
  // The first list holds 1 in packed form and the second holds 2 and 3 as single values. The
  // present CFList is kept and added to, which gives {1, 2, 3}.
  ASSERT_TRUE(a.Unmarshal(FromHexString("72 03 0A 01 01 72 04 08 02 08 03")).ok());
  ASSERT_TRUE(a.CFList);
  EXPECT_EQ(a.CFList->Freq, (std::vector<std::uint32_t>{1, 2, 3}));
  FHDR f;
  // The middle entry is empty but still counts, so the last command is at index 2.
  ASSERT_TRUE(f.Unmarshal(FromHexString("22 02 08 01 22 00 22 02 08 03")).ok());
  ASSERT_EQ(f.FOpts.size(), 3u);
  EXPECT_EQ(f.FOpts[2].CID, 3u);

  // Fixed fields are all zero, and the optional ones absent, after decoding nothing.
  ActivationMetadata none;
  ASSERT_TRUE(
      none.Unmarshal(FromHexString("0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00"))
          .ok());
  // The input carried just the two EUIs, so the address, key and list must stay absent and not
  // become zero values.
  EXPECT_FALSE(none.DevAddr.has_value());
  EXPECT_FALSE(none.NwkSKey.has_value());
  EXPECT_FALSE(none.CFList);
  ActivationMetadata zero_key;
  ASSERT_TRUE(
      zero_key.Unmarshal(FromHexString("22 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"))
          .ok());
  // Sixteen zero bytes on the wire make the key present, and presence must survive a round trip.
  EXPECT_TRUE(zero_key.NwkSKey.has_value());
  Metadata md;
  // Empty input is a valid message. Both enumerations then hold their zero value, which is LORA
  // for the modulation and EU_863_870 for the plan.
  ASSERT_TRUE(md.Unmarshal(std::string_view()).ok());
  EXPECT_EQ(md.Modulation, Modulation::LORA);
  EXPECT_EQ(md.FrequencyPlan, FrequencyPlan::EU_863_870);

  // A 32-bit field keeps the low bits of a wider varint; unknown numbers survive.
  MHDR wide;
  // The varint is a 64-bit number with all bits set, and its low 32 bits read as -1. Encoding
  // extends the sign again, so the same ten bytes come back although no enumerator has that
  // number.
  ASSERT_TRUE(wide.Unmarshal(FromHexString("08 FF FF FF FF FF FF FF FF FF 01")).ok());
  EXPECT_EQ(static_cast<std::int32_t>(wide.MType), -1);
  EXPECT_EQ(ToSpacedHex(wide.Marshal()), "08 FF FF FF FF FF FF FF FF FF 01");
  MACCommand bigcid;
  // 81 80 80 80 10 is 2^32 + 1; the bit above the low 32 is dropped and 1 remains.
  ASSERT_TRUE(bigcid.Unmarshal(FromHexString("08 81 80 80 80 10")).ok());
  EXPECT_EQ(bigcid.CID, 1u);
}

TEST(LorawanSchemaTest, Equality) {
  EXPECT_TRUE(DataFrame().Equal(DataFrame()));
  Message other = DataFrame();
  // Changes one byte deep inside the frame, so equality has to follow the case, the embedded
  // header and the command list. The case type must match the one DataFrame stores, or std::get
  // throws.
  std::get<Message_MACPayload>(other.Payload).MACPayload->FHDR.FOpts[0].Payload = {1};
  EXPECT_FALSE(other.Equal(DataFrame()));

  Message no_case, join;
  join.Payload = Message_JoinRequestPayload{};
  std::get<Message_JoinRequestPayload>(join.Payload).JoinRequestPayload.emplace();
  Message accept;
  accept.Payload = Message_JoinAcceptPayload{};
  std::get<Message_JoinAcceptPayload>(accept.Payload).JoinAcceptPayload.emplace();
  // No case against a case, in both directions, and then two different cases: the payload kinds
  // must agree before any contents can be equal.
  EXPECT_FALSE(no_case.Equal(join));
  EXPECT_FALSE(join.Equal(no_case));
  EXPECT_FALSE(join.Equal(accept));

  ActivationMetadata with_addr, without;
  // An address of all zeros is not the same as no address. Each presence check runs both ways,
  // since a one-sided comparison would miss one order.
  with_addr.DevAddr = core::types::DevAddr{};
  EXPECT_FALSE(with_addr.Equal(without));
  EXPECT_FALSE(without.Equal(with_addr));
  ActivationMetadata with_cf;
  // The same rule holds for the nested list: present but empty differs from absent.
  with_cf.CFList.emplace();
  EXPECT_FALSE(with_cf.Equal(without));
  EXPECT_FALSE(without.Equal(with_cf));
  ActivationMetadata key_a, key_b;
  key_a.NwkSKey = Fixed<core::types::NwkSKey>({1});
  key_b.NwkSKey = Fixed<core::types::NwkSKey>({2});
  EXPECT_FALSE(key_a.Equal(key_b));

  JoinAcceptPayload cf_a, cf_b;
  // The two lists are built separately, so they can be equal only if their contents are compared
  // and not where they are stored.
  cf_a.CFList = EuChannels();
  cf_b.CFList = EuChannels();
  EXPECT_TRUE(cf_a.Equal(cf_b));
  cf_b.CFList->Freq.pop_back();
  EXPECT_FALSE(cf_a.Equal(cf_b));

  Message mic;
  // Bytes without presence of their own have a single empty state, so assigning an empty MIC
  // equals never setting it.
  mic.MIC = {};
  EXPECT_TRUE(mic.Equal(Message{}));
}

TEST(LorawanSchemaTest, TextForm) {
  EXPECT_EQ(Message{}.String(),
            "&Message{MHDR:MHDR{MType:JOIN_REQUEST,Major:LORAWAN_R1,},MIC:[],Payload:<nil>,}");
  // Embedded parts print without & while the payload case and its message print with it. Byte
  // fields appear as decimal numbers, so 0xAA is 170, but the address is printed as hex.
  EXPECT_EQ(DataFrame().String(),
            "&Message{MHDR:MHDR{MType:UNCONFIRMED_UP,Major:LORAWAN_R1,},MIC:[1 2 3 4],"
            "Payload:&Message_MACPayload{MACPayload:&MACPayload{FHDR:FHDR{DevAddr:01020304,"
            "FCtrl:FCtrl{ADR:true,ADRAckReq:false,Ack:false,FPending:false,},FCnt:5,"
            "FOpts:[]MACCommand{MACCommand{CID:2,Payload:[],},},},FPort:1,FRMPayload:[170],},},}");

  Metadata md;
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  EXPECT_EQ(md.String(),
            "&Metadata{Modulation:LORA,DataRate:SF7BW125,BitRate:0,CodingRate:4/5,FCnt:0,"
            "FrequencyPlan:EU_863_870,}");
  TxConfiguration tx;
  // A number without a name prints as the number, so the text form has an answer for any value
  // read from the wire.
  tx.Modulation = static_cast<Modulation>(5);
  EXPECT_EQ(tx.String(), "&TxConfiguration{Modulation:5,DataRate:,BitRate:0,CodingRate:,FCnt:0,}");

  // The session key is left out altogether.
  ActivationMetadata a;
  a.AppEUI = Fixed<core::types::AppEUI>({1, 2, 3, 4, 5, 6, 7, 8});
  // The key is filled with bytes that are not zero, so if it were printed the expected text would
  // no longer match.
  a.NwkSKey = Fixed<core::types::NwkSKey>({0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xAB,
                                           0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A});
  a.CFList = EuChannels();
  a.FrequencyPlan = FrequencyPlan::AS_923_925;
  EXPECT_EQ(a.String(),
            "&ActivationMetadata{AppEUI:0102030405060708,DevEUI:,DevAddr:<nil>,Rx1DROffset:0,"
            "Rx2DR:0,RxDelay:0,CFList:&CFList{Freq:[867100000 867300000 867500000 867700000 "
            "867900000],},FrequencyPlan:AS_923_925,}");

  JoinRequestPayload jr;
  // Identifiers print as upper-case hex without separators, and zero ones as empty text.
  jr.DevNonce = Fixed<core::types::DevNonce>({0xBE, 0xEF});
  EXPECT_EQ(jr.String(), "&JoinRequestPayload{AppEUI:,DevEUI:,DevNonce:BEEF,}");
  EXPECT_EQ(JoinAcceptPayload{}.String(),
            "&JoinAcceptPayload{Encrypted:[],AppNonce:,NetID:,DevAddr:,"
            "DLSettings:DLSettings{Rx1DROffset:0,Rx2DR:0,},RxDelay:0,CFList:nil,}");
  // The cast selects the overload for Message; a null record prints as "nil" and is not read.
  EXPECT_EQ(String(static_cast<const Message*>(nullptr)), "nil");
}

// Checks names and numbers in both directions, then the descriptors and the registry. The numbers
// are wire values, so changing one would alter the meaning of stored or sent data.
TEST(LorawanSchemaTest, Enumerations) {
  // String gives the name where one exists and the decimal number otherwise: 61 gives AS_920_923,
  // while 10 gives "10".
  struct Row {
    std::string text;
    const char* want;
  } rows[] = {
      {String(FrequencyPlan::AS_920_923), "AS_920_923"},
      {String(static_cast<FrequencyPlan>(61)), "AS_920_923"},
      {String(static_cast<FrequencyPlan>(10)), "10"},
      {String(FrequencyPlan::RU_864_870), "RU_864_870"},
      {String(static_cast<MType>(7)), "7"},
      {String(MType::CONFIRMED_DOWN), "CONFIRMED_DOWN"},
      {String(static_cast<Major>(1)), "1"},
      {String(Major::LORAWAN_R1), "LORAWAN_R1"},
      {String(static_cast<Modulation>(-1)), "-1"},
      {String(Modulation::FSK), "FSK"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.text, r.want);

  // The full set of plans. Numbers run from 0 to 9 apart from 61 and 62, so a plan's number cannot
  // be taken from its position in a list.
  const std::pair<const char*, int> plans[] = {
      {"EU_863_870", 0},  {"US_902_928", 1}, {"CN_779_787", 2}, {"EU_433", 3},
      {"AU_915_928", 4},  {"CN_470_510", 5}, {"AS_923", 6},     {"AS_920_923", 61},
      {"AS_923_925", 62}, {"KR_920_923", 7}, {"IN_865_867", 8}, {"RU_864_870", 9}};
  // Equal sizes together with the lookups below prove that the tables hold these pairs and nothing
  // else; the lookups alone would miss an extra entry.
  ASSERT_EQ(FrequencyPlan_value.size(), std::size(plans));
  ASSERT_EQ(FrequencyPlan_name.size(), std::size(plans));
  for (const auto& [name, number] : plans) {
    EXPECT_EQ(FrequencyPlan_value.find(name), number);
    EXPECT_EQ(FrequencyPlan_name.find(number), name);
  }
  // Name lookup is case-sensitive and exact. An unknown name or number gives an empty result, not
  // the zero value, which would be a real plan.
  EXPECT_FALSE(FrequencyPlan_value.find("as_923_925").has_value());
  EXPECT_FALSE(FrequencyPlan_value.find("EU_868").has_value());
  EXPECT_FALSE(FrequencyPlan_name.find(10).has_value());
  EXPECT_EQ(Modulation_name.size(), 2u);
  EXPECT_EQ(Modulation_value.find("FSK"), 1);
  EXPECT_EQ(Major_name.size(), 1u);
  EXPECT_EQ(MType_name.size(), 6u);
  EXPECT_EQ(MType_value.find("UNCONFIRMED_DOWN"), 3);
  EXPECT_EQ(MType_name.find(4), "CONFIRMED_UP");

  const std::pair<runtime::DescriptorRef, int> descs[] = {{Modulation_EnumDescriptor(), 0},
                                                          {FrequencyPlan_EnumDescriptor(), 1},
                                                          {Major_EnumDescriptor(), 2},
                                                          {MType_EnumDescriptor(), 3}};
  for (const auto& [d, index] : descs) {
    // The path is the enumeration's position in the schema file, so moving an enumeration there
    // changes the numbers expected here.
    EXPECT_EQ(std::vector<int>(d.path.begin(), d.path.end()), std::vector<int>{index});
    // Compares addresses, not contents: the enumerations and messages must all point at one shared
    // copy of the file descriptor.
    EXPECT_EQ(d.file.data(), Message::Descriptor().file.data());
  }
  for (const char* name :
       {"lorawan.Modulation", "lorawan.FrequencyPlan", "lorawan.Major", "lorawan.MType"}) {
    EXPECT_NE(runtime::Registry::Global().FindEnum(name), nullptr) << name;
  }
  const auto* plan = runtime::Registry::Global().FindEnum("lorawan.FrequencyPlan");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->values.size(), 12u);
}

TEST(LorawanSchemaTest, Json) {
  // The embedded header is written even when empty, while the other fields of an empty message are
  // left out.
  EXPECT_EQ(Message{}.MarshalJSON(), R"({"m_hdr":{}})");
  // Raw byte fields are written as base64, so the MIC 1, 2, 3, 4 becomes AQIDBA== and the single
  // byte AA becomes qg==. The address is an identifier type and is written as hex instead.
  EXPECT_EQ(DataFrame().MarshalJSON(),
            R"({"m_hdr":{"m_type":"UNCONFIRMED_UP"},"mic":"AQIDBA==","mac_payload":{"f_hdr":)"
            R"({"dev_addr":"01020304","f_ctrl":{"adr":true},"f_cnt":5,"f_opts":[{"cid":2}]},)"
            R"("f_port":1,"frm_payload":"qg=="}})");
  ActivationMetadata a;
  a.FrequencyPlan = FrequencyPlan::US_902_928;
  // Present but empty, so the output has "cf_list":{} and not a missing name.
  a.CFList.emplace();
  EXPECT_EQ(a.MarshalJSON(),
            R"({"app_eui":"","dev_eui":"","cf_list":{},"frequency_plan":"US_902_928"})");
  EXPECT_EQ(JoinAcceptPayload{}.MarshalJSON(),
            R"({"app_nonce":"","net_id":"","dev_addr":"","dl_settings":{}})");
  Metadata unnamed;
  // With no name to print, the plan is written as the bare number 10, without quotes.
  unnamed.FrequencyPlan = static_cast<FrequencyPlan>(10);
  EXPECT_EQ(unnamed.MarshalJSON(), R"({"frequency_plan":10})");

  // JSON names, enumeration numbers and identifier texts are read too; unknown keys are ignored.
  Message in;
  // The header gives its type as the number 4 and its major version as a name, and both forms are
  // accepted. The unknown entry holds a nested object with a list, so skipping it takes more than
  // dropping a simple value.
  ASSERT_TRUE(
      in.UnmarshalJSON(R"({"mHdr":{"mType":4,"major":"LORAWAN_R1"},"unknown":{"a":[1]},)"
                       R"("macPayload":{"fHdr":{"devAddr":"26000001","fCtrl":{"adrAckReq":true}},)"
                       R"("frmPayload":"qg=="}})")
          .ok());
  EXPECT_EQ(in.GetMType(), MType::CONFIRMED_UP);
  // Stops the test before the lines below follow the pointer.
  ASSERT_NE(in.GetMACPayload(), nullptr);
  EXPECT_EQ(in.GetMACPayload()->FHDR.DevAddr, Fixed<core::types::DevAddr>({0x26, 0, 0, 1}));
  EXPECT_TRUE(in.GetMACPayload()->GetADRAckReq());
  EXPECT_EQ(in.GetMACPayload()->FRMPayload, std::vector<std::uint8_t>{0xAA});

  ActivationMetadata key;
  // Reads the names with underscores, where the message above used the other spelling.
  ASSERT_TRUE(
      key.UnmarshalJSON(R"({"nwk_s_key":"000102030405060708090A0B0C0D0E0F","rx2_dr":3})").ok());
  ASSERT_TRUE(key.NwkSKey.has_value());
  EXPECT_EQ(key.NwkSKey->bytes[15], 0x0F);
  EXPECT_EQ(key.Rx2DR, 3u);
  ActivationMetadata bad;
  // Two bytes cannot fill a four-byte address, and an unknown plan name must be an error, not fall
  // back to plan 0.
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"dev_addr":"0102"})").ok());
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"frequency_plan":"MARS"})").ok());
}

TEST(LorawanSchemaTest, Getters) {
  // The free getters take null and return the field's default: the zero enumerator, an empty list,
  // a zero address or, for nested messages, a null pointer. The casts are needed because null
  // alone does not say which message type is meant.
  const Message* none = nullptr;
  EXPECT_EQ(GetMType(none), MType::JOIN_REQUEST);
  EXPECT_EQ(GetMajor(none), Major::LORAWAN_R1);
  EXPECT_EQ(GetMACPayload(none), nullptr);
  EXPECT_TRUE(GetMIC(none).empty());
  EXPECT_EQ(GetFrequencyPlan(static_cast<const Metadata*>(nullptr)), FrequencyPlan::EU_863_870);
  EXPECT_EQ(GetCFList(static_cast<const ActivationMetadata*>(nullptr)), nullptr);
  EXPECT_EQ(GetDevAddr(static_cast<const ActivationMetadata*>(nullptr)), core::types::DevAddr{});
  EXPECT_TRUE(GetFreq(static_cast<const CFList*>(nullptr)).empty());
  EXPECT_EQ(GetFCnt(static_cast<const MACPayload*>(nullptr)), 0u);

  ActivationMetadata a;
  // The key is absent here, and the getter returns a zero key rather than failing.
  EXPECT_EQ(a.GetNwkSKey(), core::types::NwkSKey{});
  a.AppEUI = Fixed<core::types::AppEUI>({9});
  EXPECT_EQ(a.GetAppEUI(), a.AppEUI);

  // Getters of the embedded header and frame control reach through.
  const Message m = DataFrame();
  EXPECT_EQ(m.GetMType(), MType::UNCONFIRMED_UP);
  const MACPayload* p = m.GetMACPayload();
  ASSERT_NE(p, nullptr);
  // Asking for a case that is not held returns null, so callers can use these getters to find out
  // which payload a message carries.
  EXPECT_EQ(m.GetJoinRequestPayload(), nullptr);
  // ADR sits two levels down, in FHDR.FCtrl, and FCnt one level down, in FHDR. These getters spare
  // callers the path, so they must follow the embedded parts if those move.
  EXPECT_TRUE(p->GetADR());
  EXPECT_FALSE(p->GetAck());
  EXPECT_EQ(p->GetFCnt(), 5u);
  EXPECT_EQ(p->GetFOpts().size(), 1u);
  EXPECT_EQ(p->GetFPort(), 1);
  EXPECT_TRUE(std::holds_alternative<Message_MACPayload>(m.GetPayload()));
  JoinAcceptPayload ja;
  ja.DLSettings.Rx2DR = 8;
  // Rx2DR belongs to the embedded DLSettings and is reached in the same way.
  EXPECT_EQ(ja.GetRx2DR(), 8u);
  EXPECT_EQ(ja.GetCFList(), nullptr);
}

// Runs the shared checks on all thirteen message types, with the fields filled so that the
// operations have something to carry. The numbers in braces are the positions 0 to 12 of the
// messages in the schema file, so reordering the messages there means changing them here.
TEST(LorawanSchemaTest, EveryMessageOperation) {
  Metadata md;
  md.Modulation = Modulation::FSK;
  md.DataRate = "SF9BW125";
  md.BitRate = 50000;
  md.CodingRate = "4/5";
  // Larger than 65535, so a counter cut to 16 bits would not come back unchanged.
  md.FCnt = 70000;
  md.FrequencyPlan = FrequencyPlan::AS_923_925;
  test::schema::CheckOperations(md, "Metadata", {0});
  TxConfiguration tx;
  tx.DataRate = "SF12BW125";
  tx.FCnt = 3;
  test::schema::CheckOperations(tx, "TxConfiguration", {1});
  ActivationMetadata am;
  am.AppEUI = Fixed<core::types::AppEUI>({1, 2, 3, 4, 5, 6, 7, 8});
  am.DevEUI = Fixed<core::types::DevEUI>({8, 7, 6, 5, 4, 3, 2, 1});
  am.DevAddr = Fixed<core::types::DevAddr>({0x26, 1, 2, 3});
  am.NwkSKey = Fixed<core::types::NwkSKey>({1, 2, 3});
  am.Rx1DROffset = 1;
  am.Rx2DR = 2;
  am.RxDelay = 1;
  am.CFList = EuChannels();
  am.FrequencyPlan = FrequencyPlan::EU_433;
  test::schema::CheckOperations(am, "ActivationMetadata", {2});

  const Message data = DataFrame();
  test::schema::CheckOperations(data, "Message", {3});
  test::schema::CheckOperations(data.MHDR, "MHDR", {4});
  // Refers into data, which must stay alive while the header, control flags and payload are
  // checked below.
  const MACPayload& mp = *data.GetMACPayload();
  test::schema::CheckOperations(mp, "MACPayload", {5});
  test::schema::CheckOperations(mp.FHDR, "FHDR", {6});
  test::schema::CheckOperations(mp.FHDR.FCtrl, "FCtrl", {7});
  MACCommand cmd;
  cmd.CID = 6;
  // The command in DataFrame has no payload, so this one is built to cover that field as well.
  cmd.Payload = {0xFF, 0x20};
  test::schema::CheckOperations(cmd, "MACCommand", {8});
  JoinRequestPayload jr;
  jr.AppEUI = am.AppEUI;
  jr.DevEUI = am.DevEUI;
  jr.DevNonce = Fixed<core::types::DevNonce>({1, 2});
  test::schema::CheckOperations(jr, "JoinRequestPayload", {9});
  JoinAcceptPayload ja;
  ja.Encrypted = {1, 2, 3};
  ja.AppNonce = Fixed<core::types::AppNonce>({1, 2, 3});
  ja.NetID = Fixed<core::types::NetID>({0, 0, 0x13});
  // The address is optional in ActivationMetadata but fixed in JoinAcceptPayload, so it has to be
  // unwrapped; it was set above.
  ja.DevAddr = am.DevAddr.value();
  ja.DLSettings.Rx1DROffset = 2;
  ja.DLSettings.Rx2DR = 3;
  ja.RxDelay = 1;
  ja.CFList = EuChannels();
  test::schema::CheckOperations(ja, "JoinAcceptPayload", {10});
  test::schema::CheckOperations(ja.DLSettings, "DLSettings", {11});
  test::schema::CheckOperations(EuChannels(), "CFList", {12});

  // A second run for Message with another payload case, since one value can hold just one case and
  // DataFrame covers the MACPayload.
  Message join;
  join.Payload = Message_JoinAcceptPayload{};
  std::get<Message_JoinAcceptPayload>(join.Payload).JoinAcceptPayload = ja;
  test::schema::CheckOperations(join, "Message", {3});
  EXPECT_EQ(DLSettings::kFullName, "lorawan.DLSettings");
}

// The registered descriptor records the field options by their extension numbers.
TEST(LorawanSchemaTest, DescriptorRecordsFieldOptions) {
  const auto file = test::schema::ParseDescriptor(Message::Descriptor().file);
  EXPECT_EQ(file.name(), "api/protocol/lorawan/lorawan.proto");
  EXPECT_EQ(file.package(), "lorawan");
  ASSERT_EQ(file.enum_type_size(), 4);
  EXPECT_EQ(file.enum_type(1).name(), "FrequencyPlan");
  EXPECT_EQ(file.enum_type(1).value(7).number(), 61);
  // Custom options whose extensions are not known to the parser end up among the unknown fields,
  // so they are collected from there by number. Varints become decimal text, which lets one map
  // hold them next to strings: a false flag is "0" and a name is kept as it is.
  auto options_of = [&](int message, int field) {
    std::map<int, std::string> out;
    const auto& unknown = file.message_type(message).field(field).options().unknown_fields();
    for (int i = 0; i < unknown.field_count(); ++i) {
      const auto& f = unknown.field(i);
      // The options read here are varints or strings. The type must be tested first, because each
      // accessor is valid for its own field type alone.
      out[f.number()] = f.type() == google::protobuf::UnknownField::TYPE_VARINT
                            ? std::to_string(f.varint())
                            : f.length_delimited();
    }
    return out;
  };
  // Message.m_hdr: held by value and embedded.
  EXPECT_EQ(options_of(3, 0), (std::map<int, std::string>{{65001, "0"}, {65002, "1"}}));
  // Message.mic: code name only.
  EXPECT_EQ(options_of(3, 1), (std::map<int, std::string>{{65004, "MIC"}}));
  // ActivationMetadata.nwk_s_key: an optional key.
  EXPECT_EQ(options_of(2, 3), (std::map<int, std::string>{{65003, "NwkSKey"}}));
  // The JSON name is derived from the schema's field name, so its capitals differ from those of
  // the C++ member Rx1DROffset.
  EXPECT_EQ(file.message_type(2).field(4).json_name(), "rx1DrOffset");
  EXPECT_EQ(file.message_type(3).oneof_decl(0).name(), "payload");
}

TEST(LorawanSchemaTest, Fuzz) {
  Message join;
  join.Payload = Message_JoinRequestPayload{};
  // emplace returns a reference into the payload, which stays valid as long as the case is not
  // replaced.
  auto& jr = std::get<Message_JoinRequestPayload>(join.Payload).JoinRequestPayload.emplace();
  jr.DevNonce = Fixed<core::types::DevNonce>({1, 2});
  Message accept;
  accept.Payload = Message_JoinAcceptPayload{};
  // The empty accept message is created first and its channel list is then set through the
  // returned reference, so the seed includes a nested packed list.
  std::get<Message_JoinAcceptPayload>(accept.Payload).JoinAcceptPayload.emplace().CFList =
      EuChannels();
  ActivationMetadata am;
  // Present zero values put the address and key fields into the seed; left absent, they would not
  // appear in its bytes.
  am.DevAddr.emplace();
  am.NwkSKey.emplace();
  am.CFList = EuChannels();
  Metadata md;
  md.DataRate = "SF7BW125";
  md.FrequencyPlan = FrequencyPlan::AS_920_923;
  // All thirteen decoders start from the same five seeds, so each also meets valid bytes of other
  // message types, where the same field number can have a different wire type or length.
  const std::vector<std::string> seeds = {DataFrame().Marshal(), join.Marshal(), accept.Marshal(),
                                          am.Marshal(), md.Marshal()};
  test::schema::FuzzDecoder<Message>(seeds, 11);
  test::schema::FuzzDecoder<MHDR>(seeds, 12, 300);
  test::schema::FuzzDecoder<MACPayload>(seeds, 13, 1000);
  test::schema::FuzzDecoder<FHDR>(seeds, 14, 1000);
  test::schema::FuzzDecoder<FCtrl>(seeds, 15, 300);
  test::schema::FuzzDecoder<MACCommand>(seeds, 16, 300);
  test::schema::FuzzDecoder<JoinRequestPayload>(seeds, 17, 1000);
  test::schema::FuzzDecoder<JoinAcceptPayload>(seeds, 18, 1000);
  test::schema::FuzzDecoder<DLSettings>(seeds, 19, 300);
  test::schema::FuzzDecoder<CFList>(seeds, 20, 1000);
  test::schema::FuzzDecoder<Metadata>(seeds, 21, 1000);
  test::schema::FuzzDecoder<TxConfiguration>(seeds, 22, 1000);
  test::schema::FuzzDecoder<ActivationMetadata>(seeds, 23, 1000);
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api::protocol::lorawan
