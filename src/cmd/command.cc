/*
 * Builds the CLI11 command tree, turns argv into the chain of commands from the root to the one
 * chosen, and runs that command's hooks. The Tree's maps are keyed by each command's address and
 * tie it to its hooks, its owning component and its positional arguments. Parse puts the flags
 * into the store, and RunHooks must come after it, since the configuration path may itself be a
 * flag. Help and parse errors give an empty chain, and then no hook runs.
 */
#include "cmd/command.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "api/pool/dial.h"
#include "cmd/logging.h"
#include "core/band/frequency_plan.h"

namespace crv::cmd {

// The vector is built at the first call and deliberately never freed, so the reference stays valid
// even while static objects are destroyed at exit.
const std::vector<ComponentCommand>& ComponentCommands() {
  static const auto* rows = new std::vector<ComponentCommand>{
      RouterCommand(),
      BrokerCommand(),
      NetworkServerCommand(),
      HandlerCommand(),
      DiscoveryCommand(),
  };
  return *rows;
}

Tree::Tree() : root_("Corvane's backend servers", "crv") {
  root_.footer("crv launches Corvane's backend servers");
  root_.set_help_flag("--help", "help for crv");
  // At most one sub-command is accepted at each level, which lets Parse follow a single path down.
  // None at all is allowed too, so that a bare crv can print the help.
  root_.require_subcommand(0, 1);
  flags_.AddPersistent(root_);
  for (const ComponentCommand& row : ComponentCommands()) {
    CLI::App& c = Add(root_, std::string(row.name), std::string(row.short_text), "",
                      {row.pre_run, row.run});
    flags_.AddComponent(c, row.name);
    components_[&c] = std::string(row.name);
    // The sub-command is recorded under its parent's component name, so "networkserver gen-cert"
    // runs with command "gen-cert" and component "networkserver". Commands without an entry, such
    // as version, get an empty component.
    components_[&Add(c, "gen-keypair", "Generate a public/private keypair",
                     "crv gen-keypair generates a public/private keypair", {{}, GenKeypairRun()})] =
        std::string(row.name);
    components_[&Add(c, "gen-cert", "Generate a TLS certificate",
                     "crv gen-cert generates a TLS Certificate", {{}, GenCertRun()}, true)] =
        std::string(row.name);
    if (row.add_commands) row.add_commands(*this, c);
  }
  Add(root_, "selfupdate", "Update crv to the latest version",
      "crv selfupdate updates the current crv to the latest version", {{}, SelfupdateRun()});
  Add(root_, "version", "Get build and version information",
      "crv version gets the build and version information of crv", {{}, VersionRun()});
  // Made without Add, so it has neither hooks nor the root's flags; Parse recognises it by name
  // and answers it itself.
  CLI::App& help = *root_.add_subcommand("help", "Help about any command");
  help.footer("");
  help.add_option("command", args_[&help], "the command to explain");
}

CLI::App& Tree::Add(CLI::App& parent, std::string name, std::string short_text,
                    std::string long_text, Hooks hooks, bool args) {
  CLI::App& c = *parent.add_subcommand(std::move(name), std::move(short_text));
  c.footer(std::move(long_text));
  c.set_help_flag("--help", "help for " + c.get_name());
  c.require_subcommand(0, 1);
  // An option in CLI11 belongs to one command, so the root's flags are added to each command
  // again; this is what lets "discovery --tls=false" parse.
  flags_.AddPersistent(c);
  // CLI11 keeps a reference to this vector and fills it during the parse. Entries of a std::map do
  // not move when others are inserted, so adding more commands leaves it valid.
  if (args) c.add_option("args", args_[&c], "arguments");
  hooks_[&c] = std::move(hooks);
  return c;
}

namespace {

// Reported twice, as the parser and as the process: the usage hint on standard error, the
// error line on standard output.
int ParseFailure(const std::string& what) {
  std::cerr << "Error: " << what << "\nRun with --help for more information.\n";
  std::cout << "Error: " << what << "\n";
  return 255;
}

}  // namespace

Tree::Parsed Tree::Parse(int argc, const char* const* argv, config::Store& store) {
  try {
    root_.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Both help exceptions derive from ParseError, so their handlers must stand before it;
    // otherwise --help would end with status 255 and not 0.
    root_.exit(e);
    return {{}, 0};
  } catch (const CLI::CallForAllHelp& e) {
    root_.exit(e);
    return {{}, 0};
  } catch (const CLI::ParseError& e) {
    return {{}, ParseFailure(e.what())};
  }
  std::vector<CLI::App*> chain{&root_};
  while (true) {
    // Without arguments, get_subcommands gives the sub-commands that were parsed, not all that
    // exist. "crv networkserver gen-cert h1" thus yields root, networkserver, gen-cert.
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) break;
    chain.push_back(subs.front());
  }
  if (chain.size() == 1 || chain.back()->get_name() == "help") {
    CLI::App* about = &root_;
    if (chain.size() > 1) {
      // Each word goes one level deeper: "help networkserver gen-cert" explains gen-cert. A name
      // unknown at its level is refused with 255, and no words explain the root.
      for (const std::string& name : args_[chain.back()]) {
        CLI::App* next = nullptr;
        try {
          next = about->get_subcommand(name);
        } catch (const CLI::OptionNotFound&) {
          return {{}, ParseFailure("unknown command \"" + name + "\" for \"" +
                                   about->get_name() + "\"")};
        }
        about = next;
      }
    }
    // help() of a command would explain its parsed sub-command ("help") instead.
    std::cout << about->get_formatter()->make_help(about, about->get_name(),
                                                   CLI::AppFormatMode::Normal);
    return {{}, 0};
  }
  // The store is touched only once help is ruled out. A value refused here ends with 255, just
  // like an error from the parser.
  if (auto st = flags_.Apply(chain, store); !st.ok()) {
    return {{}, ParseFailure(std::string(st.error().message()))};
  }
  return {std::move(chain), 0};
}

bool InitConfig(config::Store& store) {
  std::string path = store.GetString("config");
  if (path.empty()) path = config::DefaultConfigPath();
  // A missing file is an error at the default path as well, so RunHooks stops with status 1 before
  // any hook.
  if (auto st = store.LoadFile(path); !st.ok()) {
    std::cout << "Error when reading config file: " << st.error().message() << std::endl;
    return false;
  }
  std::cout << "Using config file: " << path << std::endl;
  return true;
}

namespace {

// A URL can carry a user name and password before its host, so each one passes through
// WithoutUserInfo on its way to the start-up log line.
log::Value::StringMap AuthServers(const config::Reader& settings) {
  log::Value::StringMap out;
  for (const auto& [id, url] : settings.GetStringMap("auth-servers")) {
    out[id] = WithoutUserInfo(url);
  }
  return out;
}

}  // namespace

int Tree::RunHooks(const std::vector<CLI::App*>& chain, config::Store& store) {
  if (!InitConfig(store)) return 1;
  CLI::App* cmd = chain.back();
  const Hooks& hooks = hooks_[cmd];
  // The logger is still null here, which is why failures up to the logging set-up are printed to
  // standard error and return 1 directly.
  Run run{store, nullptr, cmd->get_name(), "", args_[cmd], cmd->help(), executable_};
  if (auto it = components_.find(cmd); it != components_.end()) run.component = it->second;

  // The root's pre-run.
  if (store.GetString("key-dir").empty()) {
    if (auto dir = config::DefaultKeyDir(); !dir.ok()) {
      std::cerr << "Could not find the key directory: " << dir.error().message() << std::endl;
      return 1;
    }
  }
  auto logging = Logging::SetUp(store, run.command);
  if (!logging.ok()) {
    std::cerr << logging.error().message() << std::endl;
    return 1;
  }
  run.ctx = (*logging)->ctx();
  // Set before the hooks run, because a hook may dial through the pool, as register-prefix does.
  if (store.GetBool("allow-insecure")) api::pool::AllowInsecureFallback(true);
  run.ctx->Info("Initializing Corvane",
                {{"ComponentID", store.GetString("id")},
                 {"Description", store.GetString("description")},
                 {"Discovery Server Address", store.GetString("discovery-address")},
                 {"Auth Servers", AuthServers(store)},
                 {"Monitors", log::Value::StringMap(store.GetStringMap("monitor-servers"))}});
  // Errors in the frequency plans only give warnings, and the command still runs.
  for (const Error& err : core::band::InitializeTables(store)) {
    run.ctx->WithError(err)->Warn("Could not initialize the frequency plans");
  }

  if (hooks.pre_run) hooks.pre_run(run);
  if (hooks.run) hooks.run(run);

  // The root's post-run.
  (*logging)->Close();
  return run.exit_status;
}

int Execute(int argc, const char* const* argv, config::Store& store) {
  Tree tree;
  // Now, before anything could rename it; a link that started the process is followed.
  std::error_code ec;
  tree.set_executable(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  auto parsed = tree.Parse(argc, argv, store);
  // An empty chain means that Parse has already printed the help or the error; its status, 0 or
  // 255, becomes the process's.
  if (parsed.chain.empty()) return parsed.status;
  return tree.RunHooks(parsed.chain, store);
}

}  // namespace crv::cmd
