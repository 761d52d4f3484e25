/*
 * Tests the Store's order of sources, its conversions, its YAML loading and its derived names,
 * then checks that MemoryReader converts alike. Each test that needs an environment builds an Env
 * and hands its Lookup to the Store, so variables can be changed while the Store is in use. The
 * expected defaults come from the key table, so a change there has to be matched here.
 */
#include "config/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "config/keys.h"
#include "config/memory_reader.h"
#include "core/band/config.h"
#include "testing/temp_dir.h"

namespace crv::config {
namespace {

// An environment of the test's own, so that the host's variables take no part.
struct Env {
  // The trailing slash makes the key-dir default pass through path cleaning: "/home/op/" with
  // "/.crv" has a double slash until it is normalized.
  std::map<std::string, std::string> vars{{"HOME", "/home/op/"}};
  EnvLookup Lookup() {
    // The lambda holds a pointer to this Env, not a copy of vars. The Env must therefore outlive
    // each Store made from it, and a later change to vars shows at the next lookup.
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(Store, SourcesInOrder) {
  // The router's port: environment over file, a given flag over both, else the flag default.
  Env env;
  Store none(env.Lookup());
  EXPECT_EQ(none.GetInt("router.server-port"), 1901);

  Store file_only(env.Lookup());
  // Both names are in mixed case, so this passes only if the loader lower-cases the component and
  // the setting below it.
  ASSERT_TRUE(file_only.LoadYAML("Router:\n  Server-Port: 3000\n").ok());
  EXPECT_EQ(file_only.GetInt("router.server-port"), 3000);

  env.vars["CRV_ROUTER_SERVER_PORT"] = "2000";
  Store store(env.Lookup());
  ASSERT_TRUE(store.LoadYAML("router:\n  server-port: 3000\n").ok());
  EXPECT_EQ(store.GetInt("router.server-port"), 2000);
  store.SetFlag("router.server-port", std::int64_t{4000});
  EXPECT_EQ(store.GetInt("router.server-port"), 4000);

  // The environment is read at each lookup.
  env.vars["CRV_ROUTER_SERVER_PORT"] = "";
  // Replaces the integer flag 4000 with text, which GetInt parses to 4001; a flag may hold either
  // form.
  store.SetFlag("router.server-port", std::string("4001"));
  EXPECT_EQ(store.GetInt("Router.Server-Port"), 4001);

  // Build data beats every other source.
  env.vars["CRV_VERSION"] = "v9";
  store.SetFlag("version", std::string("v8"));
  ASSERT_TRUE(store.LoadYAML("version: v7\n").ok());
  // At this point the environment, the flag and the file each hold a different version, so the
  // expected text can come only from the build layer.
  store.SetBuild("version", "v2.0.0-dev");
  EXPECT_EQ(store.GetString("version"), "v2.0.0-dev");
  store.SetBuild("gitBranch", "main");
  EXPECT_EQ(store.GetString("gitBranch"), "main");

  // A file value beats a registered default, which beats the flag default.
  Store band(env.Lookup());
  EXPECT_EQ(band.GetInt("eu-rx2-dr"), 3);
  band.RegisterDefault("eu-rx2-dr", std::int64_t{4});
  // Set last and with the larger number, yet the registered 4 still wins: the layer decides, not
  // the order of the calls.
  band.SetFlagDefault("eu-rx2-dr", std::int64_t{9});
  EXPECT_EQ(band.GetInt("eu-rx2-dr"), 4);
  // Zero in the file is a value like any other and must hide the registered 4, not count as unset.
  ASSERT_TRUE(band.LoadYAML("eu-rx2-dr: 0\n").ok());
  // Reads through the base interface that the frequency plans take, to show that it reaches the
  // same layers.
  const core::band::Config& plans = band;
  EXPECT_EQ(plans.GetInt("eu-rx2-dr"), 0);
  EXPECT_EQ(plans.GetInt("us-fsb"), 1);
}

TEST(Store, ValuesThatDoNotConvertReadAsZero) {
  Env env;
  env.vars["CRV_ROUTER_SERVER_PORT"] = "19o1";
  env.vars["CRV_TLS"] = "yes";  // not a boolean form; the default is true
  Store store(env.Lookup());
  // The file holds a good router port, 3000, but the variable's "19o1" is picked first and reads
  // as 0. For the broker, "12ab" starts with digits and still gives 0, as the whole text has to
  // parse.
  ASSERT_TRUE(store.LoadYAML("router:\n  server-port: 3000\nbroker:\n  server-port: 12ab\n").ok());
  EXPECT_EQ(store.GetInt("router.server-port"), 0);
  EXPECT_EQ(store.GetInt("broker.server-port"), 0);
  EXPECT_FALSE(store.GetBool("tls"));
  // A key of another type, or none.
  EXPECT_EQ(store.GetInt("handler.broker-id"), 0);
  EXPECT_TRUE(store.GetStringMap("id").empty());
  EXPECT_EQ(store.GetString("no.such-key"), "");
}

// Each text is read through two keys with opposite defaults. A false on the first and a true on
// the second can then come only from the text itself, not from a default showing through.
TEST(Store, BooleanForms) {
  struct {
    const char* text;
    bool want;
  } cases[] = {{"1", true},     {"t", true},      {"T", true},      {"TRUE", true},
               {"true", true},  {"True", true},   {"0", false},     {"f", false},
               {"F", false},    {"FALSE", false}, {"false", false}, {"False", false},
               {"tRUE", false}, {"on", false}};
  for (const auto& c : cases) {
    Env env;
    env.vars["CRV_HANDLER_MQTT_FIELDS"] = c.text;  // default true
    env.vars["CRV_PUBLIC"] = c.text;               // default false
    Store store(env.Lookup());
    EXPECT_EQ(store.GetBool("handler.mqtt-fields"), c.want) << c.text;
    EXPECT_EQ(store.GetBool("public"), c.want) << c.text;
  }
}

// Contrasts the two ways to read one variable: GetBool goes through the layers and may end at the
// file, while EnvBool asks the environment alone.
TEST(Store, DebugFromItsVariable) {
  Env env;
  Store store(env.Lookup());
  EXPECT_FALSE(store.GetBool("debug"));
  env.vars["CRV_DEBUG"] = "";  // set but empty counts as unset
  EXPECT_FALSE(store.GetBool("debug"));
  EXPECT_FALSE(store.EnvBool("CRV_DEBUG"));
  ASSERT_TRUE(store.LoadYAML("debug: true\n").ok());
  EXPECT_TRUE(store.GetBool("debug"));  // the empty variable leaves the file's value
  env.vars["CRV_DEBUG"] = "true";
  EXPECT_TRUE(store.EnvBool("CRV_DEBUG"));
  EXPECT_FALSE(store.EnvBool("crv_debug"));  // the exact name only
  env.vars["CRV_DEBUG"] = "false";
  EXPECT_FALSE(store.GetBool("debug"));
}

TEST(Store, ListsAndMaps) {
  Env env;
  Store defaults(env.Lookup());
  // Defaults are stored as text and go through the same conversion as environment values: one word
  // becomes a list of one, and a map default has to be a JSON object.
  EXPECT_EQ(defaults.GetStringSlice("discovery.master-auth-servers"),
            std::vector<std::string>{"crv-account-v2"});
  EXPECT_EQ(defaults.GetStringMap("auth-servers"),
            (StringMap{{"crv-account-v2", "https://account.example.org"}}));
  EXPECT_EQ(defaults.GetStringMap("networkserver.prefixes"),
            (StringMap{{"26000000/20", "otaa,abp,world,local,private,testing"}}));
  EXPECT_TRUE(defaults.GetStringMap("monitor-servers").empty());
  EXPECT_EQ(defaults.GetString("key-dir"), "/home/op/.crv");
  EXPECT_EQ(defaults.GetString("discovery-address"), "discovery.example.org:1900");

  // The environment: blank-separated lists, JSON maps; a map replaces its default.
  env.vars["CRV_HANDLER_EXTRA_DEVICE_ATTRIBUTES"] = " model  firmware\tsite ";
  // "Main" keeps its capital, since names in a JSON map are taken as written; only names from the
  // file are lower-cased.
  env.vars["CRV_MONITOR_SERVERS"] = R"({"Main":"localhost:2000","b":"x:1"})";
  env.vars["CRV_AUTH_SERVERS"] = "{not json";
  Store store(env.Lookup());
  EXPECT_EQ(store.GetStringSlice("handler.extra-device-attributes"),
            (std::vector<std::string>{"model", "firmware", "site"}));
  EXPECT_EQ(store.GetStringMap("monitor-servers"),
            (StringMap{{"Main", "localhost:2000"}, {"b", "x:1"}}));
  EXPECT_TRUE(store.GetStringMap("auth-servers").empty());  // does not convert: zero

  // The file: a map replaces its default whole and its names are lower-cased; lists are
  // sequences.
  Env bare;
  Store file(bare.Lookup());
  // Covers both places a map setting can stand: auth-servers at the top level, which the key table
  // must mark as a map, and prefixes one level down, where the mapping itself becomes the value.
  // The capital in "Local" checks the lower-casing of names.
  ASSERT_TRUE(file.LoadYAML(R"(Auth-Servers:
  Local: file:///etc/crv/local.pub
NetworkServer:
  Prefixes:
    27000000/24: otaa
discovery:
  master-auth-servers: [a, b]
)")
                  .ok());
  EXPECT_EQ(file.GetStringMap("auth-servers"), (StringMap{{"local", "file:///etc/crv/local.pub"}}));
  EXPECT_EQ(file.GetStringMap("networkserver.prefixes"), (StringMap{{"27000000/24", "otaa"}}));
  EXPECT_EQ(file.GetStringSlice("discovery.master-auth-servers"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(Store, FileErrors) {
  Env env;
  Store store(env.Lookup());
  test::TempDir dir;
  auto missing = store.LoadFile(dir.path() + "/absent.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.path() + "/absent.yml: No such file or directory");
  // The two texts fail at different points: the unclosed list makes the parser throw, while "just
  // text" parses as a single scalar and is turned down for not being a mapping.
  EXPECT_FALSE(store.LoadYAML("router: [unclosed\n").ok());
  EXPECT_FALSE(store.LoadYAML("just text\n").ok());

  // A file of another extension is still YAML.
  const std::string json = dir.path() + "/crv.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // LoadFile opens it.
  std::ofstream(json) << "router:\n  server-port: 3100\n";
  ASSERT_TRUE(store.LoadFile(json).ok());
  EXPECT_EQ(store.GetInt("router.server-port"), 3100);
}

TEST(Store, Names) {
  EXPECT_EQ(EnvName("router.server-port"), "CRV_ROUTER_SERVER_PORT");
  EXPECT_EQ(EnvName("debug"), "CRV_DEBUG");
  EXPECT_EQ(EnvName("discovery.server-address-announce"), "CRV_DISCOVERY_SERVER_ADDRESS_ANNOUNCE");
  Env env;
  // The double slash in the middle and the one at the end must both go, in the key directory and
  // in the configuration path alike.
  env.vars["HOME"] = "/root//x/";
  EXPECT_EQ(*DefaultKeyDir(env.Lookup()), "/root/x/.crv");
  EXPECT_EQ(DefaultConfigPath(env.Lookup()), "/root/x/.crv.yml");
  const KeyInfo* k = FindKey("Handler.AMQP-Password");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->FlagName(), "amqp-password");
  EXPECT_EQ(k->default_value, "vorla");
}

TEST(MemoryReader, ConvertsAsTheStore) {
  // The mixed-case key checks that the constructor lower-cases names as Set does. The values mix
  // native types with text, so both the direct readings and the parsed ones are covered, and "12x"
  // stands for text that does not convert.
  MemoryReader r{{"Router.Server-Port", std::int64_t{2000}},
                 {"debug", std::string("t")},
                 {"handler.extra-device-attributes", std::string("a b")},
                 {"monitor-servers", StringMap{{"m", "x:1"}}},
                 {"id", std::string("12x")}};
  EXPECT_EQ(r.GetInt("router.server-port"), 2000);
  EXPECT_EQ(r.GetString("router.server-port"), "2000");
  EXPECT_TRUE(r.GetBool("debug"));
  EXPECT_EQ(r.GetStringSlice("handler.extra-device-attributes"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.GetStringMap("monitor-servers"), (StringMap{{"m", "x:1"}}));
  EXPECT_EQ(r.GetInt("id"), 0);
  EXPECT_EQ(r.GetInt("unset"), 0);
}

}  // namespace
}  // namespace crv::config
