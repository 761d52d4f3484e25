// The process entry: the build's four stamps, then the command tree.

#include "cmd/command.h"
#include "config/store.h"
#include "grpc/server/lock_checks.h"

int main(int argc, char** argv) {
  crv::rpc::server::TurnOffLockOrderChecks();
  crv::config::Store store;
  store.SetBuild("version", CRV_BUILD_VERSION);
  store.SetBuild("gitBranch", CRV_BUILD_BRANCH);
  store.SetBuild("gitCommit", CRV_BUILD_COMMIT);
  store.SetBuild("buildDate", CRV_BUILD_DATE);
  return crv::cmd::Execute(argc, argv, store);
}
