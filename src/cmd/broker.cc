/*
 * Supplies the broker's row of the command table. Running the command logs its addresses, replaces
 * the certificate path in the settings with the file's text, builds the server from them and tears
 * it down once serving ends. The register-prefix sub-command instead acts as a client of
 * discovery: it dials it once and sends one metadata request per prefix, and a failed prefix does
 * not stop the ones after it.
 */
#include <chrono>
#include <iostream>
#include <memory>

#include "api/discovery/discovery.crv.grpc.h"
#include "api/pool/dial.h"
#include "cmd/command.h"
#include "cmd/start.h"
#include "config/value.h"
#include "core/broker/broker.h"
#include "core/types/dev_addr_prefix.h"
#include "utils/security/files.h"

namespace crv::cmd {

namespace broker = core::broker;

namespace {

void PreRun(Run& run) {
  const config::Reader& s = run.settings;
  run.ctx->Info("Initializing Broker",
                {{"Server", ListenAddress(s, "broker")},
                 {"Announce", AnnounceAddress(s, "broker")},
                 {"NetworkServer", s.GetString(broker::kNetworkServerAddressKey)},
                 {"DeduplicationDelay",
                  std::to_string(s.GetInt(broker::kDeduplicationDelayKey))}});
}

// The settings with the network server's certificate as text in place of its file's path.
class WithCertificate final : public config::Reader {
 public:
  // Keeps a reference to base, so the wrapped settings must outlive this object; the certificate
  // text is moved in and owned here.
  WithCertificate(const config::Reader& base, std::string pem)
      : base_(base), pem_(std::move(pem)) {}

  std::string GetString(std::string_view key) const override {
    // The key is lowered before the comparison, so a differently cased spelling also gets the text
    // and not the path. This needs the constant itself to be in lower case.
    if (config::Lower(key) == broker::kNetworkServerCertKey) return pem_;
    return base_.GetString(key);
  }
  std::int64_t GetInt(std::string_view key) const override { return base_.GetInt(key); }
  bool GetBool(std::string_view key) const override { return base_.GetBool(key); }
  std::vector<std::string> GetStringSlice(std::string_view key) const override {
    return base_.GetStringSlice(key);
  }
  config::StringMap GetStringMap(std::string_view key) const override {
    return base_.GetStringMap(key);
  }

 private:
  const config::Reader& base_;
  std::string pem_;
};

void Start(Run& run) {
  run.ctx->Info("Starting");
  auto component = NewComponent(run);

  std::string pem;
  // An empty path is no error: pem stays empty, and the broker reads an empty certificate setting.
  // A path that is set but cannot be read ends in Fatal, which must not return, as *read is used
  // right after.
  if (const std::string path = run.settings.GetString(broker::kNetworkServerCertKey);
      !path.empty()) {
    auto read = utils::security::ReadFile(path);
    if (!read.ok()) {
      run.ctx->WithError(read.error())->Fatal("Could not get Networkserver certificate");
    }
    pem = std::move(*read);
  }
  const WithCertificate settings(run.settings, std::move(pem));
  auto server = std::make_unique<broker::Broker>(settings);
  ServeUntilStopped(run, *component, *server);
  // The server goes before the component it was served with, and while the settings it was built
  // from are still alive.
  server.reset();
  component.reset();
}

// Held as text and parsed when the command runs, so that a bad value is reported through the
// command's logger.
struct RegisterPrefixOptions {
  // Each registration's, in seconds: a discovery that never answers cannot hold the command.
  std::string deadline = "30";
};

// With no arguments this prints the usage and leaves the exit status at 0. Otherwise each argument
// stands alone: of three prefixes with a malformed second, the first and third are still sent, and
// the status becomes 1.
void RegisterPrefix(Run& run, const RegisterPrefixOptions& o) {
  if (run.args.empty()) {
    std::cerr << run.usage;
    return;
  }
  const auto seconds = config::ParseDecimal(o.deadline);
  if (!seconds || *seconds <= 0) {
    run.ctx->WithField("deadline", o.deadline)->Fatal("Could not read the deadline");
  }
  const std::string ca =
      utils::security::KeyDirPath(run.settings.GetString("key-dir"), "ca.cert");
  // An unreadable ca.cert is passed over silently, and roots that cannot be added only give a
  // warning. Both come before Dial so that the connection can use the added roots.
  if (auto roots = utils::security::ReadFile(ca); roots.ok()) {
    if (!api::pool::Global().AddRootCAs(*roots).ok()) {
      run.ctx->Warnf("Could not add root certificates from {}", ca);
    }
  }
  auto conn = api::pool::Dial(run.settings.GetString("discovery-address"));
  if (!conn.ok()) run.ctx->WithError(conn.error())->Fatal("Could not connect to Discovery server");
  api::discovery::DiscoveryClient client(*conn);

  const std::string id = run.settings.GetString("id");
  const auto ctx = rpc::server::Context().WithOutgoingMetadata(
      {{"service-name", "broker"}, {"id", id}, {"token", run.settings.GetString("auth-token")}});
  bool failed = false;
  for (const std::string& arg : run.args) {
    auto log = run.ctx->WithField("Prefix", arg);
    auto prefix = core::types::ParseDevAddrPrefix(arg);
    if (!prefix.ok()) {
      log->WithError(prefix.error())->Error("Could not register prefix");
      failed = true;
      continue;
    }
    api::discovery::MetadataRequest req;
    req.ServiceName = "broker";
    req.ID = id;
    req.Metadata = api::discovery::Metadata{api::discovery::Metadata_DevAddrPrefix{prefix->Bytes()}};
    rpc::server::CallOptions call;
    // The deadline is a point in time, so it is taken anew for each prefix: at 30 seconds, three
    // unanswered requests take about 90 seconds in all.
    call.deadline = std::chrono::system_clock::now() + std::chrono::seconds(*seconds);
    auto added = client.AddMetadata(ctx, req, call);
    if (!added.ok()) {
      log->WithError(added.error())->Error("Could not register prefix");
      failed = true;
      continue;
    }
    log->Info("Registered prefix");
  }
  if (failed) run.exit_status = 1;
}

// The option writes into o->deadline by reference while the hook holds a copy of the shared
// pointer; that copy keeps the target alive after this function returns. The empty group name
// hides the flag from the help text.
void AddRegisterPrefix(Tree& tree, CLI::App& broker) {
  auto o = std::make_shared<RegisterPrefixOptions>();
  CLI::App& c = tree.Add(broker, "register-prefix", "Register a prefix to this Broker",
                         "crv broker register prefix registers a prefix to this Broker",
                         {{}, [o](Run& run) { RegisterPrefix(run, *o); }}, true);
  c.add_option("--deadline", o->deadline, "Seconds each registration may take (default 30)")
      ->group("");
}

}  // namespace

ComponentCommand BrokerCommand() {
  return {.name = "broker",
          .short_text = "Corvane broker",
          .pre_run = PreRun,
          .run = Start,
          .add_commands = AddRegisterPrefix};
}

}  // namespace crv::cmd
