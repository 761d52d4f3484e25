/*
 * Pins down the exact error texts of the protocol validators, since the nesting of names in them
 * is what callers see. Wrappers are built with a chosen case and message, validated, and the
 * status is turned into text for comparison. Further tests cover a case without a message, the
 * replacement of a case by InitLoRaWAN, and a wrapper decoded from bytes.
 */
#include "api/protocol/validation.h"

#include <gtest/gtest.h>

#include <string>

#include "api/protocol/message.h"
#include "api/validation.h"
#include "utils/errors/errors.h"

namespace crv::api::protocol {
namespace {

// Success becomes the empty string, so one comparison checks both the verdict and the wording.
std::string Text(const crv::Status& s) { return s.ok() ? "" : s.error().message(); }

// Enclosing messages check these through NotNilAndValid.
static_assert(api::Validator<Message> && api::Validator<RxMetadata> &&
              api::Validator<TxConfiguration> && api::Validator<ActivationMetadata>);
static_assert(api::Validator<Message_LoRaWAN> && api::Validator<RxMetadata_LoRaWAN> &&
              api::Validator<TxConfiguration_LoRaWAN> &&
              api::Validator<ActivationMetadata_LoRaWAN> && api::Validator<lorawan::Message>);

// Inner comes last so that it is deduced from the argument, while callers name only the wrapper
// and the case.
template <typename Wrapper, typename Case, typename Inner>
Wrapper With(Inner inner) {
  Wrapper w;
  w.Protocol = Case{runtime::Ptr<Inner>(std::move(inner))};
  return w;
}

lorawan::Metadata LoRa(std::string data_rate, std::string coding_rate) {
  lorawan::Metadata m;
  m.DataRate = std::move(data_rate);
  m.CodingRate = std::move(coding_rate);
  return m;
}

TEST(Validate, Wrappers) {
  const std::string no_case = "Protocol not valid: can not be empty";
  EXPECT_EQ(Text(Validate(Message{})), no_case);
  EXPECT_EQ(Text(Validate(RxMetadata{})), no_case);
  EXPECT_EQ(Text(Validate(TxConfiguration{})), no_case);
  EXPECT_EQ(Text(Validate(ActivationMetadata{})), no_case);

  // This frame also lacks its join request payload, yet only the major version is reported: the
  // header is checked before the payload.
  lorawan::Message bad_major;
  bad_major.MHDR.Major = static_cast<lorawan::Major>(1);
  EXPECT_EQ(Text(Validate(With<Message, Message_LoRaWAN>(bad_major))),
            "Protocol not valid: Major not valid: invalid value 1");
  // For a data frame type the missing part is the MAC payload, not the join request payload that a
  // default frame lacks.
  lorawan::Message data;
  data.MHDR.MType = lorawan::MType::UNCONFIRMED_UP;
  EXPECT_EQ(Text(Validate(With<Message, Message_LoRaWAN>(data))),
            "Protocol not valid: MACPayload not valid: can not be empty");

  // Three levels show up here: the wrapper, the case's extra "LoRaWAN" level, and the field. The
  // frame errors above have no such middle level.
  EXPECT_EQ(Text(Validate(With<RxMetadata, RxMetadata_LoRaWAN>(LoRa("", "4/5")))),
            "Protocol not valid: LoRaWAN not valid: DataRate not valid: can not be empty");
  EXPECT_EQ(Text(Validate(With<RxMetadata, RxMetadata_LoRaWAN>(LoRa("SF7BW125", "")))),
            "Protocol not valid: LoRaWAN not valid: CodingRate not valid: can not be empty");
  EXPECT_EQ(Text(Validate(With<RxMetadata, RxMetadata_LoRaWAN>(LoRa("SF7BW125", "4/5")))), "");

  // The transmission settings report their case's failure without the "Protocol" level.
  lorawan::TxConfiguration fsk;
  // With FSK the bit rate is what gets reported, although the coding rate is unset as well; the
  // LoRa settings below fail on that coding rate instead.
  fsk.Modulation = lorawan::Modulation::FSK;
  EXPECT_EQ(Text(Validate(With<TxConfiguration, TxConfiguration_LoRaWAN>(fsk))),
            "BitRate not valid: can not be empty");
  lorawan::TxConfiguration lora;
  lora.DataRate = "SF7BW125";
  EXPECT_EQ(Text(Validate(With<TxConfiguration, TxConfiguration_LoRaWAN>(lora))),
            "CodingRate not valid: can not be empty");

  // Activation metadata with nothing set passes, so the session key may be absent; once present, a
  // default-constructed key is refused as empty.
  lorawan::ActivationMetadata am;
  EXPECT_EQ(Text(Validate(With<ActivationMetadata, ActivationMetadata_LoRaWAN>(am))), "");
  am.NwkSKey = core::types::NwkSKey{};
  crv::Status s = Validate(With<ActivationMetadata, ActivationMetadata_LoRaWAN>(am));
  EXPECT_EQ(Text(s), "Protocol not valid: NwkSKey not valid: can not be empty");
  // Wrapping rebuilds the error, and its type must still be invalid argument afterwards.
  EXPECT_EQ(utils::errors::GetErrType(s.error()), "invalid argument");
}

// The same gap has two names: seen from the wrapper the protocol is empty, seen from the case its
// LoRaWAN message is.
TEST(Validate, CaseWithoutMessage) {
  Message m;
  m.Protocol = Message_LoRaWAN{};
  EXPECT_EQ(Text(Validate(m)), "Protocol not valid: can not be empty");
  EXPECT_EQ(Text(Validate(Message_LoRaWAN{})), "LoRaWAN not valid: can not be empty");
  EXPECT_EQ(Text(Validate(RxMetadata_LoRaWAN{})), "LoRaWAN not valid: can not be empty");
}

TEST(InitLoRaWAN, ReplacesTheCase) {
  lorawan::Message old;
  old.MHDR.MType = lorawan::MType::CONFIRMED_UP;
  Message m = With<Message, Message_LoRaWAN>(old);
  lorawan::Message& fresh = InitLoRaWAN(m);
  // The returned reference must be the frame inside m, not a copy, or the caller's changes would
  // be lost.
  EXPECT_EQ(m.GetLoRaWAN(), &fresh);
  EXPECT_EQ(fresh, lorawan::Message{});
  // The outer 0A 02 is field 1 with two bytes, the LoRaWAN frame; the inner 0A 00 is its header,
  // written even though it is empty. The length 4 is given because the literal contains a zero
  // byte.
  EXPECT_EQ(m.Marshal(), std::string("\x0A\x02\x0A\x00", 4));
  EXPECT_EQ(m.String(),
            "&Message{Protocol:&Message_LoRaWAN{LoRaWAN:&lorawan.Message{MHDR:MHDR{MType:JOIN_"
            "REQUEST,Major:LORAWAN_R1,},MIC:[],Payload:<nil>,},},}");
  // A fresh frame is a join request without its payload.
  EXPECT_EQ(Text(Validate(m)),
            "Protocol not valid: JoinRequestPayload not valid: can not be empty");
}

// Field 1 with length zero decodes to a case that holds an empty message, which is not the same as
// no case: validation gets as far as the data rate.
TEST(Validate, DecodedEmptyCase) {
  RxMetadata m;
  ASSERT_TRUE(m.Unmarshal(std::string_view("\x0A\x00", 2)).ok());
  ASSERT_NE(m.GetLoRaWAN(), nullptr);
  EXPECT_EQ(Text(Validate(m)),
            "Protocol not valid: LoRaWAN not valid: DataRate not valid: can not be empty");
  // The free accessor accepts a null wrapper and gives null, as the member does for a wrapper
  // without a case.
  EXPECT_EQ(GetLoRaWAN(static_cast<const RxMetadata*>(nullptr)), nullptr);
  EXPECT_EQ(RxMetadata{}.GetLoRaWAN(), nullptr);
}

}  // namespace
}  // namespace crv::api::protocol
