#include "cmd/command.h"

namespace crv::cmd {

namespace {

bool Unofficial(const config::Reader& s) {
  return s.GetString("gitbranch") == "unknown" || s.GetString("gitcommit") == "unknown" ||
         s.GetString("builddate") == "unknown";
}

}  // namespace

Hook VersionRun() {
  return [](Run& run) {
    const config::Reader& s = run.settings;
    run.ctx->Info("Got build information", {{"Version", s.GetString("version")},
                                            {"Branch", s.GetString("gitbranch")},
                                            {"Commit", s.GetString("gitcommit")},
                                            {"BuildDate", s.GetString("builddate")}});
    if (Unofficial(s)) {
      run.ctx->Warn("This is not an official crv build");
      run.ctx->Warn("If you're building crv from source, you should use scripts/build-release");
      return;
    }
  };
}

Hook SelfupdateRun() {
  return [](Run& run) {
    if (run.settings.GetString("gitbranch") == "unknown") {
      run.ctx->Infof("You are not using an official {} build. Not proceeding with the update",
                     "crv");
    }
  };
}

}  // namespace crv::cmd
