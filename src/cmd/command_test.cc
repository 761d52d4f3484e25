/*
 * Tests how the command line, the environment, the configuration file and the build values reach
 * the store, and which command a parse picks. The cases go through ParseArgs, which builds a new
 * Tree for each parse and runs no hooks, so no server or logger starts. Each store gets a fake
 * environment, which keeps the variables of the machine running the tests out of the results.
 * InitConfig is called directly where a file matters, after the flags are in the store.
 */
#include "cmd/command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/value.h"
#include "testing/temp_dir.h"

namespace crv::cmd {
namespace {

using Env = std::map<std::string, std::string>;

// The lookup owns its copy of the map, so it can outlive the caller's. An unknown name gives
// nullopt, while a variable set to "" gives an empty string; SourcesInOrder needs the two kept
// apart.
config::EnvLookup FakeEnv(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct Parsed {
  int status = 0;
  std::string runs;  // the command that would run; empty when none
};

// The program name goes in before the pointers are collected, since inserting later could move the
// strings they point into. The chain points into the local tree, so the command's name is copied
// out before the tree is destroyed.
Parsed ParseArgs(std::vector<std::string> args, config::Store& store) {
  args.insert(args.begin(), "crv");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  Tree tree;
  auto p = tree.Parse(static_cast<int>(argv.size()), argv.data(), store);
  return {p.status, p.chain.empty() ? "" : p.chain.back()->get_name()};
}

TEST(FlagsTest, FormsAsTheStoreTakesThem) {
  using V = config::Value;
  struct Case {
    std::vector<std::string> args;
    std::string key;
    V want;
  };
  // A list flag splits at commas and adds up over repeats, so "a,b" and then "c" give three
  // entries, while the space in "x y" splits nothing. A plain string flag keeps its last value:
  // --id=a and then --id=b gives "b".
  const std::vector<Case> cases = {
      {{"version", "--tls=T"}, "tls", V(true)},
      {{"version", "--tls=False"}, "tls", V(false)},
      {{"version", "--tls"}, "tls", V(true)},
      {{"version", "--public=1"}, "public", V(true)},
      // Decimal, not octal.
      {{"version", "--eu-rx2-dr=010"}, "eu-rx2-dr", V(std::int64_t{10})},
      {{"version", "--health-port", "+7"}, "health-port", V(std::int64_t{7})},
      {{"version", "--health-port=9223372036854775807"}, "health-port",
       V(std::numeric_limits<std::int64_t>::max())},
      {{"discovery", "--master-auth-servers=a,b", "--master-auth-servers", "c"},
       "discovery.master-auth-servers", V(std::vector<std::string>{"a", "b", "c"})},
      {{"discovery", "--master-auth-servers=x y"}, "discovery.master-auth-servers",
       V(std::vector<std::string>{"x y"})},
      // Root flags after the sub-command, and a later command's value over an earlier one's.
      {{"discovery", "--tls=false"}, "tls", V(false)},
      {{"--tls=false", "discovery"}, "tls", V(false)},
      {{"--id=a", "discovery", "--id=b"}, "id", V(std::string("b"))},
      {{"discovery", "--id=a", "--id=b"}, "id", V(std::string("b"))},
      {{"networkserver", "gen-cert", "--id=x", "h1"}, "id", V(std::string("x"))},
      {{"networkserver", "--server-port=4000"}, "networkserver.server-port",
       V(std::int64_t{4000})},
  };
  for (const Case& c : cases) {
    config::Store store(FakeEnv({}));
    const Parsed p = ParseArgs(c.args, store);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(p.status, 0) << what;
    EXPECT_FALSE(p.runs.empty()) << what;
    // Lookup's result is compared as a typed value, so the number 10 stored as the text "10" would
    // not pass.
    EXPECT_EQ(store.Lookup(c.key), std::optional<V>(c.want)) << what;
  }
}

TEST(FlagsTest, RefusedWithStatus255) {
  // The first number here is one above the largest 64-bit value, which the test above accepts.
  // --server-port is refused on version because it belongs to component commands.
  const std::vector<std::vector<std::string>> cases = {
      {"version", "--tls=no"},
      {"version", "--tls=2"},
      {"version", "--health-port=9223372036854775808"},  // 2^63
      {"version", "--health-port=0x10"},
      {"version", "--health-port="},
      {"discovery", "--tls", "false"},  // a boolean takes its value with "="
      {"discovery", "--bogus"},
      {"bogus"},
      {"version", "--server-port=1"},
      // A component's flags belong to its command, not to the command's sub-commands.
      {"networkserver", "gen-cert", "--server-port=5"},
      {"networkserver", "--server-port=5", "gen-cert"},
      {"discovery", "--cache", "gen-keypair"},
      {"networkserver", "discovery"},
      {"-t"},
  };
  for (const auto& args : cases) {
    config::Store store(FakeEnv({}));
    const Parsed p = ParseArgs(args, store);
    EXPECT_EQ(p.status, 255) << testing::PrintToString(args);
    EXPECT_TRUE(p.runs.empty()) << testing::PrintToString(args);
  }
}

// Help counts as success, unlike a refused line: status 0, but still no command to run. The empty
// argument list stands for a bare crv.
TEST(FlagsTest, HelpRunsNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--help"}, {"help"}, {"help", "networkserver"},
        {"discovery", "--help"}, {"networkserver", "gen-cert", "--help"}}) {
    config::Store store(FakeEnv({}));
    const Parsed p = ParseArgs(args, store);
    EXPECT_EQ(p.status, 0) << testing::PrintToString(args);
    EXPECT_TRUE(p.runs.empty()) << testing::PrintToString(args);
  }
}

// A flag wins over the environment, the environment over the file, and the file over the default.
// Each source has its own port (4000, 2000, 3000 and 1900), so a wrong result shows which one was
// taken.
TEST(FlagsTest, SourcesInOrder) {
  test::TempDir dir;
  const std::string file = dir.Path("crv.json");  // read as YAML whatever its name
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("discovery:\n  server-port: 3000\n", f);
    std::fclose(f);
  }
  struct Case {
    Env env;
    std::vector<std::string> flags;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {{}, {}, 3000},
      {{{"CRV_DISCOVERY_SERVER_PORT", "2000"}}, {}, 2000},
      {{{"CRV_DISCOVERY_SERVER_PORT", ""}}, {}, 3000},  // set but empty is unset
      {{{"CRV_DISCOVERY_SERVER_PORT", "2000"}}, {"--server-port=4000"}, 4000},
  };
  for (const Case& c : cases) {
    config::Store store(FakeEnv(c.env));
    std::vector<std::string> args = {"discovery", "--config", file};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The parse must come first: it stores --config, from which InitConfig takes the path.
    ASSERT_EQ(ParseArgs(args, store).status, 0);
    ASSERT_TRUE(InitConfig(store));
    EXPECT_EQ(store.GetInt("discovery.server-port"), c.want);
  }
  // This store has no file, flag or variable, so the built-in default shows through.
  config::Store defaults(FakeEnv({}));
  EXPECT_EQ(defaults.GetInt("discovery.server-port"), 1900);
}

// The environment says v9 and the file v7, yet the build value v2.3.0 is read back. The parse with
// --version=v8 must fail, so a flag cannot compete either.
TEST(FlagsTest, BuildValuesWinOverEverySource) {
  config::Store store(FakeEnv({{"CRV_VERSION", "v9"}}));
  store.SetBuild("version", "v2.3.0");
  // Build values have no flag.
  EXPECT_EQ(ParseArgs({"version", "--version=v8"}, store).status, 255);
  ASSERT_TRUE(store.LoadYAML("version: v7\n").ok());
  EXPECT_EQ(store.GetString("version"), "v2.3.0");
}

TEST(InitConfigTest, AMissingOrBrokenFileFails) {
  test::TempDir dir;
  config::Store missing(FakeEnv({}));
  missing.SetFlag("config", dir.Path("none.yml"));
  EXPECT_FALSE(InitConfig(missing));

  const std::string broken = dir.Path("broken.yml");
  std::FILE* f = std::fopen(broken.c_str(), "w");
  // The list is opened and never closed, so the file exists but is not valid YAML; the case above
  // covers a file that does not exist.
  std::fputs("a: [\n", f);
  std::fclose(f);
  config::Store bad(FakeEnv({}));
  bad.SetFlag("config", broken);
  EXPECT_FALSE(InitConfig(bad));
}

}  // namespace
}  // namespace crv::cmd
