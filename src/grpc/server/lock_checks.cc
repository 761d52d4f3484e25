/*
 * Changes Abseil's mutex deadlock detection for the whole process.
 */
#include "grpc/server/lock_checks.h"

#include <absl/synchronization/mutex.h>

namespace crv::rpc::server {

void TurnOffLockOrderChecks() {
  // Lock-order cycles are then neither tracked nor reported.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace crv::rpc::server
