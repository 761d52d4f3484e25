/*
 * Checks the LoRaWAN frame codec from both sides: hex text is decoded, inspected and encoded back,
 * and frames built in memory are encoded and compared with hex or an exact error text. Small
 * builders make the in-memory frames and leave the MIC at zero, so the bytes expected from them
 * end in 00000000. The frame type matters to most of the rows, since the same command byte reads
 * differently in uplinks and downlinks. Error texts are compared word for word, so a change of
 * wording in the codec has to be made here too.
 */
#include "lorawan/phy_payload.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "testing/hex.h"

namespace crv::lorawan {
namespace {

using test::FromHex;
using test::ToHex;

// Split by field: 40 is the header byte, f17dbe49 the address 49be7df1 with its bytes reversed, 00
// FCtrl, 0200 the counter 2 with its low byte first, 01 the port, 95437876 the payload and
// 2b11ff0d the MIC. Encoder output is compared with this text directly, so it must stay lower case
// and free of blanks.
const std::string kUplink = "40f17dbe4900020001954378762b11ff0d";

// The pointer leads into the frame, not to a copy: writes through it change `p`, and replacing
// p.MACPayload leaves it dangling.
MACPayload* Mac(PHYPayload& p) { return p.MACPayload.As<MACPayload>(); }

TEST(PHYPayload, DecodesThePublishedUplink) {
  PHYPayload p;
  ASSERT_TRUE(p.UnmarshalBinary(FromHex(kUplink)).ok());
  EXPECT_EQ(p.MHDR, (MHDR{MType::UnconfirmedDataUp, Major::LoRaWANR1}));
  ASSERT_NE(Mac(p), nullptr);
  EXPECT_EQ(Mac(p)->FHDR.DevAddr.String(), "49be7df1");
  EXPECT_EQ(Mac(p)->FHDR.FCnt, 2u);
  EXPECT_EQ(Mac(p)->FPort, 1);
  ASSERT_EQ(Mac(p)->FRMPayload.size(), 1u);
  EXPECT_EQ(ToHex(Mac(p)->FRMPayload[0].As<DataPayload>()->Bytes), "95437876");
  EXPECT_EQ(p.MIC.String(), "2b11ff0d");
  EXPECT_EQ(ToHex(*p.MarshalBinary()), kUplink);

  // Copies are deep: changing one leaves the other.
  PHYPayload copy = p;
  // The two writes reach different depths: a byte in an element held by the MAC payload, then a
  // field of the MAC payload itself. A copy that cloned just the outer level would let the first
  // write show in `p`.
  Mac(copy)->FRMPayload[0].As<DataPayload>()->Bytes[0] = 0;
  Mac(copy)->FHDR.FCnt = 7;
  EXPECT_EQ(ToHex(*p.MarshalBinary()), kUplink);
}

// The peek reads what a full decode reads, or nothing where the frame is no data uplink.
TEST(PHYPayload, PeekUplinkAddress) {
  struct Row {
    const char* hex;
    const char* addr;  // empty: none
    std::uint32_t fcnt;
  };
  // The counter 0x1234 is 3412 on the wire. The third row has 11 bytes, while a header byte, 7
  // bytes of FHDR and 4 of MIC make 12. The last row is long enough and also travels uplink, so
  // its frame type is what must rule it out.
  const Row rows[] = {
      {"40f17dbe4900020001954378762b11ff0d", "49be7df1", 2},
      {"80 04030201 00 3412 2b11ff0d", "01020304", 0x1234},  // confirmed
      {"40 f17dbe49 00 0200 2b11ff", "", 0},                 // one byte short of a MIC
      {"60 f17dbe49 00 0200 2b11ff0d", "", 0},               // a downlink
      {"00 0807060504030201 3005 1c00 0ba3 0400 e12d 496cb88f", "", 0},  // a join request
  };
  for (const Row& r : rows) {
    const auto got = PeekUplinkAddress(FromHex(r.hex));
    // Rows without an address must give nothing at all, not a zero address. The others go through
    // UnmarshalBinary as well, so the two readers cannot drift apart on where address and counter
    // lie.
    ASSERT_EQ(got.has_value(), *r.addr != '\0') << r.hex;
    if (!got) continue;
    EXPECT_EQ(got->DevAddr.String(), r.addr) << r.hex;
    EXPECT_EQ(got->FCnt, r.fcnt) << r.hex;
    PHYPayload p;
    ASSERT_TRUE(p.UnmarshalBinary(FromHex(r.hex)).ok()) << r.hex;
    EXPECT_EQ(Mac(p)->FHDR.DevAddr, got->DevAddr) << r.hex;
    EXPECT_EQ(Mac(p)->FHDR.FCnt, got->FCnt) << r.hex;
  }
}

TEST(ClonePtr, AFrameReadAsConstHandsOutOnlyConstParts) {
  // A frame shared for reading must not be changed through it (a data race with its readers).
  using Held = ClonePtr<Payload>;
  // These checks run at compile time; declval supplies a const holder without building one. The
  // exact type is compared because a plain Payload* converts to the const pointer and would pass a
  // looser test.
  static_assert(std::is_same_v<decltype(std::declval<const Held&>().get()), const Payload*>);
  static_assert(std::is_same_v<decltype(std::declval<const Held&>().operator->()), const Payload*>);
  static_assert(std::is_same_v<decltype(*std::declval<const Held&>()), const Payload&>);
  static_assert(
      std::is_same_v<decltype(std::declval<const Held&>().As<DataPayload>()), const DataPayload*>);
  static_assert(
      std::is_same_v<decltype(std::declval<const Held&>().As<MACPayload>()), const MACPayload*>);
  // Owners that may change the frame still can.
  static_assert(std::is_same_v<decltype(std::declval<Held&>().get()), Payload*>);
  static_assert(std::is_same_v<decltype(std::declval<Held&>().As<DataPayload>()), DataPayload*>);
  using Cmd = decltype(MACCommand::Payload);
  // A MAC command holds its payload in a holder of its own, so constness has to carry through that
  // level too.
  static_assert(std::is_same_v<decltype(std::declval<const Cmd&>().As<LinkCheckAnsPayload>()),
                               const LinkCheckAnsPayload*>);

  PHYPayload p;
  ASSERT_TRUE(p.UnmarshalBinary(FromHex(kUplink)).ok());
  const PHYPayload& shared = p;
  // Both calls give the address of the same object, so reading through the const frame makes no
  // copy.
  EXPECT_EQ(shared.MACPayload.As<MACPayload>(), Mac(p));
}

// Blanks in `hex` are for the reader, but `again` is compared with ToHex output and must be lower
// case without blanks. It has an effect only beside an empty `error`, as the loop leaves a row
// once its decode fails.
struct DecodeCase {
  std::string_view name;
  std::string_view hex;
  std::string_view error;  // empty: decodes, and encodes back to `again` (hex or error; empty: hex)
  std::string_view again = "";
};

TEST(PHYPayload, DecodeTable) {
  // The minimum is one header byte and 4 of MIC. So `40 01020304` passes that check, leaves
  // nothing for the MAC payload and fails on the FHDR, while a join accept of that size decodes.
  // In the row with 020b, 02 is kept and 0b ends the list, so encoding writes a length of 1
  // instead of 2. The header 5c is 010 111 00 in bits and becomes 40 without the middle three.
  static constexpr DecodeCase cases[] = {
      {"4 bytes", "20010203", "lorawan: at least 5 bytes needed to decode PHYPayload"},
      {"5-byte join accept", "20 01020304", ""},
      {"5-byte data frame", "40 01020304", "lorawan: at least 7 bytes needed to decode FHDR"},
      {"join request of 17 bytes", "00 1111111111111111111111111111111111 01020304",
       "lorawan: 18 bytes of data are expected"},
      {"join request of 19 bytes", "00 11111111111111111111111111111111111111 01020304",
       "lorawan: 18 bytes of data are expected"},
      {"join request", "00 111111111111111111111111111111111111 01020304", ""},
      {"FOptsLen past the end", "40 f17dbe49 03 0200 0203 2b11ff0d",
       "lorawan: not enough bytes to decode FHDR"},
      {"header only: no port", "40 f17dbe49 00 0200 2b11ff0d", ""},
      {"port without payload", "40 f17dbe49 00 0200 01 2b11ff0d", ""},
      // Such a frame reads, but the encoder refuses port 0 beside options.
      {"options and port 0 without payload", "40 f17dbe49 01 0200 02 00 2b11ff0d", "",
       "lorawan: FPort must not be 0 when FOpts are set"},
      {"options and port 0 with payload", "40 f17dbe49 01 0200 02 00 aa 2b11ff0d",
       "lorawan: FPort must not be 0 when FOpts are set"},
      {"options cut inside a command", "60 f17dbe49 01 0200 03 2b11ff0d",
       "lorawan: not enough remaining bytes"},
      {"undecodable options end the list", "40 f17dbe49 02 0200 020b 01 aa 2b11ff0d", "",
       "40f17dbe490102000201aa2b11ff0d"},
      {"header bits 4-2 are dropped", "5c f17dbe49 00 0200 2b11ff0d", "",
       "40f17dbe490002002b11ff0d"},
      {"RFU downlink", "c0 f17dbe49 03 0200 020a14 2b11ff0d", ""},
      {"proprietary downlink", "e0 f17dbe49 00 0200 01 aabb 2b11ff0d", ""},
      {"major 1 kept", "41 f17dbe49 00 0200 2b11ff0d", ""},
  };
  for (const DecodeCase& c : cases) {
    PHYPayload p;
    ::testing::internal::CaptureStderr();
    // stderr is captured around the decode and thrown away, so whatever a row makes the decoder
    // print stays out of the test output.
    const Status s = p.UnmarshalBinary(FromHex(c.hex));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.name;
    if (!s.ok()) {
      // A failing row such as the join request of 17 bytes does carry MIC bytes, so a zero MIC
      // here shows that it is stored only once the payload has decoded.
      EXPECT_EQ(p.MIC, MIC()) << c.name << ": code not set on failure";
      continue;
    }
    auto again = p.MarshalBinary();
    // Without an `again`, the row's own hex is expected; passing it through FromHex and ToHex
    // takes out the blanks.
    EXPECT_EQ(again.ok() ? ToHex(*again) : again.error().message(),
              c.again.empty() ? ToHex(FromHex(c.hex)) : std::string(c.again))
        << c.name;
  }
}

TEST(PHYPayload, DecodedShapes) {
  // Nothing lies between the header byte and the MIC, yet the frame must hold an empty DataPayload
  // rather than no payload, because the encoder refuses a frame that has none.
  PHYPayload accept;
  ASSERT_TRUE(accept.UnmarshalBinary(FromHex("20 01020304")).ok());
  ASSERT_NE(accept.MACPayload.As<DataPayload>(), nullptr);
  EXPECT_TRUE(accept.MACPayload.As<DataPayload>()->Bytes.empty());
  EXPECT_EQ(accept.MIC.String(), "01020304");

  // A frame that ends after the FHDR has no port, and one with a single 00 more has port 0. FPort
  // is optional to keep the two apart: 0 is a real port, the one for MAC commands.
  PHYPayload no_port;
  ASSERT_TRUE(no_port.UnmarshalBinary(FromHex("40 f17dbe49 00 0200 2b11ff0d")).ok());
  EXPECT_FALSE(Mac(no_port)->FPort.has_value());
  PHYPayload port;
  ASSERT_TRUE(port.UnmarshalBinary(FromHex("40 f17dbe49 00 0200 00 2b11ff0d")).ok());
  EXPECT_EQ(Mac(port)->FPort, 0);
  EXPECT_TRUE(Mac(port)->FRMPayload.empty());

  // Frame types 6 and 7 count as downlink: 0x02 carries the two bytes of LinkCheckAns.
  PHYPayload rfu;
  // c0 has type 6 in its top three bits. Read as an uplink, 02 would be a LinkCheckReq of one
  // byte, and 0a would be taken for the next command.
  ASSERT_TRUE(rfu.UnmarshalBinary(FromHex("c0 f17dbe49 03 0200 020a14 2b11ff0d")).ok());
  ASSERT_EQ(Mac(rfu)->FHDR.FOpts.size(), 1u);
  const auto* check = Mac(rfu)->FHDR.FOpts[0].Payload.As<LinkCheckAnsPayload>();
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->Margin, 10);
  EXPECT_EQ(check->GwCnt, 20);
  // One byte of CID and two of payload.
  EXPECT_EQ(*Mac(rfu)->FHDR.FOptsLen(), 3);
}

// `fill` runs before the payload moves into the frame, so it can override the preset address as
// well. That address goes out reversed, as the da1b0126 in the expected bytes, and the 60 before
// it is frame type 3 shifted up by five bits.
PHYPayload DataFrame(std::function<void(MACPayload&)> fill) {
  PHYPayload p;
  p.MHDR.MType = MType::UnconfirmedDataDown;
  auto mac = std::make_unique<MACPayload>();
  mac->FHDR.DevAddr = DevAddr({0x26, 0x01, 0x1b, 0xda});
  fill(*mac);
  p.MACPayload = std::move(mac);
  return p;
}

// The same as a plain function, for tables: Frame<[](MACPayload& m) { ... }>.
template <auto Fill>
PHYPayload Frame() {
  // A lambda without captures can be a template argument, so each one yields a function of its own
  // whose address fits a constexpr table, which a std::function would not.
  return DataFrame(Fill);
}

// Returned as the base type, because the payload list of a frame takes data and MAC commands
// alike.
std::unique_ptr<Payload> Data(std::string_view hex) {
  return std::make_unique<DataPayload>(FromHex(hex));
}

// Takes one byte on the wire, 02, so a list of n of them is n bytes long; the rows at the limit of
// 15 count on that.
MACCommand LinkCheck() { return MACCommand(CID::LinkCheckReq); }

TEST(PHYPayload, EncodeTable) {
  // A frame owns heap memory and cannot sit in a constexpr table, so a row holds a function that
  // builds it when the loop gets there.
  static constexpr struct Case {
    const char* name;
    PHYPayload (*frame)();
    const char* result;  // hex, or the error text
  } cases[] = {
      {"counter keeps its low 16 bits", Frame<[](MACPayload& m) { m.FHDR.FCnt = 0x12345; }>,
       "60da1b0126004523"
       "00000000"},
      {"flags", Frame<[](MACPayload& m) {
         // The flags fill the upper half of FCtrl: ADR 80, ADRACKReq 40, ACK 20 and FPending 10
         // add up to f0. The lower half is the options length, here 0.
         m.FHDR.FCtrl.ADR = m.FHDR.FCtrl.ACK = true;
         m.FHDR.FCtrl.ADRACKReq = m.FHDR.FCtrl.FPending = true;
       }>,
       "60da1b0126f00000"
       "00000000"},
      {"options set FOptsLen", Frame<[](MACPayload& m) {
         // No length is set by hand: the encoder counts two one-byte commands, writes 2 into the
         // low half of FCtrl and puts 02 06 after the counter. Four bits hold at most 15, hence
         // the limit in the next rows.
         m.FHDR.FOpts = {LinkCheck(), MACCommand(CID::DevStatusReq)};
       }>,
       "60da1b01260200000206"
       "00000000"},
      {"15 option bytes", Frame<[](MACPayload& m) { m.FHDR.FOpts.assign(15, LinkCheck()); }>,
       "60da1b01260f0000"
       "020202020202020202020202020202"
       "00000000"},
      {"16 option bytes", Frame<[](MACPayload& m) { m.FHDR.FOpts.assign(16, LinkCheck()); }>,
       "lorawan: max number of FOpts bytes is 15"},
      {"invalid option", Frame<[](MACPayload& m) { m.FHDR.FOpts = {MACCommand(CID{})}; }>,
       "lorawan: invalid CID 0"},
      {"payload without port", Frame<[](MACPayload& m) { m.FRMPayload.emplace_back(Data("01")); }>,
       "lorawan: FPort must be set when FRMPayload is not empty"},
      {"options with port 0", Frame<[](MACPayload& m) {
         // Port 0 marks the payload as MAC commands, and a frame carries commands in one place
         // only. The pair is refused even though this payload is empty.
         m.FHDR.FOpts = {LinkCheck()};
         m.FPort = 0;
       }>,
       "lorawan: FPort must not be 0 when FOpts are set"},
      {"port and two data elements", Frame<[](MACPayload& m) {
         // Elements are written one after the other with nothing between them: 0102 and 03 follow
         // the port byte 01 as 010203.
         m.FPort = 1;
         m.FRMPayload.emplace_back(Data("0102"));
         m.FRMPayload.emplace_back(Data("03"));
       }>,
       "60da1b012600000001010203"
       "00000000"},
      {"MAC command with port 0", Frame<[](MACPayload& m) {
         // The command is added as an object, not as bytes; the encoder writes its CID, 06, after
         // the port byte 00.
         m.FPort = 0;
         m.FRMPayload.emplace_back(std::make_unique<MACCommand>(CID::DevStatusReq));
       }>,
       "60da1b01260000000006"
       "00000000"},
      {"MAC command with port 1", Frame<[](MACPayload& m) {
         m.FPort = 1;
         m.FRMPayload.emplace_back(std::make_unique<MACCommand>(CID::DevStatusReq));
       }>,
       "lorawan: a MAC command is only allowed when FPort=0"},
      {"no payload", [] { return PHYPayload(); }, "lorawan: MACPayload should not be nil"},
  };
  for (const Case& c : cases) {
    auto b = c.frame().MarshalBinary();
    EXPECT_EQ(b.ok() ? ToHex(*b) : b.error().message(), c.result) << c.name;
  }
}

// The gateway count is fixed at 20, the 14 in the wire text 020a14. So the margin alone decides
// whether a built option equals the decoded one: 10 is 0a and matches, 11 does not.
MACCommand LinkCheckAns(std::uint8_t margin) {
  auto p = std::make_unique<LinkCheckAnsPayload>();
  p->Margin = margin;
  p->GwCnt = 20;
  return MACCommand(CID::LinkCheckAns, std::move(p));
}

// Address and counter equal those in the wire texts of the rows, f17dbe49 and 0200, which leaves
// flags and options as the only possible differences.
FHDR Header(bool adr, bool ack, std::vector<MACCommand> opts) {
  FHDR h;
  h.DevAddr = DevAddr({0x49, 0xbe, 0x7d, 0xf1});
  h.FCtrl.ADR = adr;
  h.FCtrl.ACK = ack;
  h.FCnt = 2;
  h.FOpts = std::move(opts);
  return h;
}

TEST(FHDR, EqualityAndFOptsLenFollowTheOptionsHeld) {
  // FCtrl a3 is ADR 80, ACK 20 and a length of 3. The length read from the wire has no part in
  // equality: the last row says 2 there, yet equals a header built with a single one-byte command.
  static constexpr struct Case {
    const char* name;
    bool uplink;
    const char* wire;  // the decoded header
    FHDR (*built)();
    bool equal;
    std::uint8_t fopts_len;  // of both headers, after the built one was encoded
  } cases[] = {
      {"no options", false, "f17dbe49 80 0200", [] { return Header(true, false, {}); }, true, 0},
      {"one option", false, "f17dbe49 a3 0200 020a14",
       [] { return Header(true, true, {LinkCheckAns(10)}); }, true, 3},
      {"another flag", false, "f17dbe49 a3 0200 020a14",
       [] { return Header(true, false, {LinkCheckAns(10)}); }, false, 3},
      {"another option payload", false, "f17dbe49 a3 0200 020a14",
       [] { return Header(true, true, {LinkCheckAns(11)}); }, false, 3},
      {"missing option", false, "f17dbe49 a3 0200 020a14", [] { return Header(true, true, {}); },
       false, 0},
      // The undecodable second command ends the list: two bytes on the wire, one held.
      {"option list cut by an unknown command", true, "f17dbe49 02 0200 020b",
       [] { return Header(false, false, {MACCommand(CID::LinkCheckReq)}); }, true, 1},
  };
  for (const Case& c : cases) {
    const FHDR built = c.built();
    FHDR decoded;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(decoded.UnmarshalBinary(c.uplink, FromHex(c.wire)).ok()) << c.name;
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built.MarshalBinary().ok()) << c.name;
    EXPECT_EQ(decoded == built, c.equal) << c.name;
    // In the row `another option payload` the FCtrl values are equal though the headers are not.
    // Comparing ADR and ACK is enough, since the other two flags are clear in every row.
    EXPECT_EQ(decoded.FCtrl == built.FCtrl,
              decoded.FCtrl.ADR == built.FCtrl.ADR && decoded.FCtrl.ACK == built.FCtrl.ACK)
        << c.name << ": flags alone decide";
    EXPECT_EQ(*built.FOptsLen(), c.fopts_len) << c.name;
    // Unequal headers can differ in length: in `missing option` the decoded one holds 3 bytes of
    // options and the built one none.
    if (c.equal) {
      EXPECT_EQ(*decoded.FOptsLen(), c.fopts_len) << c.name;
    }
  }

  // The length follows the list as it changes, and fails as the encoding would.
  FHDR h = Header(false, false, {MACCommand(CID::LinkCheckReq)});
  // Decoding adds to the options the header already holds: 1 byte of LinkCheckReq and 3 of
  // LinkCheckAns make the 4 below. Whoever reuses a header has to reckon with that.
  ASSERT_TRUE(h.UnmarshalBinary(false, FromHex("f17dbe49 03 0200 020a14")).ok());
  EXPECT_EQ(*h.FOptsLen(), 4);
  h.FOpts.assign(16, MACCommand(CID::DevStatusReq));
  EXPECT_EQ(h.FOptsLen().error().message(), "lorawan: max number of FOpts bytes is 15");
}

// Three bits are kept of the type and two of the major. 0x24 & 3 is 0, which leaves 4 << 5 = 0x80;
// 0x0b & 7 is 3, which gives 0x60; all ones give 7 << 5 | 3 = 0xe3.
TEST(MHDR, FieldsAreMaskedToTheirWidths) {
  // A value from elsewhere must not spill into the other field or the reserved bits.
  EXPECT_EQ((MHDR{MType::ConfirmedDataUp, static_cast<Major>(0x24)}).Byte(), 0x80);
  EXPECT_EQ((MHDR{static_cast<MType>(0x0b), Major::LoRaWANR1}).Byte(), 0x60);
  EXPECT_EQ((MHDR{static_cast<MType>(0xff), static_cast<Major>(0xff)}).Byte(), 0xe3);
  MHDR h;
  // ff sets the reserved bits too, but the decoded header has no field for them and compares equal
  // to type 7 with major 3.
  ASSERT_TRUE(h.UnmarshalBinary(FromHex("ff")).ok());
  EXPECT_EQ(h, (MHDR{MType::Proprietary, static_cast<Major>(3)}));
  EXPECT_EQ(h.UnmarshalBinary({}).error().message(), "lorawan: 1 byte of data is expected");
}

TEST(MTypeAndMajor, Text) {
  static constexpr std::pair<int, const char*> types[] = {{0, "JoinRequest"},
                                                          {1, "JoinAccept"},
                                                          {2, "UnconfirmedDataUp"},
                                                          {3, "UnconfirmedDataDown"},
                                                          {4, "ConfirmedDataUp"},
                                                          {5, "ConfirmedDataDown"},
                                                          {6, "RFU"},
                                                          {7, "Proprietary"},
                                                          {8, "MType(8)"}};
  // 8 does not fit the three bits of the wire format, so it can only come from a cast; it
  // exercises the fallback that prints the number.
  for (const auto& [v, text] : types) EXPECT_EQ(MarshalText(static_cast<MType>(v)), text);
  EXPECT_EQ(String(Major::LoRaWANR1), "LoRaWANR1");
  EXPECT_EQ(String(static_cast<Major>(1)), "Major(1)");
  // Type 6 is even but counts as downlink, so a test of the lowest bit alone would get it wrong.
  for (int v = 0; v < 8; ++v) {
    EXPECT_EQ(IsUplink(static_cast<MType>(v)), v == 0 || v == 2 || v == 4) << v;
  }
}

TEST(PHYPayload, PortZeroDecoding) {
  // The frame is a downlink, so 02 reads as LinkCheckAns with two payload bytes. Decoding replaces
  // the one DataPayload by the commands found in it and needs its bytes in clear.
  PHYPayload p = DataFrame([](MACPayload& m) {
    m.FPort = 0;
    m.FRMPayload.emplace_back(Data("020a14"));
  });
  ASSERT_TRUE(p.DecodeFRMPayloadToMACCommands().ok());
  ASSERT_EQ(Mac(p)->FRMPayload.size(), 1u);
  const auto* cmd = Mac(p)->FRMPayload[0].As<MACCommand>();
  ASSERT_NE(cmd, nullptr);
  const auto* check = cmd->Payload.As<LinkCheckAnsPayload>();
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->Margin, 10);
  EXPECT_EQ(check->GwCnt, 20);
  // The JSON says LinkCheckReq although the payload is a LinkCheckAns: both share CID 02, and the
  // name follows from the CID without regard to direction.
  EXPECT_NE(p.MarshalJSON().find(
                R"("frmPayload":[{"cid":"LinkCheckReq","payload":{"margin":10,"gwCnt":20}}])"),
            std::string::npos)
      << p.MarshalJSON();

  // Once decoded, the list no longer holds one DataPayload.
  EXPECT_EQ(p.DecodeFRMPayloadToMACCommands().error().message(),
            "lorawan: expected *DataPayload, got *lorawan.MACCommand");
  // The earlier faults stay in place from here on, which fixes the order of the checks: port
  // first, then the number of elements, then the type of the element.
  Mac(p)->FRMPayload.emplace_back(std::make_unique<MACCommand>(CID::DevStatusReq));
  EXPECT_EQ(p.DecodeFRMPayloadToMACCommands().error().message(),
            "lorawan: exactly 1 Payload was expected in FRMPayload");
  Mac(p)->FPort = 1;
  EXPECT_EQ(p.DecodeFRMPayloadToMACCommands().error().message(),
            "lorawan: FPort must be 0 when calling decodeFRMPayloadToMACCommands");
  // An absent port is refused just like a port other than 0.
  Mac(p)->FPort.reset();
  EXPECT_EQ(p.DecodeFRMPayloadToMACCommands().error().message(),
            "lorawan: FPort must be 0 when calling decodeFRMPayloadToMACCommands");

  // A command cut short keeps what came before it; the clear bytes are gone.
  PHYPayload cut = DataFrame([](MACPayload& m) {
    m.FPort = 0;
    m.FRMPayload.emplace_back(Data("06 03"));
  });
  EXPECT_EQ(cut.DecodeFRMPayloadToMACCommands().error().message(),
            "lorawan: not enough remaining bytes");
  // 06 needs no further bytes and decodes, while 03 lacks its payload. The call fails but has
  // already changed the list, so it cannot be repeated on the same frame.
  ASSERT_EQ(Mac(cut)->FRMPayload.size(), 1u);
  EXPECT_EQ(Mac(cut)->FRMPayload[0].As<MACCommand>()->CID, CID::DevStatusReq);

  // With the very first command cut there is nothing to keep. The JSON then shows an empty list,
  // where a frame that never had a payload shows null.
  PHYPayload emptied = DataFrame([](MACPayload& m) {
    m.FPort = 0;
    m.FRMPayload.emplace_back(Data("03"));
  });
  EXPECT_FALSE(emptied.DecodeFRMPayloadToMACCommands().ok());
  EXPECT_NE(emptied.MarshalJSON().find(R"("frmPayload":[])"), std::string::npos);

  // A join request has neither port nor payload list, so the type of the MAC payload has to be
  // checked before both.
  PHYPayload join;
  join.MACPayload = std::make_unique<JoinRequestPayload>();
  EXPECT_EQ(join.DecodeFRMPayloadToMACCommands().error().message(),
            "lorawan: MACPayload must be of type *MACPayload");
}

TEST(PHYPayload, TextAndJSON) {
  PHYPayload p;
  ASSERT_TRUE(p.UnmarshalBinary(FromHex(kUplink)).ok());
  // 17 bytes are five groups of three and two left over, hence 24 characters of base64 with one
  // `=` at the end.
  const std::string text = *p.MarshalText();
  EXPECT_EQ(text, "QPF9vkkAAgABlUN4disR/w0=");
  PHYPayload back;
  ASSERT_TRUE(back.UnmarshalText(text).ok());
  EXPECT_EQ(ToHex(*back.MarshalBinary()), kUplink);
  // The padding is required: without it the text ends after 23 characters, the position reported.
  // QPF9 is valid base64 but holds just 3 bytes, so there the frame decoder is the one to refuse.
  EXPECT_EQ(back.UnmarshalText("QPF9vkkAAgABlUN4disR/w0").error().message(),
            "illegal base64 data at input byte 23");
  EXPECT_EQ(back.UnmarshalText("QPF9").error().message(),
            "lorawan: at least 5 bytes needed to decode PHYPayload");
  EXPECT_EQ(PHYPayload().MarshalText().error().message(), "lorawan: MACPayload should not be nil");

  // Payload bytes are written as base64, while address and MIC are hex.
  EXPECT_EQ(p.MarshalJSON(),
            R"({"mhdr":{"mType":"UnconfirmedDataUp","major":"LoRaWANR1"},)"
            R"("macPayload":{"fhdr":{"devAddr":"49be7df1","fCtrl":{"adr":false,"adrAckReq":false,)"
            R"("ack":false,"fPending":false},"fCnt":2,"fOpts":null},"fPort":1,)"
            R"("frmPayload":[{"bytes":"lUN4dg=="}]},"mic":"2b11ff0d"})");

  PHYPayload bare = DataFrame([](MACPayload& m) {
    m.FHDR.FCtrl.ADR = true;
    m.FHDR.FOpts = {MACCommand(CID::DevStatusReq)};
  });
  EXPECT_EQ(bare.MarshalJSON(),
            R"({"mhdr":{"mType":"UnconfirmedDataDown","major":"LoRaWANR1"},)"
            R"("macPayload":{"fhdr":{"devAddr":"26011bda","fCtrl":{"adr":true,"adrAckReq":false,)"
            R"("ack":false,"fPending":false},"fCnt":0,"fOpts":[{"cid":"DevStatusReq",)"
            R"("payload":null}]},"fPort":null,"frmPayload":null},"mic":"00000000"})");
  // JSON can be written for a frame without a payload, although MarshalText fails on it.
  EXPECT_EQ(PHYPayload().MarshalJSON(),
            R"({"mhdr":{"mType":"JoinRequest","major":"LoRaWANR1"},"macPayload":null,)"
            R"("mic":"00000000"})");
}

}  // namespace
}  // namespace crv::lorawan
