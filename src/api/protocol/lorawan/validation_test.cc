/*
 * Compares the exact printed text of each failure, so a change in wording, field spelling or check
 * order breaks these tests. Text turns a status into a string, with success as the empty one, and
 * Radio and WithHeader build the inputs. Several tests change one object step by step, so each
 * expectation depends on the assignments before it.
 */
#include "api/protocol/lorawan/validation.h"

#include <gtest/gtest.h>

#include <string>

#include "api/validation.h"
#include "utils/errors/errors.h"

namespace crv::api::protocol::lorawan {
namespace {

// Every message with rules declares them with its type, so that enclosing messages apply them.
static_assert(api::Validator<DeviceIdentifier> && api::Validator<Device> &&
              api::Validator<Metadata> && api::Validator<TxConfiguration> &&
              api::Validator<ActivationMetadata> && api::Validator<Message> &&
              api::Validator<JoinRequestPayload> && api::Validator<JoinAcceptPayload> &&
              api::Validator<MACPayload>);

// "" for success, else the printed failure.
std::string Text(const crv::Status& s) { return s.ok() ? "" : s.error().message(); }

// Being a template, this lets one table row build both a Metadata and a TxConfiguration, which
// must then give the same text.
template <typename T>
T Radio(Modulation mod, std::string data_rate, std::uint32_t bit_rate, std::string coding_rate) {
  T m;
  m.Modulation = mod;
  m.DataRate = std::move(data_rate);
  m.BitRate = bit_rate;
  m.CodingRate = std::move(coding_rate);
  return m;
}

TEST(Validate, MetadataAndTxConfiguration) {
  struct Case {
    Modulation mod;
    const char* data_rate;
    std::uint32_t bit_rate;
    const char* coding_rate;
    const char* want;
  };
  // The rows pair each modulation with values the other one would reject: FSK passes with no data
  // rate, and LORA passes with a bit rate of 0. Modulation 2 takes the default branch, so "junk"
  // is accepted as a data rate while an empty coding rate still fails.
  const Case cases[] = {
      {Modulation::LORA, "SF7BW125", 0, "4/5", ""},
      {Modulation::LORA, "SF6BW125", 0, "4/5", "DataRate not valid: crv/core: Invalid DataRate"},
      {Modulation::LORA, "", 0, "4/5", "DataRate not valid: can not be empty"},
      {Modulation::LORA, "SF7BW125", 0, "", "CodingRate not valid: can not be empty"},
      {Modulation::FSK, "", 50000, "", "CodingRate not valid: can not be empty"},
      {Modulation::FSK, "", 50000, "4/5", ""},
      {Modulation::FSK, "SF7BW125", 0, "4/5", "BitRate not valid: can not be empty"},
      {static_cast<Modulation>(2), "junk", 0, "4/5", ""},
      {static_cast<Modulation>(2), "", 0, "", "CodingRate not valid: can not be empty"},
  };
  for (const Case& c : cases) {
    // Both expectations run per row, so the trace names the data rate and coding rate of the row
    // that failed.
    SCOPED_TRACE(std::string(c.data_rate) + "/" + c.coding_rate);
    EXPECT_EQ(Text(Validate(Radio<Metadata>(c.mod, c.data_rate, c.bit_rate, c.coding_rate))),
              c.want);
    EXPECT_EQ(Text(Validate(Radio<TxConfiguration>(c.mod, c.data_rate, c.bit_rate, c.coding_rate))),
              c.want);
  }
  // A default Metadata has no coding rate and so fails whatever its modulation, which makes
  // error() valid to read.
  EXPECT_EQ(utils::errors::GetErrType(Validate(Metadata{}).error()), "invalid argument");
}

TEST(Validate, ActivationMetadata) {
  ActivationMetadata m;
  EXPECT_EQ(Text(Validate(m)), "");
  // The optional now holds a key, but an empty one, which fails where the absent key above passed.
  m.NwkSKey = core::types::NwkSKey{};
  EXPECT_EQ(Text(Validate(m)), "NwkSKey not valid: can not be empty");
  // One nonzero byte, even the last, is enough for the key to count as set.
  m.NwkSKey->bytes[15] = 1;
  EXPECT_EQ(Text(Validate(m)), "");
}

TEST(Validate, JoinAcceptPayload) {
  JoinAcceptPayload ja;
  // A filled NetID leaves the channel list as the only thing that can fail in the next steps.
  ja.NetID.bytes = {0, 0, 0x13};
  EXPECT_EQ(Text(Validate(ja)), "") << "no channel list";

  ja.CFList.emplace().Freq = {1, 2, 3, 4};
  EXPECT_EQ(Text(Validate(ja)), "CfList.Freq not valid: length must be 5");

  // The fifth entry satisfies the length rule, so the check moves on to the NetID cleared below.
  ja.CFList->Freq.push_back(5);
  ja.NetID = {};
  EXPECT_EQ(Text(Validate(ja)), "NetID not valid: can not be empty");

  // The channel list is reported before the NetID.
  ja.CFList->Freq.push_back(6);
  EXPECT_EQ(Text(Validate(ja)), "CfList.Freq not valid: length must be 5");

  // The list still has six entries and the NetID is still empty, yet both are skipped.
  ja.Encrypted = {0x01};
  EXPECT_EQ(Text(Validate(ja)), "") << "encrypted bytes hide the plain fields";
}

// Plain integers are cast so that tests can also build header values outside the named ones, such
// as type 6 or -1. The payload stays at its default.
Message WithHeader(int mtype, int major) {
  Message m;
  m.MHDR.MType = static_cast<MType>(mtype);
  m.MHDR.Major = static_cast<Major>(major);
  return m;
}

TEST(Validate, Message) {
  auto mac = [] { return Message_MACPayload{runtime::Ptr<MACPayload>(MACPayload{})}; };
  auto join_request = [] {
    return Message_JoinRequestPayload{runtime::Ptr<JoinRequestPayload>(JoinRequestPayload{})};
  };

  // Type 2 with a MACPayload is otherwise complete, so Major 1 is the sole cause of the failure.
  Message m = WithHeader(2, 1);
  m.Payload = mac();
  EXPECT_EQ(Text(Validate(m)), "Major not valid: invalid value 1");
  // Type 6 is wrong as well, but the header's Major is tested before the type is looked at.
  m = WithHeader(6, 1);
  EXPECT_EQ(Text(Validate(m)), "Major not valid: invalid value 1") << "Major comes first";

  EXPECT_EQ(Text(Validate(WithHeader(6, 0))), "MType not valid: unknown type 6");
  EXPECT_EQ(Text(Validate(WithHeader(-1, 0))), "MType not valid: unknown type -1");

  // Type 4 needs a MACPayload, so a join request held in its place is reported as a missing
  // MACPayload, not as a wrong case.
  m = WithHeader(4, 0);
  m.Payload = join_request();
  EXPECT_EQ(Text(Validate(m)), "MACPayload not valid: can not be empty");
  m.Payload = Message_MACPayload{};  // a case without a message counts as missing
  EXPECT_EQ(Text(Validate(m)), "MACPayload not valid: can not be empty");
  // These four types share one branch, and an empty MACPayload satisfies each of them.
  for (int t : {2, 3, 4, 5}) {
    m = WithHeader(t, 0);
    m.Payload = mac();
    EXPECT_EQ(Text(Validate(m)), "") << t;
  }

  EXPECT_EQ(Text(Validate(WithHeader(0, 0))), "JoinRequestPayload not valid: can not be empty");
  m = WithHeader(0, 0);
  m.Payload = join_request();
  EXPECT_EQ(Text(Validate(m)), "");

  m = WithHeader(1, 0);
  EXPECT_EQ(Text(Validate(m)), "JoinAcceptPayload not valid: can not be empty");
  JoinAcceptPayload ja;
  // This list of four is wrong and the NetID is empty too; the list is reported, wrapped in the
  // name of the outer field.
  ja.CFList.emplace().Freq = {1, 2, 3, 4};
  m.Payload = Message_JoinAcceptPayload{runtime::Ptr<JoinAcceptPayload>(ja)};
  EXPECT_EQ(Text(Validate(m)),
            "JoinAcceptPayload not valid: CfList.Freq not valid: length must be 5");
  // With the list gone the inner check reaches the NetID, so the rebuilt payload gives the second
  // nested error.
  ja.CFList.reset();
  m.Payload = Message_JoinAcceptPayload{runtime::Ptr<JoinAcceptPayload>(ja)};
  EXPECT_EQ(Text(Validate(m)), "JoinAcceptPayload not valid: NetID not valid: can not be empty");
  EXPECT_EQ(utils::errors::GetErrType(Validate(m).error()), "invalid argument");
}

TEST(Validate, Device) {
  Device d;
  // Both IDs are bad at this point, which shows that AppID is checked first.
  d.DevID = "Bad ID";
  EXPECT_EQ(Text(Validate(d)), "AppID not valid: can not be empty");
  d.AppID = "app";
  d.DevID = "";
  EXPECT_EQ(Text(Validate(d)), "DevID not valid: can not be empty");
  // Only the capital D breaks the format; the lowercase "dev-1" below passes.
  d.DevID = "Dev";
  EXPECT_EQ(Text(Validate(d)),
            "DevID not valid: has wrong format. IDs can contain lowercase letters, numbers, "
            "dashes and underscores and should have a maximum length of 36");
  d.DevID = "dev-1";
  EXPECT_EQ(Text(Validate(d)), "");
}

TEST(Validate, AlwaysValid) {
  EXPECT_TRUE(Validate(DeviceIdentifier{}).ok());
  EXPECT_TRUE(Validate(JoinRequestPayload{}).ok());
  MACPayload mac;
  // Even a negative port is accepted, since this overload reads no field.
  mac.FPort = -5;
  EXPECT_TRUE(Validate(mac).ok());
}

}  // namespace
}  // namespace crv::api::protocol::lorawan
