// Half of link_order_test.cc: a file that includes the package's hand-written rules.

#include "api/protocol/lorawan/validation.h"
#include "api/validation.h"

namespace crv::api::protocol::lorawan {

crv::Status CheckSeeingRules(const runtime::Ptr<Device>& d) {
  return api::NotNilAndValid(d, "Device");
}

}  // namespace crv::api::protocol::lorawan
