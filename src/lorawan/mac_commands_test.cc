/*
 * Checks payload types, single commands and command runs against literal hex and exact error
 * texts, which pins both the wire layout and the messages. The payload tables hold pointers to
 * functions that build a value only when a row runs. Single commands and runs depend on the
 * registry, which tells by direction and identifier how many payload bytes follow. Runs are
 * checked by re-encoding the decoded commands, and warnings by capturing standard error around the
 * decode. Several error rows break two limits at once, so the order of the encoders' checks is
 * tested too.
 */
#include "lorawan/mac_commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "testing/hex.h"

namespace crv::lorawan {
namespace {

using test::FromHex;
using test::ToHex;

using Payload = std::unique_ptr<MACCommandPayload>;

// The concrete type is needed only while fill sets its fields; the caller gets the base pointer,
// so the tests go through the virtual interface.
template <typename T, typename F>
Payload Make(F fill) {
  auto p = std::make_unique<T>();
  fill(*p);
  return p;
}
// The same as a plain function, for tables: Make<T, [](auto& p) { ... }>.
template <typename T, auto Fill>
Payload Make() {
  // Fill is a template argument, not a captured value, so each Make<T, Fill> is an ordinary
  // function whose address fits a constexpr table.
  return Make<T>(Fill);
}
// A default-built payload, for the decode tables where no field matters beforehand.
template <typename T>
Payload New() {
  return std::make_unique<T>();
}

// Requests and answers share a value, so text alone cannot tell the direction: 2 prints as
// LinkCheckReq for an answer as well. 0x80 is a valid proprietary identifier but has no name,
// hence the decimal fallback CID(128).
TEST(CID, Text) {
  static constexpr std::pair<int, const char*> cases[] = {
      {2, "LinkCheckReq"},  {3, "LinkADRReq"},    {4, "DutyCycleReq"},     {5, "RXParamSetupReq"},
      {6, "DevStatusReq"},  {7, "NewChannelReq"}, {8, "RXTimingSetupReq"}, {9, "TXParamSetupReq"},
      {10, "DLChannelReq"}, {0, "CID(0)"},        {11, "CID(11)"},         {0x80, "CID(128)"}};
  for (const auto& [cid, text] : cases) EXPECT_EQ(String(static_cast<CID>(cid)), text);
}

TEST(MACCommandPayloads, Encode) {
  static constexpr struct Case {
    const char* name;
    // A function pointer keeps the table constexpr; a heap-allocated payload could not be stored
    // in it.
    Payload (*payload)();
    const char* hex;
  } cases[] = {
      {"LinkADRReq",
       Make<LinkADRReqPayload,
            [](auto& p) {
              // DataRate takes the high nibble and TXPower the low one: 5 and 2 give 0x52.
              p.DataRate = 5;
              p.TXPower = 2;
              // The mask travels low byte first with channel 0 in bit 0, so channels 0 to 2 give
              // 07 00.
              p.ChMask[0] = p.ChMask[1] = p.ChMask[2] = true;
              p.Redundancy = {.ChMaskCntl = 0, .NbRep = 1};
            }>,
       "52070001"},
      {"LinkADRReq high channels and control",
       Make<LinkADRReqPayload,
            [](auto& p) {
              // Channels 8 and 15 are bits 0 and 7 of the second mask byte, giving 00 81.
              // ChMaskCntl sits above the NbRep nibble, so 7 and 15 give 0x7f.
              p.ChMask[8] = p.ChMask[15] = true;
              p.Redundancy = {.ChMaskCntl = 7, .NbRep = 15};
            }>,
       "0000817f"},
      {"RXParamSetupReq", Make<RX2SetupReqPayload, [](auto& p) { p.Frequency = 869525000; }>,
       "00d2ad84"},
      {"RXParamSetupReq settings",
       Make<RX2SetupReqPayload,
            [](auto& p) {
              // Frequencies travel in units of 100 Hz as three bytes, low byte first, after the
              // settings byte: 100 Hz becomes 01 00 00. In the row above, 869525000 / 100 =
              // 8695250 = 0x84add2, sent as d2 ad 84.
              p.Frequency = 100;
              // RX1DROffset starts at bit 4 and RX2DataRate fills the low nibble: 7 and 15 give
              // 0x7f.
              p.DLSettings = {.RX2DataRate = 15, .RX1DROffset = 7};
            }>,
       "7f010000"},
      {"DevStatusAns margin -1",
       Make<DevStatusAnsPayload,
            [](auto& p) {
              p.Battery = 255;
              // A negative margin travels as a 6-bit two's complement number: -1 becomes 64 - 1 =
              // 0x3f and -32 becomes 0x20.
              p.Margin = -1;
            }>,
       "ff3f"},
      {"DevStatusAns margin -32 and 31", Make<DevStatusAnsPayload, [](auto& p) { p.Margin = -32; }>,
       "0020"},
      {"TXParamSetupReq",
       Make<TXParamSetupReqPayload,
            [](auto& p) {
              // 8 dBm is index 0 of kMaxEIRPTable, so only the dwell bits show: downlink in bit 5
              // and uplink in bit 4 give 0x30.
              p.MaxEIRP = 8;
              p.DownlinkDwelltime = p.UplinkDwellTime = DwellTime::Limit400ms;
            }>,
       "30"},
      {"TXParamSetupReq 36 dBm",
       Make<TXParamSetupReqPayload,
            [](auto& p) {
              // 36 dBm is the last table entry, index 15; with the uplink bit that gives 0x10 +
              // 0x0f = 0x1f.
              p.MaxEIRP = 36;
              p.UplinkDwellTime = DwellTime::Limit400ms;
            }>,
       "1f"},
      {"DutyCycleReq 255", Make<DutyCycleReqPayload, [](auto& p) { p.MaxDCycle = 255; }>, "ff"},
      {"LinkCheckAns",
       Make<LinkCheckAnsPayload,
            [](auto& p) {
              p.Margin = 10;
              p.GwCnt = 20;
            }>,
       "0a14"},
      {"NewChannelReq",
       Make<NewChannelReqPayload,
            [](auto& p) {
              p.ChIndex = 3;
              // 867100000 / 100 = 8671000 = 0x844f18, sent as 18 4f 84 between the channel index
              // and the data rates.
              p.Freq = 867100000;
              // MaxDR is the high nibble and MinDR the low one, so 5 and 0 give 0x50.
              p.MaxDR = 5;
              p.MinDR = 0;
            }>,
       "03184f8450"},
      {"DLChannelReq",
       Make<DLChannelReqPayload,
            [](auto& p) {
              p.ChIndex = 1;
              // The highest frequency that fits 24 bits: 1677721500 / 100 = 16777215 = 0xffffff.
              p.Freq = 1677721500;
            }>,
       "01ffffff"},
      {"RXTimingSetupReq", Make<RXTimingSetupReqPayload, [](auto& p) { p.Delay = 15; }>, "0f"},
      {"LinkADRAns", Make<LinkADRAnsPayload, [](auto& p) { p.ChannelMaskACK = p.PowerACK = true; }>,
       "05"},
      {"RXParamSetupAns", Make<RX2SetupAnsPayload, [](auto& p) { p.RX2DataRateACK = true; }>, "02"},
      {"NewChannelAns", Make<NewChannelAnsPayload, [](auto& p) { p.DataRateRangeOK = true; }>,
       "02"},
      {"DLChannelAns", Make<DLChannelAnsPayload, [](auto& p) { p.UplinkFrequencyExists = true; }>,
       "02"},
  };
  for (const Case& c : cases) {
    const Payload payload = c.payload();
    auto b = payload->MarshalBinary();
    // Stops before *b is read, since a failed result holds no bytes to compare.
    ASSERT_TRUE(b.ok()) << c.name << ": " << b.error().message();
    EXPECT_EQ(ToHex(*b), c.hex) << c.name;
    // Decoding a fresh payload of the same type gives the value back.
    auto copy = payload->Clone();
    ASSERT_TRUE(copy->UnmarshalBinary(*b).ok()) << c.name;
    EXPECT_EQ(ToHex(*copy->MarshalBinary()), c.hex) << c.name;
  }
}

TEST(MACCommandPayloads, EncodeErrors) {
  static constexpr struct Case {
    Payload (*payload)();
    const char* error;
  } cases[] = {
      {Make<LinkADRReqPayload,
            [](auto& p) {
              // Both fields are out of range, and the DataRate message shows that it is checked
              // first.
              p.DataRate = 16;
              p.TXPower = 16;
            }>,
       "lorawan: the max value of DataRate is 15"},
      {Make<LinkADRReqPayload, [](auto& p) { p.TXPower = 16; }>,
       "lorawan: the max value of TXPower is 15"},
      {Make<LinkADRReqPayload,
            [](auto& p) {
              // NbRep is reported although ChMaskCntl is also too large, so the check order is not
              // the order of the fields.
              p.Redundancy = {8, 16};
            }>,
       "lorawan: max value of NbRep is 15"},
      {Make<LinkADRReqPayload, [](auto& p) { p.Redundancy.ChMaskCntl = 8; }>,
       "lorawan: max value of ChMaskCntl is 7"},
      {Make<DutyCycleReqPayload, [](auto& p) { p.MaxDCycle = 16; }>,
       "lorawan: only a MaxDCycle value of 0 - 15 and 255 is allowed"},
      {Make<RX2SetupReqPayload, [](auto& p) { p.Frequency = 1677721650; }>,
       "lorawan: max value of Frequency is 2^24-1"},
      {Make<RX2SetupReqPayload, [](auto& p) { p.Frequency = 869525050; }>,
       "lorawan: Frequency must be a multiple of 100"},
      {Make<RX2SetupReqPayload, [](auto& p) { p.DLSettings.RX2DataRate = 16; }>,
       "lorawan: max value of RX2DataRate is 15"},
      {Make<RX2SetupReqPayload, [](auto& p) { p.DLSettings.RX1DROffset = 8; }>,
       "lorawan: max value of RX1DROffset is 7"},
      {Make<DevStatusAnsPayload, [](auto& p) { p.Margin = -33; }>,
       "lorawan: min value of Margin is -32"},
      {Make<DevStatusAnsPayload, [](auto& p) { p.Margin = 32; }>,
       "lorawan: max value of Margin is 31"},
      {Make<NewChannelReqPayload,
            [](auto& p) {
              // 1677721650 is above the limit of 1677721500 and is no multiple of 100 either. The
              // expected text shows that the range check comes before the multiple check, and that
              // Freq is checked before MaxDR.
              p.Freq = 1677721650;
              p.MaxDR = 16;
            }>,
       "lorawan: max value of Freq is 2^24 - 1"},
      {Make<NewChannelReqPayload, [](auto& p) { p.Freq = 50; }>,
       "lorawan: Freq must be a multiple of 100"},
      {Make<NewChannelReqPayload,
            [](auto& p) {
              // With both data rates at 16, MaxDR is the one reported.
              p.MaxDR = 16;
              p.MinDR = 16;
            }>,
       "lorawan: max value of MaxDR is 15"},
      {Make<NewChannelReqPayload, [](auto& p) { p.MinDR = 16; }>,
       "lorawan: max value of MinDR is 15"},
      {Make<RXTimingSetupReqPayload, [](auto& p) { p.Delay = 16; }>,
       "lorawan: the max value of Delay is 15"},
      {Make<TXParamSetupReqPayload, [](auto& p) { p.MaxEIRP = 15; }>,
       "lorawan: invalid MaxEIRP value"},
      {Make<DLChannelReqPayload, [](auto& p) { p.Freq = 1677721700; }>,
       "lorawan: max value of Freq is 2^24 - 1"},
      {Make<DLChannelReqPayload, [](auto& p) { p.Freq = 868100001; }>,
       "lorawan: Freq must be a multiple of 100"},
  };
  for (const Case& c : cases) {
    // The byte already in out lets the size check catch both a partial append and an encoder that
    // clears the caller's buffer.
    std::vector<std::uint8_t> out = {0xaa};
    EXPECT_EQ(c.payload()->AppendBinary(out).error().message(), c.error);
    EXPECT_EQ(out.size(), 1u) << c.error << ": no bytes on failure";
  }
}

TEST(MACCommandPayloads, DecodeLengthsAndLaxReads) {
  static constexpr struct Case {
    Payload (*payload)();
    std::size_t size;
  } cases[] = {
      {New<LinkCheckAnsPayload>, 2},    {New<LinkADRReqPayload>, 4},
      {New<LinkADRAnsPayload>, 1},      {New<DutyCycleReqPayload>, 1},
      {New<RX2SetupReqPayload>, 4},     {New<RX2SetupAnsPayload>, 1},
      {New<DevStatusAnsPayload>, 2},    {New<NewChannelReqPayload>, 5},
      {New<NewChannelAnsPayload>, 1},   {New<RXTimingSetupReqPayload>, 1},
      {New<TXParamSetupReqPayload>, 1}, {New<DLChannelReqPayload>, 4},
      {New<DLChannelAnsPayload>, 1},
  };
  for (const Case& c : cases) {
    const Payload payload = c.payload();
    // The wording differs for a single byte, so the expected text is built from the size.
    const std::string want =
        c.size == 1 ? "lorawan: 1 byte of data is expected"
                    : "lorawan: " + std::to_string(c.size) + " bytes of data are expected";
    // Lengths must match exactly: one byte too few and one too many fail alike. For one-byte
    // payloads the short case is empty input.
    for (std::size_t n : {c.size - 1, c.size + 1}) {
      EXPECT_EQ(payload->UnmarshalBinary(std::vector<std::uint8_t>(n)).error().message(), want);
    }
    // All bits set decodes in each type, so decoding does not apply the encoders' limits.
    EXPECT_TRUE(payload->UnmarshalBinary(std::vector<std::uint8_t>(c.size, 0xff)).ok());
  }

  // Margins: below 32 as they are, everything else minus 64 without masking.
  static constexpr std::pair<int, int> margins[] = {{0x00, 0},  {0x1f, 31}, {0x20, -32},
                                                    {0x3f, -1}, {0x40, 0},  {0x7f, 63}};
  // Examples: 0x20 is 32 - 64 = -32, while 0x7f is 127 - 64 = 63, a margin that encoding would
  // refuse as above 31.
  for (const auto& [byte, margin] : margins) {
    DevStatusAnsPayload p;
    ASSERT_TRUE(
        p.UnmarshalBinary(std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(byte)}).ok());
    EXPECT_EQ(p.Margin, margin) << byte;
  }

  // Flags that decoding only sets: a clear bit keeps what the value held.
  LinkADRAnsPayload ans;
  // Bit 2 is clear in 0x01, so PowerACK can be true afterwards only because it was set here.
  // Decode into a fresh value when only the received flags should count.
  ans.PowerACK = true;
  ASSERT_TRUE(ans.UnmarshalBinary(FromHex("01")).ok());
  EXPECT_TRUE(ans.ChannelMaskACK && ans.PowerACK && !ans.DataRateACK);
  ChMask mask;
  // Channel 9 is bit 1 of the second byte, which is 00 below, so its flag survives from here.
  mask[9] = true;
  ASSERT_TRUE(mask.UnmarshalBinary(FromHex("0100")).ok());
  EXPECT_TRUE(mask[0] && mask[9]);
  TXParamSetupReqPayload tx;
  tx.DownlinkDwelltime = DwellTime::Limit400ms;
  // 0xcf has bits 5 and 4 clear, so the preset downlink limit stays and the uplink default is
  // unchanged. The low nibble, 15, selects 36 dBm.
  ASSERT_TRUE(tx.UnmarshalBinary(FromHex("cf")).ok());  // bits 7-6 ignored
  EXPECT_EQ(tx.DownlinkDwelltime, DwellTime::Limit400ms);
  EXPECT_EQ(tx.UplinkDwellTime, DwellTime::NoLimit);
  EXPECT_EQ(tx.MaxEIRP, 36);

  // Answers with flags set each flag to its bit.
  DLChannelAnsPayload dl;
  // Unlike the types above, this one overwrites both flags: bit 0 is clear in 0x02, so the preset
  // value is lost.
  dl.ChannelFrequencyOK = true;
  ASSERT_TRUE(dl.UnmarshalBinary(FromHex("02")).ok());
  EXPECT_TRUE(dl.UplinkFrequencyExists);
  EXPECT_FALSE(dl.ChannelFrequencyOK);
}

TEST(MACCommand, EncodeAndDecodeOne) {
  // The error prints the identifier in hex, b for 0x0b, whereas String would print CID(11).
  EXPECT_EQ(MACCommand(static_cast<CID>(0x0b)).MarshalBinary().error().message(),
            "lorawan: invalid CID b");
  EXPECT_EQ(MACCommand(static_cast<CID>(0)).MarshalBinary().error().message(),
            "lorawan: invalid CID 0");
  // A proprietary identifier encodes without a payload, as its single byte.
  EXPECT_EQ(ToHex(*MACCommand(static_cast<CID>(0x80)).MarshalBinary()), "80");
  EXPECT_EQ(ToHex(*MACCommand(CID::LinkCheckAns, Make<LinkCheckAnsPayload>([](auto& p) {
                                p.Margin = 1;
                                p.GwCnt = 2;
                              }))
                       .MarshalBinary()),
            "020102");
  // The payload's own error comes through the command unchanged.
  EXPECT_EQ(
      MACCommand(CID::DutyCycleReq, Make<DutyCycleReqPayload>([](auto& p) { p.MaxDCycle = 16; }))
          .MarshalBinary()
          .error()
          .message(),
      "lorawan: only a MaxDCycle value of 0 - 15 and 255 is allowed");

  MACCommand cmd;
  EXPECT_EQ(cmd.UnmarshalBinary(true, {}).error().message(),
            "lorawan: at least 1 byte of data is expected");
  EXPECT_EQ(cmd.UnmarshalBinary(true, FromHex("0b")).error().message(), "lorawan: invalid CID b");
  // One byte: no payload, even where the registry knows one.
  ASSERT_TRUE(cmd.UnmarshalBinary(false, FromHex("02")).ok());
  EXPECT_FALSE(cmd.Payload);
  // A second byte makes the registry lookup necessary, and identifier 2 has no entry for uplinks:
  // the request is empty, only the downlink answer has a payload.
  EXPECT_EQ(cmd.UnmarshalBinary(true, FromHex("0201")).error().message(),
            "lorawan: payload unknown for uplink=true and CID=LinkCheckReq");
  // Comparing with an empty message tests for success and prints the error text if decoding fails.
  EXPECT_EQ(cmd.UnmarshalBinary(false, FromHex("020102")).error().message(), "");
  ASSERT_NE(cmd.Payload.As<LinkCheckAnsPayload>(), nullptr);
  EXPECT_EQ(cmd.Payload.As<LinkCheckAnsPayload>()->GwCnt, 2);

  // Copies are deep.
  MACCommand copy = cmd;
  // Changing the copy must not reach cmd, which would happen if both shared one payload object.
  copy.Payload.As<LinkCheckAnsPayload>()->GwCnt = 9;
  EXPECT_EQ(cmd.Payload.As<LinkCheckAnsPayload>()->GwCnt, 2);
}

TEST(MACCommandRegistry, SizesPerDirection) {
  const std::vector<std::tuple<int, std::size_t, std::size_t>> table = {
      // CID, downlink size, uplink size (0: no entry)
      {2, 2, 0}, {3, 4, 1},  {4, 1, 0}, {5, 4, 1},  {6, 0, 2},    {7, 5, 1},   {8, 1, 0},
      {9, 1, 0}, {10, 4, 1}, {0, 0, 0}, {11, 0, 0}, {0x80, 0, 0}, {0xff, 0, 0}};
  for (const auto& [cid, down, up] : table) {
    for (const bool uplink : {false, true}) {
      const std::size_t want = uplink ? up : down;
      EXPECT_EQ(MACPayloadSize(uplink, static_cast<CID>(cid)), want) << cid << " " << uplink;
      auto r = GetMACPayloadAndSize(uplink, static_cast<CID>(cid));
      // Size 0 doubles as the mark for no entry, so a lookup must succeed exactly when the size is
      // above zero.
      EXPECT_EQ(r.ok(), want > 0) << cid;
      if (r.ok()) {
        EXPECT_EQ(r->size, want);
        // The fresh payload reads exactly that many bytes.
        EXPECT_TRUE(r->payload->UnmarshalBinary(std::vector<std::uint8_t>(want)).ok()) << cid;
      }
    }
  }
  EXPECT_EQ(GetMACPayloadAndSize(false, CID::DevStatusReq).error().message(),
            "lorawan: payload unknown for uplink=false and CID=DevStatusReq");
}

struct RunCase {
  std::string name;
  bool uplink;
  std::string hex;
  // Comparing re-encoded bytes checks the identifier, the payload and where each command was
  // split.
  std::vector<std::string> commands;  // each command re-encoded
  std::string error;
  bool warning = false;
};

TEST(DecodeMACCommands, Runs) {
  // Registry sizes split the run. In the uplink 0307 06ff20, identifier 3 takes one byte and 6
  // takes two; in the downlink 0350ff, identifier 3 needs four but two remain, so the run fails.
  // Identifiers without an entry take no bytes: 80 02 is two commands in an uplink, while in a
  // downlink 02 still needs two bytes. In 02 0b05 the byte after the invalid 0b is not read as a
  // command.
  const std::vector<RunCase> cases = {
      {"answers in an uplink", true, "0307 06ff20", {"0307", "06ff20"}, "", false},
      {"downlink request and answer", false, "06 020a14", {"06", "020a14"}, "", false},
      {"invalid identifier ends the run", true, "02 0b05", {"02"}, "", true},
      {"cut short", false, "0350ff", {}, "lorawan: not enough remaining bytes", false},
      {"cut short after a command",
       false,
       "06 0350",
       {"06"},
       "lorawan: not enough remaining bytes",
       false},
      {"uplink without payload, then with", true, "09 0a03", {"09", "0a03"}, "", false},
      {"proprietary uplink", true, "80 02", {"80", "02"}, "", false},
      {"proprietary downlink",
       false,
       "80 02",
       {"80"},
       "lorawan: not enough remaining bytes",
       false},
      {"empty", true, "", {}, "", false},
  };
  for (const RunCase& c : cases) {
    std::vector<MACCommand> out;
    ::testing::internal::CaptureStderr();
    // Must run between the start and the end of the capture, or the warning would reach the real
    // standard error and err would be empty.
    const Status s = DecodeMACCommands(c.uplink, FromHex(c.hex), out);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.name;
    std::vector<std::string> got;
    // Commands decoded before an error are kept in out, so they are compared for failing runs as
    // well.
    for (const auto& cmd : out) got.push_back(ToHex(*cmd.MarshalBinary()));
    EXPECT_EQ(got, c.commands) << c.name;
    EXPECT_EQ(!err.empty(), c.warning) << c.name << ": " << err;
  }
}

TEST(DecodeMACCommands, DecodedPayloadsAndWarningLine) {
  std::vector<MACCommand> out;
  ASSERT_TRUE(DecodeMACCommands(true, FromHex("0307 06ff20"), out).ok());
  // A wrong count stops the test here, before the elements are indexed.
  ASSERT_EQ(out.size(), 2u);
  const auto* ans = out[0].Payload.As<LinkADRAnsPayload>();
  ASSERT_NE(ans, nullptr);
  EXPECT_TRUE(ans->ChannelMaskACK && ans->DataRateACK && ans->PowerACK);
  const auto* status = out[1].Payload.As<DevStatusAnsPayload>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Battery, 255);
  EXPECT_EQ(status->Margin, -32);

  // Decoding appends, so without this at(1) would still be the second command of the previous run.
  out.clear();
  ASSERT_TRUE(DecodeMACCommands(true, FromHex("090a03"), out).ok());
  const auto* dl = out.at(1).Payload.As<DLChannelAnsPayload>();
  ASSERT_NE(dl, nullptr);
  EXPECT_TRUE(dl->ChannelFrequencyOK && dl->UplinkFrequencyExists);

  ::testing::internal::CaptureStderr();
  out.clear();
  ASSERT_TRUE(DecodeMACCommands(true, FromHex("020b05"), out).ok());
  const std::string line = ::testing::internal::GetCapturedStderr();
  // "2006/01/02 15:04:05 " in local time, then the warning.
  const std::string stamp = "dddd/dd/dd dd:dd:dd ";
  // Guards the indexing of line in the loop below.
  ASSERT_GT(line.size(), stamp.size()) << line;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (stamp[i] == 'd') {
      // The cast matters because isdigit is undefined for negative char values.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    } else {
      EXPECT_EQ(line[i], stamp[i]) << line;
    }
  }
  EXPECT_EQ(line.substr(stamp.size()),
            "warning: unmarshal mac-command error (skipping remaining mac-command bytes): "
            "lorawan: invalid CID b\n");
}

TEST(MACCommand, JSON) {
  std::vector<MACCommand> out;
  // A downlink run that covers a command without payload, nested objects and enums. The final 30
  // has both dwell bits set and index 0, which gives dwell times of 1 and 8 dBm.
  ASSERT_TRUE(DecodeMACCommands(false, FromHex("06 0352070001 05 00d2ad84 09 30"), out).ok());
  std::string json;
  for (const auto& c : out) {
    // AppendJSON adds to the string, so one buffer collects all commands, with the newline
    // separating them. A missing payload is written as null, and dwell times as numbers.
    c.AppendJSON(json);
    json += '\n';
  }
  EXPECT_EQ(json,
            R"({"cid":"DevStatusReq","payload":null})"
            "\n"
            R"({"cid":"LinkADRReq","payload":{"dataRate":5,"txPower":2,"chMask":[true,true,true,)"
            R"(false,false,false,false,false,false,false,false,false,false,false,false,false],)"
            R"("redundancy":{"chMaskCntl":0,"nbRep":1}}})"
            "\n"
            R"({"cid":"RXParamSetupReq","payload":{"frequency":869525000,)"
            R"("dlSettings":{"rx2DataRate":0,"rx1DROffset":0}}})"
            "\n"
            R"({"cid":"TXParamSetupReq","payload":{"downlinkDwellTime":1,"uplinkDwellTime":1,)"
            R"("maxEIRP":8}})"
            "\n");
}

}  // namespace
}  // namespace crv::lorawan
