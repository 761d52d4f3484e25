/*
 * Describes the settings as one compile-time table, so that a key's type, default and flag are
 * changed in a single place. A row is found through FindKey and names its flag through FlagName.
 * Defaults are kept as text whatever the type, so whoever uses one has to parse it by the row's
 * Type. The table is constant and its strings are literals, which lets pointers to rows and views
 * into them stay valid for the whole run.
 */
#pragma once

// Every setting of the process: its key, type, default, the flag that sets it and the flag's usage
// text. The store takes the defaults from here; the command line binds its flags from here.

#include <span>
#include <string_view>

namespace crv::config {

// Says how the text of a default is to be read: "1901" for kInt, "false" for kBool,
// "crv-account-v2" as a list of one for kStringSlice, a JSON object for kStringMap. Strings, lists
// and maps may have an empty default, as monitor-servers does; the kInt and kBool rows all spell
// out a value, and a new one should too, since an empty text is neither a number nor a truth
// value.
enum class Type { kString, kInt, kBool, kStringSlice, kStringMap };

// The kind decides the flag's name as well as its place: FlagName shortens kComponent keys only.
// Rows of kNone and kBuild have no flag, so their usage is empty. A dot in the key does not make a
// row kComponent: networkserver.prefixes and lorawan.max-tx-power are kNone.
enum class FlagKind {
  kPersistent,  // a flag of the root command, accepted by every command
  kComponent,   // a flag of the component command named before the dot, not of its sub-commands
  kNone,        // file and environment only
  kBuild,       // written by the process entry from the build's stamps
};

// An aggregate that the table fills by position, so the order of the fields is part of every row.
// A new field belongs at the end with a default, as registered has, or the existing rows would
// shift or fail to compile.
struct KeyInfo {
  // Must be in lower case: FindKey lowers the key it is asked for but not this one, so a row with
  // a capital would never be found. It must also be unique, because the scan stops at the first
  // match and a second row would go unseen.
  std::string_view key;
  // Governs the reading of default_value, so the two are changed together.
  Type type;
  // In the environment's form: lists separated by blanks, maps a JSON object. key-dir's default is
  // the home directory's (DefaultKeyDir), not this text.
  std::string_view default_value;
  // For kComponent the key needs the component's name before its first dot, since FlagName cuts
  // there.
  FlagKind flag;
  // Text for the command line's help; empty in the rows that have no flag.
  std::string_view usage;
  // A default registered with the store, which a file's value beats like the flag default does;
  // kept apart so that the order of the sources holds.
  bool registered = false;

  // The flag's name: the key, or the part after the dot for a component's.
  std::string_view FlagName() const {
    // The other kinds keep the whole key: "discovery-address" is the flag's name as it stands.
    if (flag != FlagKind::kComponent) return key;
    // In "router.server-port" the dot is at 6, so the name starts at 7: "server-port". Only the
    // first dot counts; a later one would stay in the name. Without a dot, find gives npos, which
    // plus one wraps to 0 and leaves the whole key.
    return key.substr(key.find('.') + 1);
  }
};

// Default of discovery-address. A component meant for a discovery server of its own has to set
// that key, even when the server runs on the same host.
inline constexpr std::string_view kPublicDiscovery = "discovery.example.org:1900";
// A map of one entry, from the auth server's name to its URL; the raw string spares escaping the
// JSON's quotes. The same name is the default of discovery.master-auth-servers, so a rename has to
// be made in both places.
inline constexpr std::string_view kAuthServersDefault =
    R"({"crv-account-v2":"https://account.example.org"})";

// Some rows depend on each other. The default of broker.networkserver-address, localhost:1903,
// repeats the port of networkserver.server-port, and both 1900s belong to discovery. Component
// flags lose their prefix, so the same short name may recur across components but not within one,
// nor match a root flag, which every command accepts as well: a "router.id" would collide with
// "id". discovery.server-address-announce has no flag and an empty default; AnnounceAddress puts
// "localhost" in its place without reading it.
inline constexpr KeyInfo kKeys[] = {
    // Build data.
    {"version", Type::kString, "", FlagKind::kBuild, ""},
    {"gitbranch", Type::kString, "", FlagKind::kBuild, ""},
    {"gitcommit", Type::kString, "", FlagKind::kBuild, ""},
    {"builddate", Type::kString, "", FlagKind::kBuild, ""},

    // Flags of the root command.
    {"config", Type::kString, "", FlagKind::kPersistent,
     "config file (default \"$HOME/.crv.yml\")"},
    {"no-cli-logs", Type::kBool, "false", FlagKind::kPersistent, "Disable CLI logs"},
    {"log-file", Type::kString, "", FlagKind::kPersistent, "Location of the log file"},
    {"elasticsearch", Type::kString, "", FlagKind::kPersistent,
     "Location of Elasticsearch server for logging"},
    {"elasticsearch-prefix", Type::kString, "", FlagKind::kPersistent,
     "Prefix of the ES index for logging - changes the index from \"<component>-<date>\" to "
     "\"<prefix>-<component>-<date>\""},
    {"elasticsearch-username", Type::kString, "", FlagKind::kPersistent,
     "Username used to connect to the Elasticsearch server"},
    {"elasticsearch-password", Type::kString, "", FlagKind::kPersistent,
     "Password used to connect to the Elasticsearch server"},
    {"id", Type::kString, "", FlagKind::kPersistent, "The id of this component"},
    {"description", Type::kString, "", FlagKind::kPersistent, "The description of this component"},
    {"public", Type::kBool, "false", FlagKind::kPersistent,
     "Announce this component as part of Corvane (public community network)"},
    {"discovery-address", Type::kString, kPublicDiscovery, FlagKind::kPersistent,
     "The address of the Discovery server"},
    {"auth-token", Type::kString, "", FlagKind::kPersistent,
     "The JWT token to be used for the discovery server"},
    {"health-port", Type::kInt, "0", FlagKind::kPersistent,
     "The port number where the health server should be started"},
    {"tls", Type::kBool, "true", FlagKind::kPersistent, "Use TLS"},
    {"min-tls-version", Type::kString, "", FlagKind::kPersistent, "Minimum TLS version"},
    {"allow-insecure", Type::kBool, "false", FlagKind::kPersistent,
     "Allow insecure fallback if TLS unavailable"},
    {"key-dir", Type::kString, "", FlagKind::kPersistent,
     "The directory where public/private keys are stored"},
    {"eu-rx2-dr", Type::kInt, "3", FlagKind::kPersistent,
     "RX2 data rate for the EU band (SF12=0,SF9=3)", true},
    {"us-fsb", Type::kInt, "1", FlagKind::kPersistent,
     "Frequency sub-band for the US band (0-indexed)", true},
    {"au-fsb", Type::kInt, "1", FlagKind::kPersistent,
     "Frequency sub-band for the AU band (0-indexed)", true},

    // Flags of every component command.
    {"router.server-address", Type::kString, "0.0.0.0", FlagKind::kComponent,
     "The IP address to listen for communication"},
    {"broker.server-address", Type::kString, "0.0.0.0", FlagKind::kComponent,
     "The IP address to listen for communication"},
    {"networkserver.server-address", Type::kString, "0.0.0.0", FlagKind::kComponent,
     "The IP address to listen for communication"},
    {"handler.server-address", Type::kString, "0.0.0.0", FlagKind::kComponent,
     "The IP address to listen for communication"},
    {"discovery.server-address", Type::kString, "0.0.0.0", FlagKind::kComponent,
     "The IP address to listen for communication"},
    {"router.server-address-announce", Type::kString, "localhost", FlagKind::kComponent,
     "The public IP address to announce"},
    {"broker.server-address-announce", Type::kString, "localhost", FlagKind::kComponent,
     "The public IP address to announce"},
    {"networkserver.server-address-announce", Type::kString, "localhost", FlagKind::kComponent,
     "The public IP address to announce"},
    {"handler.server-address-announce", Type::kString, "localhost", FlagKind::kComponent,
     "The public IP address to announce"},
    {"router.server-port", Type::kInt, "1901", FlagKind::kComponent, "The port for communication"},
    {"broker.server-port", Type::kInt, "1902", FlagKind::kComponent, "The port for communication"},
    {"networkserver.server-port", Type::kInt, "1903", FlagKind::kComponent,
     "The port for communication"},
    {"handler.server-port", Type::kInt, "1904", FlagKind::kComponent, "The port for communication"},
    {"discovery.server-port", Type::kInt, "1900", FlagKind::kComponent,
     "The port for communication"},
    {"networkserver.redis-address", Type::kString, "localhost:6379", FlagKind::kComponent,
     "Redis server and port"},
    {"handler.redis-address", Type::kString, "localhost:6379", FlagKind::kComponent,
     "Redis host and port"},
    {"discovery.redis-address", Type::kString, "localhost:6379", FlagKind::kComponent,
     "Redis server and port"},
    {"networkserver.redis-password", Type::kString, "", FlagKind::kComponent, "Redis password"},
    {"handler.redis-password", Type::kString, "", FlagKind::kComponent, "Redis password"},
    {"discovery.redis-password", Type::kString, "", FlagKind::kComponent, "Redis password"},
    {"networkserver.redis-db", Type::kInt, "0", FlagKind::kComponent, "Redis database"},
    {"handler.redis-db", Type::kInt, "0", FlagKind::kComponent, "Redis database"},
    {"discovery.redis-db", Type::kInt, "0", FlagKind::kComponent, "Redis database"},
    {"handler.http-address", Type::kString, "0.0.0.0", FlagKind::kComponent,
     "The IP address where the gRPC proxy should listen"},
    {"discovery.http-address", Type::kString, "0.0.0.0", FlagKind::kComponent,
     "The IP address where the gRPC proxy should listen"},
    {"handler.http-port", Type::kInt, "8084", FlagKind::kComponent,
     "The port where the gRPC proxy should listen"},
    {"discovery.http-port", Type::kInt, "8080", FlagKind::kComponent,
     "The port where the gRPC proxy should listen"},

    // Flags of one component.
    {"router.mqtt-address-announce", Type::kString, "", FlagKind::kComponent,
     "MQTT address to announce"},
    {"router.skip-verify-gateway-token", Type::kBool, "false", FlagKind::kComponent,
     "Skip verification of the gateway token"},
    {"broker.networkserver-address", Type::kString, "localhost:1903", FlagKind::kComponent,
     "Networkserver host and port"},
    {"broker.networkserver-cert", Type::kString, "", FlagKind::kComponent,
     "Networkserver certificate to use"},
    {"broker.networkserver-token", Type::kString, "", FlagKind::kComponent,
     "Networkserver token to use"},
    {"broker.deduplication-delay", Type::kInt, "200", FlagKind::kComponent,
     "Deduplication delay (in ms)"},
    {"networkserver.net-id", Type::kInt, "19", FlagKind::kComponent, "LoRaWAN NetID"},
    {"networkserver.force-adr-optimize", Type::kBool, "false", FlagKind::kComponent,
     "Force ADR optimization"},
    {"handler.broker-id", Type::kString, "dev", FlagKind::kComponent,
     "The ID of the CRV Broker as announced in the Discovery server"},
    {"handler.mqtt-address", Type::kString, "", FlagKind::kComponent,
     "MQTT host and port. Leave empty to disable MQTT"},
    {"handler.mqtt-address-announce", Type::kString, "", FlagKind::kComponent,
     "MQTT address to announce (takes value of server-address-announce if empty while enabled)"},
    {"handler.mqtt-username", Type::kString, "", FlagKind::kComponent, "MQTT username"},
    {"handler.mqtt-password", Type::kString, "", FlagKind::kComponent, "MQTT password"},
    {"handler.mqtt-fields", Type::kBool, "true", FlagKind::kComponent, "Enable MQTT Fields"},
    {"handler.amqp-address", Type::kString, "", FlagKind::kComponent,
     "AMQP host and port. Leave empty to disable AMQP"},
    {"handler.amqp-address-announce", Type::kString, "", FlagKind::kComponent,
     "AMQP address to announce (takes value of server-address-announce if empty while enabled)"},
    {"handler.amqp-username", Type::kString, "crv", FlagKind::kComponent, "AMQP username"},
    {"handler.amqp-password", Type::kString, "vorla", FlagKind::kComponent, "AMQP password"},
    {"handler.amqp-exchange", Type::kString, "crv.handler", FlagKind::kComponent, "AMQP exchange"},
    {"handler.extra-device-attributes", Type::kStringSlice, "", FlagKind::kComponent,
     "Extra device attributes to be whitelisted"},
    {"discovery.cache", Type::kBool, "false", FlagKind::kComponent,
     "Add a cache in front of the database"},
    {"discovery.master-auth-servers", Type::kStringSlice, "crv-account-v2", FlagKind::kComponent,
     "Auth servers that are allowed to manage this network"},

    // Settings without a flag.
    {"debug", Type::kBool, "false", FlagKind::kNone, ""},
    {"auth-servers", Type::kStringMap, kAuthServersDefault, FlagKind::kNone, "", true},
    {"monitor-servers", Type::kStringMap, "", FlagKind::kNone, ""},
    {"networkserver.prefixes", Type::kStringMap,
     R"({"26000000/20":"otaa,abp,world,local,private,testing"})", FlagKind::kNone, "", true},
    {"lorawan.max-tx-power", Type::kInt, "0", FlagKind::kNone, ""},
    {"health-host", Type::kString, "0.0.0.0", FlagKind::kNone, ""},
    {"discovery.server-address-announce", Type::kString, "", FlagKind::kNone, ""},
};

// The row of a key (any case); null for a key the table lacks.
const KeyInfo* FindKey(std::string_view key);

}  // namespace crv::config
