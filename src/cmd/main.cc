// The process entry: the build's four stamps, then the command tree.

#include <absl/synchronization/mutex.h>

#include "cmd/command.h"
#include "config/store.h"

int main(int argc, char** argv) {
  // Debian's Abseil is built to check gRPC's mutexes for lock-order cycles: every lock updates one
  // process-wide graph under a global lock, a third of a busy broker's time on loopback. Release
  // builds of Abseil leave the check off.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  crv::config::Store store;
  store.SetBuild("version", CRV_BUILD_VERSION);
  store.SetBuild("gitBranch", CRV_BUILD_BRANCH);
  store.SetBuild("gitCommit", CRV_BUILD_COMMIT);
  store.SetBuild("buildDate", CRV_BUILD_DATE);
  return crv::cmd::Execute(argc, argv, store);
}
