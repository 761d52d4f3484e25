#include "cmd/keys.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "account/claims/claims.h"
#include "cmd/command.h"
#include "config/value.h"
#include "utils/security/cert.h"
#include "utils/security/keys.h"

namespace crv::cmd {

std::vector<std::string> Uniq(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

Result<std::string> SignComponentToken(const utils::security::PrivateKey& key,
                                       const std::string& issuer, const std::string& subject,
                                       const std::string& type, std::int64_t valid_days,
                                       std::chrono::system_clock::time_point now) {
  account::claims::ComponentClaims c;
  const std::int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  c.Issuer = issuer;
  c.Subject = subject;
  c.Type = type;
  c.IssuedAt = t;
  c.NotBefore = t;
  if (valid_days > 0) c.ExpiresAt = t + valid_days * 24 * 3600;
  return account::claims::Sign(utils::security::JWSAlgorithm::kES256, account::claims::ToJSON(c),
                               key);
}

Hook GenKeypairRun() {
  return [](Run& run) {
    const std::string dir = run.settings.GetString("key-dir");
    if (auto st = utils::security::GenerateKeypair(dir); !st.ok()) {
      run.ctx->WithError(st.error())->Fatal("Could not generate keypair");
    }
    run.ctx->Info("Done", {{"TLSDir", dir}});
  };
}

Hook GenCertRun() {
  return [](Run& run) {
    const std::string dir = run.settings.GetString("key-dir");
    std::vector<std::string> hosts;
    if (std::string a = run.settings.GetString(run.component + ".server-address-announce");
        !a.empty()) {
      hosts.push_back(std::move(a));
    }
    hosts.insert(hosts.end(), run.args.begin(), run.args.end());
    const std::string name = run.settings.GetString("id") + " " + run.component;
    if (auto st = utils::security::GenerateCert(dir, name, Uniq(std::move(hosts))); !st.ok()) {
      run.ctx->WithError(st.error())->Fatal("Could not generate certificate");
    }
    run.ctx->Info("Done", {{"TLSDir", dir}});
  };
}

namespace {

// The options of an authorize command, as given.
struct AuthorizeOptions {
  std::string valid = "0";
  std::string issuer = "local";
};

// Signs and prints the token between two empty lines, so that it can be copied.
void Authorize(Run& run, const AuthorizeOptions& o, std::size_t want_args, bool discovery) {
  if (run.args.size() != want_args) {
    std::cerr << run.usage;
    return;
  }
  auto key = utils::security::LoadKeypair(run.settings.GetString("key-dir"));
  if (!key.ok()) run.ctx->WithError(key.error())->Fatal("Could not load security keys");
  auto days = config::ParseDecimal(o.valid);
  if (!days) {
    run.ctx->WithField("valid", o.valid)->Fatal("Could not read TTL");
  }
  const std::string& id = run.args.back();
  auto token = discovery ? SignComponentToken(*key, o.issuer, id, run.args.front(), *days,
                                              std::chrono::system_clock::now())
                         : SignComponentToken(*key, run.settings.GetString("id"), id, "", *days,
                                              std::chrono::system_clock::now());
  if (!token.ok()) run.ctx->WithError(token.error())->Fatal("Could not sign JWT");
  run.ctx->Info(discovery ? "Generated token" : "Generated NS token", {{"ID", id}});
  std::cout << "\n" << *token << "\n\n" << std::flush;
}

}  // namespace

void AddDiscoveryAuthorize(Tree& tree, CLI::App& discovery) {
  auto o = std::make_shared<AuthorizeOptions>();
  CLI::App& a = tree.Add(
      discovery, "authorize", "Generate a token that components should use to announce themselves",
      "crv discovery authorize generates a token that components should use to announce "
      "themselves",
      {{}, [o](Run& run) { Authorize(run, *o, 2, true); }}, true);
  a.group("");  // hidden from the listings
  a.add_option("--valid", o->valid, "The number of days the token is valid (default 0)");
  a.add_option("--issuer", o->issuer, "The issuer ID to use (default local)");
}

void AddNetworkServerAuthorize(Tree& tree, CLI::App& networkserver) {
  auto o = std::make_shared<AuthorizeOptions>();
  CLI::App& a = tree.Add(
      networkserver, "authorize", "Generate a token that Brokers should use to connect",
      "crv networkserver authorize generates a token that Brokers should use to connect",
      {{}, [o](Run& run) { Authorize(run, *o, 1, false); }}, true);
  a.add_option("--valid", o->valid, "The number of days the token is valid (default 0)");
}

}  // namespace crv::cmd
