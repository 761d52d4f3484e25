/*
 * Supplies the hooks that report the version and update the executable, both working from the same
 * options.
 */
#include "cmd/command.h"
#include "cmd/release.h"
#include "utils/version/version.h"

namespace crv::cmd {

namespace {

utils::version::Options ReleaseOptions(const Run& run) {
  const config::Reader& s = run.settings;
  utils::version::Options o;
  o.host = std::string(kReleaseHost);
  o.release_key_pem = std::string(kReleaseKey);
  o.executable = run.executable;
  // Filled by position: version, branch, commit, date. Swapping two of these strings would still
  // compile.
  o.build = {s.GetString("version"), s.GetString("gitbranch"), s.GetString("gitcommit"),
             s.GetString("builddate")};
  return o;
}

}  // namespace

Hook VersionRun() {
  return [](Run& run) { utils::version::Report(*run.ctx, ReleaseOptions(run)); };
}

Hook SelfupdateRun() {
  return [](Run& run) { (void)utils::version::Selfupdate(*run.ctx, ReleaseOptions(run), "crv"); };
}

}  // namespace crv::cmd
