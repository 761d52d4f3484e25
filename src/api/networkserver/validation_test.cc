/*
 * Checks that a device lookup passes validation with fields all zero or all ones, both directly
 * and through the generic NotNilAndValid.
 */
#include "api/networkserver/validation.h"

#include <gtest/gtest.h>

#include "api/validation.h"

namespace crv::api::networkserver {
namespace {

// Breaks the build if Validate no longer fits what generic callers require.
static_assert(api::Validator<DevicesRequest>);

TEST(NetworkServerValidationTest, EveryLookupPasses) {
  DevicesRequest r;
  EXPECT_TRUE(Validate(r).ok());
  r.DevAddr = core::types::DevAddr{{0xFF, 0xFF, 0xFF, 0xFF}};
  r.FCnt = 0xFFFFFFFF;
  EXPECT_TRUE(Validate(r).ok());
  runtime::Ptr<DevicesRequest> present(r);
  EXPECT_TRUE(api::NotNilAndValid(present, "DevicesRequest").ok());
}

}  // namespace
}  // namespace crv::api::networkserver
