// Half of link_order_test.cc: a file that sees only the generated type, not the hand-written rules.

#include "api/protocol/lorawan/device.crv.h"
#include "api/validation.h"

namespace crv::api::protocol::lorawan {

crv::Status CheckSeeingTypeOnly(const runtime::Ptr<Device>& d) {
  return api::NotNilAndValid(d, "Device");
}

}  // namespace crv::api::protocol::lorawan
