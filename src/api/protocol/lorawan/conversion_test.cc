/*
 * Checks the conversion by filling one side, converting it, and comparing with the other side or
 * with what the codec computes itself. Frames start either from codec objects, as in UplinkFrame,
 * or from messages filled by DataMessage and JoinAccept, and Decode leads from frame bytes back to
 * a message. The codec is the reference for MIC and encryption, so a test builds the same frame
 * twice and compares both paths instead of holding precomputed bytes. Failure cases compare the
 * error text and the message afterwards. The tests share nothing mutable, just two constant keys
 * and the builders, so their order does not matter.
 */
#include "api/protocol/lorawan/conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/protocol/lorawan/validation.h"

namespace crv::api::protocol::lorawan {
namespace {

using Bytes = std::vector<std::uint8_t>;

const codec::AES128Key kKey(std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                         14, 15, 16});
// The bytes of kKey in reverse, for the case where a MIC check has to fail.
const codec::AES128Key kOtherKey(std::array<std::uint8_t, 16>{16, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                                              6, 5, 4, 3, 2, 1});

// An unconfirmed uplink as a device sends it: two MAC commands in FOpts, port 10, 5 bytes.
Bytes UplinkFrame() {
  codec::PHYPayload p;
  p.MHDR.MType = codec::MType::UnconfirmedDataUp;
  auto mac = std::make_unique<codec::MACPayload>();
  mac->FHDR.DevAddr = codec::DevAddr(std::array<std::uint8_t, 4>{0x26, 0x01, 0x1B, 0x2C});
  mac->FHDR.FCtrl.ADR = true;
  mac->FHDR.FCtrl.ACK = true;
  mac->FHDR.FCnt = 0x1234;
  // This command has no payload and takes one byte, 02. With the two bytes of the next command, 03
  // 07, FOpts is 3 bytes long.
  mac->FHDR.FOpts.emplace_back(codec::CID::LinkCheckReq);
  auto ans = std::make_unique<codec::LinkADRAnsPayload>();
  // The three flags are the low three bits of the answer's one byte: 1 + 2 + 4 = 0x07, which
  // UplinkRoundTrip expects as the command's payload.
  ans->PowerACK = ans->DataRateACK = ans->ChannelMaskACK = true;
  mac->FHDR.FOpts.emplace_back(codec::CID::LinkADRAns, std::move(ans));
  // A port other than 0 makes FRMPayload application data; on port 0 the codec would read it as
  // MAC commands.
  mac->FPort = 10;
  mac->FRMPayload.emplace_back(std::make_unique<codec::DataPayload>(Bytes{1, 2, 3, 4, 5}));
  p.MACPayload = std::move(mac);
  // Signing has to come after the last field is set, because the MIC covers header and payload.
  // EXPECT is used here since ASSERT needs a function that returns void.
  EXPECT_TRUE(p.SetMIC(kKey).ok());
  auto b = p.MarshalBinary();
  EXPECT_TRUE(b.ok());
  return *b;
}

// Passes an rvalue, so the round trips that use this helper exercise the moving overload.
Message Decode(const Bytes& frame) {
  codec::PHYPayload p;
  EXPECT_TRUE(p.UnmarshalBinary(frame).ok());
  return MessageFromPHYPayload(std::move(p));
}

// The port is a plain int so that tests can pass values outside 0 to 255. EncryptionLikeTheCodec
// and EncryptionOnPortZero repeat the address 01020304 and counter 7 when they call the cipher
// directly, so a change here must be made there too.
Message DataMessage(int fport, Bytes frm) {
  Message m;
  MACPayload& mac = InitUplink(m);
  mac.FHDR.DevAddr.bytes = {1, 2, 3, 4};
  mac.FHDR.FCnt = 7;
  mac.FPort = fport;
  mac.FRMPayload = std::move(frm);
  return m;
}

TEST(Conversion, UplinkRoundTrip) {
  const Bytes frame = UplinkFrame();
  Message m = Decode(frame);
  EXPECT_EQ(m.MHDR.MType, MType::UNCONFIRMED_UP);
  // The MIC is the last four bytes of the frame, kept in frame order.
  EXPECT_EQ(m.MIC, Bytes(frame.end() - 4, frame.end()));
  const MACPayload* mac = m.GetMACPayload();
  ASSERT_NE(mac, nullptr);
  // The frame carries the address least significant byte first, while the text form starts with
  // the most significant byte.
  EXPECT_EQ(mac->FHDR.DevAddr.String(), "26011B2C");
  EXPECT_TRUE(mac->FHDR.FCtrl.ADR);
  EXPECT_TRUE(mac->FHDR.FCtrl.Ack);
  EXPECT_FALSE(mac->FHDR.FCtrl.ADRAckReq);
  EXPECT_EQ(mac->FHDR.FCnt, 0x1234u);
  ASSERT_EQ(mac->FHDR.FOpts.size(), 2u);
  EXPECT_EQ(mac->FHDR.FOpts[0].CID, 2u);
  EXPECT_TRUE(mac->FHDR.FOpts[0].Payload.empty());
  EXPECT_EQ(mac->FHDR.FOpts[1].CID, 3u);
  EXPECT_EQ(mac->FHDR.FOpts[1].Payload, Bytes{0x07});
  EXPECT_EQ(mac->FPort, 10);
  EXPECT_EQ(mac->FRMPayload, (Bytes{1, 2, 3, 4, 5}));

  EXPECT_EQ(PHYPayloadBytes(m), frame);
  // The copying form gives the same message.
  codec::PHYPayload p;
  ASSERT_TRUE(p.UnmarshalBinary(frame).ok());
  EXPECT_EQ(MessageFromPHYPayload(p), m);
}

TEST(Conversion, JoinRequestRoundTrip) {
  Message m;
  m.MHDR.MType = MType::JOIN_REQUEST;
  JoinRequestPayload jr;
  jr.AppEUI.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  jr.DevEUI.bytes = {8, 7, 6, 5, 4, 3, 2, 1};
  jr.DevNonce.bytes = {0xAB, 0xCD};
  m.Payload = Message_JoinRequestPayload{runtime::Ptr<JoinRequestPayload>(jr)};
  // The MIC must be stored before encoding: the decoded message carries the frame's four MIC
  // bytes, and the comparison below includes them.
  ASSERT_TRUE(SetMIC(m, kKey).ok());
  Bytes frame = PHYPayloadBytes(m);
  // 1 header byte, 8 + 8 for the two EUIs, 2 for the nonce and 4 for the MIC make 23.
  ASSERT_EQ(frame.size(), 23u);
  EXPECT_EQ(Decode(frame), m);

  // A codec join request without its payload gives zero identities.
  codec::PHYPayload empty;
  // The payload case follows the frame type, which is join request in a default codec frame, and
  // not the payload, which is null here.
  Message from_empty = MessageFromPHYPayload(empty);
  ASSERT_NE(from_empty.GetJoinRequestPayload(), nullptr);
  EXPECT_EQ(*from_empty.GetJoinRequestPayload(), JoinRequestPayload{});
}

TEST(Conversion, MIC) {
  Message m = DataMessage(1, {});
  // A short MIC is filled up with zeros at the end, and a long one loses what follows its fourth
  // byte. The way back gives four bytes, so an empty MIC returns as four zeros and not as empty.
  m.MIC = {0xAB, 0xCD};
  EXPECT_EQ(PHYPayload(m).MIC.bytes, (std::array<std::uint8_t, 4>{0xAB, 0xCD, 0, 0}));
  m.MIC = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(PHYPayload(m).MIC.bytes, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  m.MIC.clear();
  codec::PHYPayload p = PHYPayload(m);
  EXPECT_EQ(p.MIC.bytes, (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(MessageFromPHYPayload(p).MIC, (Bytes{0, 0, 0, 0}));
}

TEST(Conversion, FPortAndFRMPayload) {
  struct Case {
    int fport;
    Bytes frm;
    std::optional<std::uint8_t> want_port;
    std::size_t want_elements;
  };
  // The port is left out when it is not positive and there is no payload: {0, {}} and {-1, {}}
  // give no port, but {0, {9}} gives port 0. A negative port with a payload also becomes 0. A
  // larger port keeps its low 8 bits, so 300 gives 300 - 256 = 44, and it is sent even without a
  // payload.
  const Case cases[] = {
      {0, {}, std::nullopt, 0},  {0, {9}, 0, 1},    {300, {}, 44, 0}, {-1, {9}, 0, 1},
      {-1, {}, std::nullopt, 0}, {1, {9, 9}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fport);
    codec::PHYPayload p = PHYPayload(DataMessage(c.fport, c.frm));
    auto* mac = p.MACPayload.As<codec::MACPayload>();
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac->FPort, c.want_port);
    // A fatal check, because the element at index 0 is read below.
    ASSERT_EQ(mac->FRMPayload.size(), c.want_elements);
    if (c.want_elements == 1) {
      auto* data = mac->FRMPayload[0].As<codec::DataPayload>();
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data->Bytes, c.frm);
    }
  }
}

TEST(Conversion, LostOnTheWayToTheCodec) {
  // The frame carries 16 counter bits, 8-bit ports and command identifiers.
  Message m = DataMessage(300, {5});
  MACPayload* mac = std::get<Message_MACPayload>(m.Payload).MACPayload.get();
  mac->FHDR.FCnt = 0x12345678;
  // 0x102 keeps its low 8 bits and becomes 0x02, a command without payload in an uplink, so the
  // frame still decodes. In the same way the counter keeps 0x5678.
  mac->FHDR.FOpts.push_back(MACCommand{0x102, {}});
  Message back = Decode(PHYPayloadBytes(m));
  const MACPayload* got = back.GetMACPayload();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->FHDR.FCnt, 0x5678u);
  EXPECT_EQ(got->FPort, 44);
  ASSERT_EQ(got->FHDR.FOpts.size(), 1u);
  EXPECT_EQ(got->FHDR.FOpts[0].CID, 2u);
}

TEST(Conversion, UnusualCodecPayloads) {
  // Two data elements, or MAC commands, in FRMPayload give no FRMPayload.
  codec::PHYPayload p;
  p.MHDR.MType = codec::MType::UnconfirmedDataDown;
  auto mac = std::make_unique<codec::MACPayload>();
  mac->FPort = 1;
  mac->FRMPayload.emplace_back(std::make_unique<codec::DataPayload>(Bytes{1}));
  mac->FRMPayload.emplace_back(std::make_unique<codec::DataPayload>(Bytes{2}));
  p.MACPayload = std::move(mac);
  Message m = MessageFromPHYPayload(p);
  ASSERT_NE(m.GetMACPayload(), nullptr);
  EXPECT_TRUE(m.GetMACPayload()->FRMPayload.empty());

  auto commands = std::make_unique<codec::MACPayload>();
  commands->FPort = 0;
  commands->FRMPayload.emplace_back(std::make_unique<codec::MACCommand>(codec::CID::DevStatusReq));
  p.MACPayload = std::move(commands);
  m = MessageFromPHYPayload(p);
  ASSERT_NE(m.GetMACPayload(), nullptr);
  EXPECT_TRUE(m.GetMACPayload()->FRMPayload.empty());

  // A data frame holding a join request gives an empty MACPayload.
  p.MACPayload = std::make_unique<codec::JoinRequestPayload>();
  m = MessageFromPHYPayload(p);
  ASSERT_NE(m.GetMACPayload(), nullptr);
  EXPECT_EQ(*m.GetMACPayload(), MACPayload{});

  // Types 6 and 7 carry header and MIC only, and do not encode back.
  for (auto type : {codec::MType::RFU, codec::MType::Proprietary}) {
    // The frame still holds the join request payload set above. That the message gets no case
    // shows that the type alone decides.
    p.MHDR.MType = type;
    p.MIC = codec::MIC(std::array<std::uint8_t, 4>{1, 2, 3, 4});
    m = MessageFromPHYPayload(p);
    EXPECT_EQ(static_cast<int>(m.MHDR.MType), static_cast<int>(type));
    EXPECT_EQ(m.MIC, (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m.Payload));
    EXPECT_TRUE(PHYPayloadBytes(m).empty());
  }
  EXPECT_TRUE(PHYPayloadBytes(Message{}).empty());
}

// The clear form with neither channel list nor encrypted body. It encodes to 12 bytes: 3 for the
// nonce, 3 for NetID, 4 for the address, 1 for DLSettings and 1 for RxDelay.
JoinAcceptPayload PlainJoinAccept() {
  JoinAcceptPayload ja;
  ja.AppNonce.bytes = {1, 2, 3};
  ja.NetID.bytes = {0, 0, 0x13};
  ja.DevAddr.bytes = {0x26, 1, 2, 3};
  ja.DLSettings.Rx1DROffset = 2;
  ja.DLSettings.Rx2DR = 3;
  ja.RxDelay = 1;
  return ja;
}

Message JoinAccept(JoinAcceptPayload ja) {
  Message m;
  m.MHDR.MType = MType::JOIN_ACCEPT;
  m.Payload = Message_JoinAcceptPayload{runtime::Ptr<JoinAcceptPayload>(std::move(ja))};
  return m;
}

TEST(Conversion, JoinAcceptChannelList) {
  const std::vector<std::uint32_t> five = {867100000, 867300000, 867500000, 867700000, 867900000};
  // The codec's list has room for exactly five frequencies. With 4 or 6 the whole list is dropped;
  // it is neither padded nor cut to five.
  for (std::size_t n : {4u, 5u, 6u}) {
    SCOPED_TRACE(n);
    JoinAcceptPayload ja = PlainJoinAccept();
    auto& freq = ja.CFList.emplace().Freq;
    // The minimum keeps the end iterator inside the five entries; for n = 6 the sixth frequency is
    // appended separately.
    freq.assign(five.begin(), five.begin() + std::min<std::size_t>(n, 5));
    if (n == 6) freq.push_back(868100000);
    codec::PHYPayload p = PHYPayload(JoinAccept(ja));
    auto* clear = p.MACPayload.As<codec::JoinAcceptPayload>();
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->CFList.has_value(), n == 5);
    if (n == 5) {
      EXPECT_EQ(std::vector<std::uint32_t>(clear->CFList->Frequencies.begin(),
                                           clear->CFList->Frequencies.end()),
                five);
    }
    // 1 header byte, 12 body bytes and 4 MIC bytes make 17, and the channel list adds 16 to give
    // 33.
    EXPECT_EQ(PHYPayloadBytes(JoinAccept(ja)).size(), n == 5 ? 33u : 17u);
  }
}

TEST(Conversion, EncryptedJoinAccept) {
  // The encrypted body goes out as it is, whatever the plain fields hold.
  JoinAcceptPayload ja = PlainJoinAccept();
  const Bytes body(12, 0x5A);
  ja.Encrypted = body;
  // A list of two frequencies would be dropped from a clear join accept. Here it must have no
  // influence at all, since the encrypted body takes precedence.
  ja.CFList.emplace().Freq = {1, 2};
  codec::PHYPayload p = PHYPayload(JoinAccept(ja));
  auto* data = p.MACPayload.As<codec::DataPayload>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Bytes, body);

  // Back from the codec, the body is also read as a plain join accept when it has 12 or 28 bytes.
  for (std::size_t n : {12u, 28u, 16u}) {
    SCOPED_TRACE(n);
    codec::PHYPayload frame;
    frame.MHDR.MType = codec::MType::JoinAccept;
    // Offsets in the clear layout: nonce 0 to 2, NetID 3 to 5, address 6 to 9, DLSettings 10,
    // RxDelay 11, then the optional 16-byte channel list.
    Bytes bytes(n, 0);
    bytes[3] = 0x13;  // NetID, least significant byte first
    bytes[11] = 5;    // RXDelay
    frame.MACPayload = std::make_unique<codec::DataPayload>(bytes);
    Message m = MessageFromPHYPayload(frame);
    const JoinAcceptPayload* got = m.GetJoinAcceptPayload();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Encrypted, bytes);
    // 16 bytes match neither form, so the plain fields keep their defaults and just the raw body
    // is carried over.
    if (n == 16) {
      JoinAcceptPayload want;
      want.Encrypted = bytes;
      EXPECT_EQ(*got, want);
    } else {
      EXPECT_EQ(got->NetID.String(), "000013");
      EXPECT_EQ(got->RxDelay, 5u);
      // The body's length decides whether there is a list: at 28 bytes it is present although its
      // bytes are zero.
      EXPECT_EQ(got->CFList.has_value(), n == 28);
    }
  }
}

TEST(Conversion, MICLikeTheCodec) {
  const Bytes frame = UplinkFrame();  // signed by the codec with kKey
  Message m = Decode(frame);
  EXPECT_TRUE(ValidateMIC(m, kKey).ok());
  crv::Status wrong = ValidateMIC(m, kOtherKey);
  EXPECT_EQ(wrong.error().message(), "Uplink not valid: Invalid MIC");
  EXPECT_EQ(utils::errors::GetErrType(wrong.error()), "invalid argument");

  const Bytes mic = m.MIC;
  // Clearing first makes sure that the MIC compared below was computed by SetMIC and is not left
  // over from decoding.
  m.MIC.clear();
  ASSERT_TRUE(SetMIC(m, kKey).ok());
  EXPECT_EQ(m.MIC, mic);

  // Join accepts are signed with their clear form.
  Message ja = JoinAccept(PlainJoinAccept());
  ASSERT_TRUE(SetMIC(ja, kKey).ok());
  codec::PHYPayload p = PHYPayload(JoinAccept(PlainJoinAccept()));
  ASSERT_TRUE(p.SetMIC(kKey).ok());
  EXPECT_EQ(ja.MIC, Bytes(p.MIC.bytes.begin(), p.MIC.bytes.end()));
  EXPECT_TRUE(ValidateMIC(ja, kKey).ok());
}

TEST(Conversion, SetMICFailuresLeaveTheMessage) {
  JoinAcceptPayload encrypted = PlainJoinAccept();
  encrypted.Encrypted = Bytes(12, 1);
  Message m = JoinAccept(encrypted);
  m.MIC = {9, 9, 9, 9};
  // An encrypted body reaches the codec as a DataPayload, and the codec computes the MIC of a join
  // accept from its clear form.
  EXPECT_EQ(SetMIC(m, kKey).error().message(), "lorawan: MACPayload should be of type *MACPayload");
  EXPECT_EQ(m.MIC, (Bytes{9, 9, 9, 9}));

  Message none;
  none.MHDR.MType = MType::UNCONFIRMED_UP;
  EXPECT_EQ(SetMIC(none, kKey).error().message(), "lorawan: MACPayload should not be empty");
  // The MIC stays empty and does not turn into the four zeros that the codec frame holds, so a
  // failed call leaves no trace.
  EXPECT_TRUE(none.MIC.empty());
}

TEST(Conversion, EncryptionLikeTheCodec) {
  // 12 characters and 5 more bytes make 17, one more than an AES block, so the second keystream
  // block is used as well.
  const Bytes clear = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', 1, 2, 3, 4, 5};
  Message m = DataMessage(1, clear);
  m.MIC = {1, 2, 3, 4};
  const Message before = m;
  ASSERT_TRUE(EncryptFRMPayload(m, kKey).ok());
  // The direction, address and counter must equal those that DataMessage sets, because they go
  // into the keystream.
  auto want = codec::EncryptFRMPayload(
      kKey, true, codec::DevAddr(std::array<std::uint8_t, 4>{1, 2, 3, 4}), 7, clear);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(m.GetMACPayload()->FRMPayload, *want);

  ASSERT_TRUE(DecryptFRMPayload(m, kKey).ok());
  EXPECT_EQ(m, before);
}

// The reference: the codec frame of the message, decrypted by the codec and converted back.
TEST(Conversion, EncryptionMatchesTheCodecFrame) {
  const Bytes frm = {0x02, 0x03, 0x07, 0x06, 0x55, 0x10, 0x20, 0x30, 0x40, 0x50};
  // Type 0 gives a message whose header says join request while it holds a MACPayload, so type and
  // case disagree.
  for (int type : {0, 2, 3, 4, 5}) {
    // In the codec 256 and -1 both become port 0, so together with 0 itself they take the path
    // that reads the result as MAC commands. 300 becomes 44 and stays application data.
    for (int fport : {1, 255, 256, 300, -1, 0}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " port " << fport);
      Message m = DataMessage(fport, frm);
      m.MHDR.MType = static_cast<MType>(type);
      // The counter does not fit in 16 bits. If one of the two paths cut it to 2, the keystreams
      // would differ and the comparison would fail.
      std::get<Message_MACPayload>(m.Payload).MACPayload->FHDR.FCnt = 0x10002;

      codec::PHYPayload p = PHYPayload(m);
      crv::Status want = p.DecryptFRMPayload(kKey);
      // Starts as a copy of the input and stays one when the codec fails, so the final comparison
      // also checks that an error changes nothing.
      Message expected = m;
      if (want.ok()) {
        Message converted = MessageFromPHYPayload(p);
        // For type 0 the frame converts back to a join request, so there is no FRMPayload to take
        // over and the message is expected unchanged.
        if (const MACPayload* back = converted.GetMACPayload(); back && type >= 2) {
          std::get<Message_MACPayload>(expected.Payload).MACPayload->FRMPayload = back->FRMPayload;
        }
      }
      crv::Status got = DecryptFRMPayload(m, kKey);
      EXPECT_EQ(got.ok(), want.ok());
      if (!want.ok()) {
        EXPECT_EQ(got.error().message(), want.error().message());
      }
      EXPECT_EQ(m, expected);
    }
  }
}

TEST(Conversion, EncryptionOnPortZero) {
  // Encrypts with the parameters of DataMessage, so that decrypting the message yields exactly the
  // clear bytes given here.
  auto cipher = [](Bytes clear) {
    return *codec::EncryptFRMPayload(
        kKey, true, codec::DevAddr(std::array<std::uint8_t, 4>{1, 2, 3, 4}), 7, clear);
  };
  // Clear bytes that are MAC commands do not come back into the message.
  Message m = DataMessage(0, cipher({0x02}));
  ASSERT_TRUE(DecryptFRMPayload(m, kKey).ok());
  EXPECT_TRUE(m.GetMACPayload()->FRMPayload.empty());

  // A command cut short fails, and the message keeps its bytes.
  const Bytes cut = cipher({0x03});  // LinkADRAns wants one more byte
  m = DataMessage(0, cut);
  EXPECT_EQ(DecryptFRMPayload(m, kKey).error().message(), "lorawan: not enough remaining bytes");
  EXPECT_EQ(m.GetMACPayload()->FRMPayload, cut);

  Message jr;
  jr.Payload = Message_JoinRequestPayload{runtime::Ptr<JoinRequestPayload>(JoinRequestPayload{})};
  // This text says "must be", while the MIC error for a wrong payload says "should be"; the two
  // are separate codec errors.
  EXPECT_EQ(EncryptFRMPayload(jr, kKey).error().message(),
            "lorawan: MACPayload must be of type *MACPayload");
}

TEST(Conversion, InitAndConfirmed) {
  Message m;
  // Starts with another payload case and another major version, so the checks below show that both
  // are replaced.
  m.Payload = Message_JoinRequestPayload{runtime::Ptr<JoinRequestPayload>(JoinRequestPayload{})};
  m.MHDR.Major = static_cast<Major>(2);
  MACPayload& mac = InitDownlink(m);
  EXPECT_EQ(m.MHDR.MType, MType::UNCONFIRMED_DOWN);
  EXPECT_EQ(m.MHDR.Major, Major::LORAWAN_R1);
  EXPECT_EQ(m.MIC, (Bytes{0, 0, 0, 0}));
  // The returned reference is the payload inside the message and not a copy, so filling it fills
  // the message.
  ASSERT_EQ(m.GetMACPayload(), &mac);
  EXPECT_EQ(mac, MACPayload{});
  EXPECT_TRUE(Validate(m).ok());

  EXPECT_FALSE(IsConfirmed(m));
  for (MType t : {MType::CONFIRMED_UP, MType::CONFIRMED_DOWN}) {
    m.MHDR.MType = t;
    EXPECT_TRUE(IsConfirmed(m));
  }
  InitUplink(m);
  EXPECT_EQ(m.MHDR.MType, MType::UNCONFIRMED_UP);
}

TEST(Conversion, DataRates) {
  Metadata md;
  md.DataRate = "SF7BW125";
  LoRaWANDataRate got = GetLoRaWANDataRate(md);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(got.data_rate, (codec::band::DataRate{"LORA", 7, 125, 0}));

  md.DataRate = "";
  got = GetLoRaWANDataRate(md);
  EXPECT_EQ(got.error.message(), "crv/core: Invalid DataRate");
  EXPECT_EQ(got.data_rate, (codec::band::DataRate{"LORA", 0, 0, 0}));

  // With FSK the bit rate alone is taken over; spreading factor and bandwidth stay 0.
  md.Modulation = Modulation::FSK;
  md.BitRate = 50000;
  EXPECT_EQ(GetLoRaWANDataRate(md).data_rate, (codec::band::DataRate{"FSK", 0, 0, 50000}));
  // An unknown modulation gives the default record, although the bit rate is still set to 50000.
  md.Modulation = static_cast<Modulation>(5);
  EXPECT_EQ(GetLoRaWANDataRate(md).data_rate, codec::band::DataRate{});

  TxConfiguration tx;
  // The old modulation and bit rate show what a LORA data rate touches: it replaces the modulation
  // and the text but leaves the 9.
  tx.Modulation = Modulation::FSK;
  tx.BitRate = 9;
  ASSERT_TRUE(SetDataRate(tx, {"LORA", 7, 125, 0}).ok());
  EXPECT_EQ(tx.Modulation, Modulation::LORA);
  EXPECT_EQ(tx.DataRate, "SF7BW125");
  EXPECT_EQ(tx.BitRate, 9u);

  // The modulation text is compared with regard to case, so "lora" changes nothing and SF12BW500
  // does not appear.
  ASSERT_TRUE(SetDataRate(tx, {"lora", 12, 500, 0}).ok());
  EXPECT_EQ(tx.DataRate, "SF7BW125");

  ASSERT_TRUE(SetDataRate(tx, {"FSK", 0, 0, 50000}).ok());
  EXPECT_EQ(tx.Modulation, Modulation::FSK);
  EXPECT_EQ(tx.BitRate, 50000u);
  EXPECT_EQ(tx.DataRate, "SF7BW125");
}

}  // namespace
}  // namespace crv::api::protocol::lorawan
