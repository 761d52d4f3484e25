// NotNilAndValid<Device> is instantiated in two files: one that includes the hand-written rules and
// one that sees only the generated type. The linker keeps one of the two instantiations, so this
// program is linked twice, with the files in either order; both must apply the rules either way.

#include <gtest/gtest.h>

#include <string>

#include "api/protocol/lorawan/device.crv.h"
#include "api/runtime/ptr.h"
#include "utils/errors/result.h"

namespace crv::api::protocol::lorawan {

crv::Status CheckSeeingRules(const runtime::Ptr<Device>& d);
crv::Status CheckSeeingTypeOnly(const runtime::Ptr<Device>& d);

namespace {

std::string Text(const crv::Status& s) { return s.ok() ? "" : s.error().message(); }

TEST(LinkOrder, EveryFileAppliesTheRules) {
  runtime::Ptr<Device> no_app(Device{});
  no_app->DevID = "dev";
  const std::string want = "Invalid Device: AppID not valid: can not be empty";
  EXPECT_EQ(Text(CheckSeeingRules(no_app)), want);
  EXPECT_EQ(Text(CheckSeeingTypeOnly(no_app)), want);

  runtime::Ptr<Device> fine(Device{});
  fine->AppID = "app";
  fine->DevID = "dev";
  EXPECT_EQ(Text(CheckSeeingRules(fine)), "");
  EXPECT_EQ(Text(CheckSeeingTypeOnly(fine)), "");
}

}  // namespace
}  // namespace crv::api::protocol::lorawan
