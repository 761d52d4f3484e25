/*
 * Checks the location limits at and just beside their edges, the order in which the errors win,
 * and the little that the other records require. The location cases run as one table through
 * Validate, where a null want stands for a valid position. Failures are compared with the shared
 * error values, whose messages are then checked once.
 */
#include "api/gateway/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/validation.h"

namespace crv::api::gateway {
namespace {

// Every record with rules declares them with its type, so that enclosing messages apply them.
static_assert(api::Validator<LocationMetadata> && api::Validator<RxMetadata> &&
              api::Validator<TxConfiguration> && api::Validator<Status>);

LocationMetadata Location(float lat, float lon) {
  LocationMetadata m;
  m.Latitude = lat;
  m.Longitude = lon;
  return m;
}

TEST(Validate, Location) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float lat, lon;
    const Error* want;  // null: valid
  };
  // 0.01f is the same float as the bound of the zero test, so it already counts as non-zero.
  // Floats near 180 lie about 0.000015 apart, so 180.0001f is a different number from 180 and is
  // refused.
  const Case cases[] = {
      {0.005f, -0.009f, &ErrLocationZero()},
      {0, 0, &ErrLocationZero()},
      {0.01f, 0, nullptr},
      {0, -0.01f, nullptr},
      {89.99f, 10, &ErrInvalidLatitude()},
      {90, 10, &ErrInvalidLatitude()},
      {-90, 10, &ErrInvalidLatitude()},
      {-89.99f, 10, &ErrInvalidLatitude()},
      {89.98f, 10, nullptr},
      {10, 180, nullptr},
      {10, -180, nullptr},
      {10, 180.0001f, &ErrInvalidLongitude()},
      {10, -180.0001f, &ErrInvalidLongitude()},
      {95, 200, &ErrInvalidLatitude()},  // latitude first
      {nan, 10, nullptr},
      {10, nan, nullptr},
  };
  for (const Case& c : cases) {
    // Names the coordinates in a failure, since the loop goes on after one.
    SCOPED_TRACE(testing::Message() << c.lat << "," << c.lon);
    crv::Status s = Validate(Location(c.lat, c.lon));
    if (c.want == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      EXPECT_EQ(s.error(), *c.want) << s.error().message();  // the shared value itself
    }
  }
  EXPECT_EQ(ErrLocationZero().message(), "LocationMetadata not valid: is zero, so should be nil");
  EXPECT_EQ(ErrInvalidLatitude().message(), "LocationMetadata not valid: invalid latitude");
  EXPECT_EQ(ErrInvalidLongitude().message(), "LocationMetadata not valid: invalid longitude");
  EXPECT_EQ(utils::errors::GetErrType(ErrLocationZero()), "invalid argument");
}

TEST(IsZero, OnlyThePosition) {
  // Both coordinates must be near zero: 0.009 with 0.01 is not a zero position, and the other
  // fields have no say.
  LocationMetadata m = Location(0.009f, 0.009f);
  m.Altitude = 100;
  m.Accuracy = 5;
  m.Time = 12345;
  EXPECT_TRUE(IsZero(m));
  EXPECT_FALSE(IsZero(Location(0.009f, 0.01f)));
  EXPECT_FALSE(IsZero(Location(-0.01f, 0)));
}

TEST(Validate, Records) {
  RxMetadata rx;
  EXPECT_EQ(Validate(rx).error().message(), "GatewayID not valid: can not be empty");
  rx.GatewayID = "gw";
  rx.Location =
      runtime::Ptr<LocationMetadata>(LocationMetadata{});  // a zero location is not looked at
  EXPECT_TRUE(Validate(rx).ok());
  EXPECT_TRUE(Validate(TxConfiguration{}).ok());
  EXPECT_TRUE(Validate(Status{}).ok());
}

}  // namespace
}  // namespace crv::api::gateway
