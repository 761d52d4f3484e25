/*
 * Pins which identifiers pass, the exact text and kind of the errors, and how NotNilAndValid
 * treats absent, present and nested messages. The local message types have Validate functions that
 * call back into the checks under test, so an error climbs through the same chain as in nested
 * messages. One prefix is expected for each level it passes.
 */
#include "api/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "api/runtime/ptr.h"

namespace crv::api {
namespace {

TEST(ValidID, Accepts) {
  const std::string max36(36, 'a');
  std::string dashed71 = "a";
  // One letter plus 35 pairs make 1 + 70 = 71 characters but only 36 letters, the largest count
  // ValidID accepts.
  for (int i = 1; i < 36; ++i) dashed71 += "-a";
  ASSERT_EQ(dashed71.size(), 71u);
  for (const std::string& id : {std::string("ab"), std::string("a1"), std::string("a-b"),
                                std::string("a_b-c"), std::string("0a"), max36, dashed71}) {
    EXPECT_TRUE(ValidID(id)) << id;
  }
}

TEST(ValidID, Refuses) {
  // Each text breaks a rule: too few or too many letters, a separator at an end or doubled, or a
  // character outside the set, such as the final newline.
  for (const std::string& id :
       {std::string("a"), std::string("-ab"), std::string("ab_"), std::string("a--b"),
        std::string("a-_b"), std::string("Ab"), std::string("a.b"), std::string("a b"),
        std::string(37, 'a'), std::string("ab\n"), std::string("")}) {
    EXPECT_FALSE(ValidID(id)) << id;
  }
}

TEST(NotEmptyAndValidID, EmptyBeforeFormat) {
  EXPECT_EQ(NotEmptyAndValidID("", "AppID").error().message(), "AppID not valid: can not be empty");
  EXPECT_EQ(NotEmptyAndValidID("A1", "AppID").error().message(),
            "AppID not valid: has wrong format. IDs can contain lowercase letters, numbers, dashes "
            "and underscores and should have a maximum length of 36");
  EXPECT_EQ(utils::errors::GetErrType(NotEmptyAndValidID("A1", "AppID").error()),
            "invalid argument");
  EXPECT_TRUE(NotEmptyAndValidID("my-app", "AppID").ok());
}

// Small messages with and without rules, shaped like generated ones.
struct Device {
  // This flag is what makes NotNilAndValid call Validate; a type that has Validate without it
  // fails to compile there.
  static constexpr bool kHasRules = true;
  std::string DevID;
};
crv::Status Validate(const Device& d) { return NotEmptyAndValidID(d.DevID, "DevID"); }

struct Plain {
  int X = 0;
};

struct Outer_LoRaWANDevice {
  static constexpr bool kHasRules = true;
  runtime::Ptr<Device> LoRaWANDevice;
};
crv::Status Validate(const Outer_LoRaWANDevice& c) {
  return NotNilAndValid(c.LoRaWANDevice, "LoRaWANDevice");
}

TEST(NotNilAndValid, Optional) {
  runtime::Ptr<Device> absent;
  EXPECT_EQ(NotNilAndValid(absent, "DownlinkOption").error().message(),
            "DownlinkOption not valid: can not be empty");

  // Present but with an empty DevID, so the failure comes from Validate and not from the presence
  // check.
  runtime::Ptr<Device> bad(Device{});
  crv::Status s = NotNilAndValid(bad, "LoRaWANDevice");
  EXPECT_EQ(s.error().message(), "Invalid LoRaWANDevice: DevID not valid: can not be empty");
  EXPECT_EQ(utils::errors::GetErrType(s.error()), "invalid argument");

  EXPECT_TRUE(NotNilAndValid(runtime::Ptr<Device>(Device{"dev"}), "LoRaWANDevice").ok());
  EXPECT_TRUE(NotNilAndValid(runtime::Ptr<Plain>(Plain{}), "Plain").ok());

  // A typed null pointer selects the raw pointer overload, which must refuse it before
  // dereferencing.
  const Device* null = nullptr;
  EXPECT_EQ(NotNilAndValid(null, "Dev").error().message(), "Dev not valid: can not be empty");
}

TEST(NotNilAndValid, ByValueIsNotChecked) {
  // This Device would fail its own Validate, so success shows that the by-value overload does not
  // call it.
  EXPECT_TRUE(NotNilAndValid(Device{}, "DownlinkOption").ok());
}

TEST(NotNilAndValid, OneofNests) {
  using Choice = std::variant<std::monostate, Outer_LoRaWANDevice>;
  EXPECT_EQ(NotNilAndValid(Choice{}, "Device").error().message(),
            "Device not valid: can not be empty");
  EXPECT_EQ(NotNilAndValid(Choice{Outer_LoRaWANDevice{}}, "Device").error().message(),
            "Invalid Device: LoRaWANDevice not valid: can not be empty");
  // The variant and the pointer inside it are both set, so only the innermost DevID check fails
  // and two prefixes pile up.
  Choice bad{Outer_LoRaWANDevice{runtime::Ptr<Device>(Device{})}};
  crv::Status s = NotNilAndValid(bad, "Device");
  EXPECT_EQ(s.error().message(),
            "Invalid Device: Invalid LoRaWANDevice: DevID not valid: can not be empty");
  EXPECT_EQ(utils::errors::GetErrType(s.error()), "invalid argument");
}

}  // namespace
}  // namespace crv::api
