// The built crv as operators run it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>

#include "api/discovery/discovery.crv.grpc.h"
#include "api/handler/handler.crv.grpc.h"
#include "api/networkserver/networkserver.crv.grpc.h"
#include "api/router/router.crv.grpc.h"
#include "core/types/dev_addr_prefix.h"
#include "cmd/cmd_test_util.h"
#include "grpc/crvctx/context.h"
#include "grpc/health/health.crv.grpc.h"
#include "testing/eventually.h"
#include "testing/taken_port.h"
#include "testing/rpc/loopback.h"
#include "utils/elasticsearch/handler/testing.h"

namespace crv::cmd {
namespace {

using crv::test::FreePort;
using crv::test::ReadFile;
using crv::test::TakenPort;
using test::Home;
using test::Process;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(CommandLineTest, ExitStatusesAndOutputs) {
  Home home;
  std::filesystem::remove(home.Path(".crv.yml"));
  {
    auto r = home.Run({"--help"});  // no file is read for help
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("networkserver"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("authorize"), std::string::npos);
  }
  {
    auto r = home.Run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Corvane's backend servers"), std::string::npos) << r.out;
  }
  {
    auto r = home.Run({"help", "discovery"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("--master-auth-servers"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("authorize"), std::string::npos) << r.out;  // hidden
  }
  {
    auto r = home.Run({"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Error when reading config file: open " + home.Path(".crv.yml"), 0),
              0u)
        << r.out;
  }
  {
    auto r = home.Run({"bogus"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("bogus"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("bogus"), std::string::npos) << r.out;
  }
  {
    auto r = home.Run({"networkserver", "--server-port=5", "gen-cert"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("unknown flag: --server-port"), std::string::npos) << r.out;
  }
}

TEST(CommandLineTest, RelativeLogFileAppendedAcrossRuns) {
  Home home;
  for (int i = 0; i < 2; ++i) {
    // Relative to the working directory: the process runs in the test's.
    const std::string rel = std::filesystem::relative(home.log()).string();
    auto r = home.Run({"version", "--no-cli-logs", "--log-file", rel});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Using config file: " + home.Path(".crv.yml") + "\n");
  }
  EXPECT_EQ(Count(ReadFile(home.log()), "\"Initializing Corvane\""), 2u);
  EXPECT_EQ(Count(ReadFile(home.log()), "\"This is not an official crv build\""), 2u);

  // A build without stamps never updates itself.
  auto r = home.Run({"selfupdate", "--no-cli-logs", "--log-file", home.log()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadFile(home.log()).find(
                "You are not using an official crv build. Not proceeding with the update"),
            std::string::npos);
}

// A server process of the built crv on free ports, with its log file.
class Server {
 public:
  Server(Home& home, std::vector<std::string> args, int port = 0, Process::Env env = {})
      : home_(home) {
    port_ = port != 0 ? port : FreePort();
    health_port_ = FreePort();
    args.insert(args.end(), {"--no-cli-logs", "--log-file", home.log(), "--tls=false",
                             "--server-address=127.0.0.1", "--server-port=" + std::to_string(port_),
                             "--health-port=" + std::to_string(health_port_)});
    env["CRV_HEALTH_HOST"] = "127.0.0.1";
    process_ = std::make_unique<Process>(CRV_BINARY, args, home.Env(std::move(env)));
  }
  int port() const { return port_; }
  int health_port() const { return health_port_; }
  Process& process() { return *process_; }
  std::string Log() const { return ReadFile(home_.log()); }
  const rpc::server::Connection& Connect() {
    if (!conn_) {
      conn_ = std::make_unique<rpc::server::Connection>(::grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(port_), ::grpc::InsecureChannelCredentials()));
    }
    return *conn_;
  }
  // Whether the gRPC health service answers SERVING before the process ends.
  bool Serving() {
    return crv::test::Eventually(
        [&] {
          if (!process_->Running()) return true;
          rpc::health::HealthClient client(Connect());
          auto r = client.Check(rpc::server::Context(), {},
                                crv::test::Within(std::chrono::milliseconds(500)));
          return r.ok() && r->Status == rpc::health::HealthCheckResponse_ServingStatus::SERVING;
        },
        std::chrono::seconds(60)) &&
           process_->Running();
  }
  std::string HealthPage(const std::string& path) const {
    httplib::Client c("127.0.0.1", health_port_);
    auto res = c.Get(path.c_str());
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }

 private:
  Home& home_;
  int port_ = 0, health_port_ = 0;
  std::unique_ptr<Process> process_;
  std::unique_ptr<rpc::server::Connection> conn_;
};

std::string Keys(Home& home, const std::string& component) {
  auto r = home.Run({component, "gen-keypair", "--no-cli-logs"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return ReadFile(home.keys() + "/server.pub");
}

TEST(DiscoveryProcessTest, ServesAndStopsOnSIGTERM) {
  Home home;
  Keys(home, "discovery");
  home.WriteConfig("auth-servers:\n  test: file://" + home.keys() + "/server.pub\n" +
                   "  other: https://admin:hunter2@account.example.org/\n");
  crv::utils::elasticsearch::handler::test::BulkServer es;
  const int http_port = FreePort();
  Server s(home, {"discovery", "--redis-address", test::RedisAddress(), "--http-address",
                  "127.0.0.1", "--http-port", std::to_string(http_port), "--elasticsearch",
                  es.Address(), "--elasticsearch-prefix", "x", "--elasticsearch-username", "es",
                  "--elasticsearch-password", "es-secret", "--cache"});
  ASSERT_TRUE(s.Serving()) << s.Log() << s.process().Stderr();

  api::discovery::DiscoveryClient client(s.Connect());
  api::discovery::GetServiceRequest req;
  req.ServiceName = "router";
  auto all = client.GetAll(rpc::server::Context(), req, crv::test::Within());
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(s.HealthPage("/healthz"), "200 Status is HEALTHY");

  httplib::Client http("127.0.0.1", http_port);
  auto res = http.Get("/announcements/router");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  s.process().Signal(SIGTERM);
  EXPECT_EQ(s.process().Wait(), 0) << s.process().Stderr();
  const std::string log = s.Log();
  EXPECT_NE(log.find("\"fields\":{\"signal\":\"terminated\"},\"level\":\"info\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"other\":\"https://account.example.org/\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"message\":\"Proxy HTTP request\""), std::string::npos) << log;

  // The last batch reached Elasticsearch before the process ended.
  auto got = es.WaitFor(1, std::chrono::seconds(1));
  std::string sent;
  for (const auto& r : got) {
    sent += r.body;
    EXPECT_EQ(r.authorization, "Basic ZXM6ZXMtc2VjcmV0");
  }
  EXPECT_NE(sent.find("signal received"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"_index\":\"x-discovery-"), std::string::npos) << sent;
  for (const std::string& out : {log, sent, s.process().Stdout(), s.process().Stderr()}) {
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
    EXPECT_EQ(out.find("admin"), std::string::npos);
    EXPECT_EQ(out.find("es-secret"), std::string::npos);
  }
}

TEST(DiscoveryProcessTest, TakenPortsAreFatal) {
  Home home;
  Keys(home, "discovery");
  // Also where the holder allows sharing the port, as another instance's gRPC server does.
  for (const bool shared : {false, true}) {
    TakenPort taken(shared);
    Server s(home, {"discovery", "--redis-address", test::RedisAddress(), "--http-port", "0"},
             taken.port());
    EXPECT_EQ(s.process().Wait(), 1) << "shared " << shared;
    EXPECT_NE(s.Log().find("\"level\":\"fatal\",\"timestamp\""), std::string::npos) << s.Log();
    EXPECT_NE(s.Log().find("Could not start gRPC server"), std::string::npos) << s.Log();
    std::filesystem::remove(home.log());
  }
  {
    TakenPort taken;
    Server s(home, {"discovery", "--redis-address", test::RedisAddress(), "--http-address",
                    "127.0.0.1", "--http-port", std::to_string(taken.port())});
    EXPECT_EQ(s.process().Wait(), 1);
    EXPECT_NE(s.Log().find("Error in gRPC proxy"), std::string::npos) << s.Log();
  }
}

// Breaks the socket that process pid listens on at port under it, through a duplicate of its
// descriptor; whether one was found.
bool BreakListeningSocket(pid_t pid, int port) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool broken = false;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    int target = -1;
    try {
      target = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t olen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        a.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &olen) == 0 && listening) {
      broken = ::shutdown(fd, SHUT_RDWR) == 0;
    }
    ::close(fd);
    if (broken) break;
  }
  ::close(pidfd);
  return broken;
}

TEST(DiscoveryProcessTest, AGatewayThatBreaksWhileServingIsFatal) {
  Home home;
  Keys(home, "discovery");
  const int http_port = FreePort();
  Server s(home, {"discovery", "--redis-address", test::RedisAddress(), "--http-address",
                  "127.0.0.1", "--http-port", std::to_string(http_port)});
  ASSERT_TRUE(s.Serving()) << s.Log() << s.process().Stderr();
  httplib::Client http("127.0.0.1", http_port);
  ASSERT_TRUE(crv::test::Eventually(
      [&] {
        auto res = http.Get("/announcements/router");
        return res && res->status == 200;
      },
      std::chrono::seconds(30)));

  ASSERT_TRUE(BreakListeningSocket(s.process().pid(), http_port));
  EXPECT_EQ(s.process().Wait(), 1) << s.process().Stderr();
  const std::string log = s.Log();
  EXPECT_NE(log.find("Error in gRPC proxy"), std::string::npos) << log;
  EXPECT_NE(log.find("http: the listening socket failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("signal received"), std::string::npos) << log;
}

TEST(NetworkServerProcessTest, ServesABrokerWithItsToken) {
  Home home;
  Keys(home, "networkserver");
  home.WriteConfig(
      "id: ns1\n"
      "networkserver:\n  prefixes:\n    zz/8: otaa\n    26000000/20: otaa,abp,world,local,private,testing\n");
  auto authorized = home.Run({"networkserver", "authorize", "b1", "--no-cli-logs"});
  ASSERT_EQ(authorized.status, 0) << authorized.err;
  const std::string prefix = "Using config file: " + home.Path(".crv.yml") + "\n\n";
  ASSERT_EQ(authorized.out.rfind(prefix, 0), 0u) << authorized.out;
  const std::string token =
      authorized.out.substr(prefix.size(), authorized.out.size() - prefix.size() - 2);
  ASSERT_EQ(authorized.out.substr(authorized.out.size() - 2), "\n\n");

  Server s(home, {"networkserver", "--redis-address", test::RedisAddress()});
  ASSERT_TRUE(s.Serving()) << s.Log() << s.process().Stderr();
  api::networkserver::NetworkServerClient client(s.Connect());
  auto ctx = rpc::server::Context().WithOutgoingMetadata({{"id", "b1"}, {"token", token}});
  api::networkserver::DevicesRequest req;
  auto devices = client.GetDevices(ctx, req, crv::test::Within());
  EXPECT_TRUE(devices.ok()) << devices.error().message();
  auto refused = client.GetDevices(
      rpc::server::Context().WithOutgoingMetadata({{"id", "b2"}, {"token", token}}), req,
      crv::test::Within());
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(crv::test::Eventually(
      [&] {
        return s.HealthPage("/metrics").find("crv_networkserver_registered_devices") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << s.HealthPage("/metrics");

  s.process().Signal(SIGINT);
  EXPECT_EQ(s.process().Wait(), 0) << s.process().Stderr();
  const std::string log = s.Log();
  EXPECT_EQ(Count(log, "Could not use DevAddr Prefix. Skipping."), 1u) << log;
  EXPECT_NE(log.find("Using DevAddr prefix 26000000/20 (otaa,abp,world,local,private,testing)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"NetID\":\"19\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"signal\":\"interrupt\""), std::string::npos) << log;
}

TEST(NetworkServerProcessTest, LaterSignalsDoNotCutTheShutDownShort) {
  Home home;
  Keys(home, "networkserver");
  crv::utils::elasticsearch::handler::test::BulkServer es;
  Server s(home, {"networkserver", "--redis-address", test::RedisAddress(), "--elasticsearch",
                  es.Address()});
  ASSERT_TRUE(s.Serving()) << s.Log() << s.process().Stderr();
  // The last batch is held: the process waits for it after its shut-down.
  es.Hold();
  s.process().Signal(SIGTERM);
  ASSERT_TRUE(crv::test::Eventually([&] {
    for (const auto& r : es.WaitFor(1, std::chrono::milliseconds(10))) {
      if (r.body.find("signal received") != std::string::npos) return true;
    }
    return false;
  }));
  s.process().Signal(SIGINT);
  s.process().Signal(SIGTERM);
  es.Release();
  EXPECT_EQ(s.process().Wait(), 0) << s.process().Stderr();
  EXPECT_EQ(Count(s.Log(), "\"message\":\"signal received\""), 1u) << s.Log();
}

TEST(NetworkServerProcessTest, RedisDownForGoodIsFatal) {
  Home home;
  Keys(home, "networkserver");
  Server s(home, {"networkserver", "--redis-address", "127.0.0.1:" + std::to_string(FreePort())});
  EXPECT_EQ(s.process().Wait(), 1);
  const std::string log = s.Log();
  EXPECT_EQ(Count(log, "Could not connect to Redis. Retrying..."), 10u) << log;
  EXPECT_NE(log.find("Could not initialize database connection"), std::string::npos) << log;
  EXPECT_EQ(log.find("Could not initialize component"), std::string::npos) << log;
}

TEST(NetworkServerProcessTest, WithoutKeysItStopsAtTheComponent) {
  Home home;
  Server s(home, {"networkserver", "--redis-address", test::RedisAddress()});
  EXPECT_EQ(s.process().Wait(), 1);
  EXPECT_NE(s.Log().find("Could not initialize component"), std::string::npos) << s.Log();
}

// The token with which component or gateway id of type announces or identifies itself, by the
// discovery's own account server ("test"): signed with the key of the home it is run in.
std::string Token(Home& home, const std::string& type, const std::string& id) {
  auto r = home.Run({"discovery", "authorize", type, id, "--issuer", "test", "--no-cli-logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t start = r.out.find("\n\n");
  if (start == std::string::npos || r.out.size() < start + 4) return "";
  return r.out.substr(start + 2, r.out.size() - start - 4);
}

std::string BrokerToken(Home& discovery_home, const std::string& id) {
  return Token(discovery_home, "broker", id);
}

TEST(BrokerProcessTest, AnnouncedToDiscoveryItServesRegistersPrefixesAndStops) {
  Home dhome, bhome;
  Keys(dhome, "discovery");
  Keys(bhome, "broker");
  // The network server's certificate, which the broker trusts alone: its text, not its path,
  // reaches the broker, or the broker's start-up would fail to parse it.
  auto cert = bhome.Run({"broker", "gen-cert", "--no-cli-logs"});
  ASSERT_EQ(cert.status, 0) << cert.out << cert.err;
  Server d(dhome, {"discovery", "--redis-address", test::RedisAddress(), "--http-port", "0",
                   "--master-auth-servers", "test"});
  ASSERT_TRUE(d.Serving()) << d.Log() << d.process().Stderr();

  // Unique per run: the discovery keeps its announcements in the shared Redis.
  const std::string id = "b" + std::to_string(::getpid());
  const std::string token = BrokerToken(dhome, id);
  ASSERT_FALSE(token.empty());
  const std::string discovery = "127.0.0.1:" + std::to_string(d.port());
  const std::vector<std::string> peer{"--id", id, "--auth-token", token, "--discovery-address",
                                      discovery, "--allow-insecure"};
  std::vector<std::string> args{"broker", "--networkserver-address",
                                "127.0.0.1:" + std::to_string(FreePort()),
                                "--networkserver-cert", bhome.keys() + "/server.cert"};
  args.insert(args.end(), peer.begin(), peer.end());
  Server b(bhome, args);
  ASSERT_TRUE(b.Serving()) << b.Log() << b.process().Stderr();
  EXPECT_EQ(b.HealthPage("/healthz"), "200 Status is HEALTHY");

  std::vector<std::string> reg{"broker", "register-prefix", "26000000/20", "zz", "26000000/16",
                               "--no-cli-logs", "--log-file", bhome.Path("register.log")};
  reg.insert(reg.end(), peer.begin(), peer.end());
  auto r = bhome.Run(reg);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string log = ReadFile(bhome.Path("register.log"));
  EXPECT_EQ(Count(log, "\"Registered prefix\""), 2u) << log;
  EXPECT_EQ(Count(log, "\"Could not register prefix\""), 1u) << log;
  EXPECT_NE(log.find("\"Prefix\":\"zz\""), std::string::npos) << log;

  api::discovery::DiscoveryClient client(d.Connect());
  api::discovery::GetRequest get;
  get.ServiceName = "broker";
  get.ID = id;
  auto got = client.Get(rpc::server::Context(), get, crv::test::Within());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->NetAddress, "localhost:" + std::to_string(b.port()));
  std::vector<std::vector<std::uint8_t>> prefixes;
  for (const auto& m : got->Metadata) prefixes.push_back(m.GetDevAddrPrefix());
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::vector<std::uint8_t>>{
                          core::types::ParseDevAddrPrefix("26000000/16")->Bytes(),
                          core::types::ParseDevAddrPrefix("26000000/20")->Bytes()}));

  b.process().Signal(SIGTERM);
  EXPECT_EQ(b.process().Wait(), 0) << b.process().Stderr();
  EXPECT_NE(b.Log().find("\"Initializing Broker\""), std::string::npos) << b.Log();
  EXPECT_NE(b.Log().find("\"signal\":\"terminated\""), std::string::npos) << b.Log();
  d.process().Signal(SIGTERM);
  EXPECT_EQ(d.process().Wait(), 0) << d.process().Stderr();
}

// Seconds since the epoch of the log file's first entry with message; none without one.
std::optional<double> EntryTime(const std::string& log, const std::string& message) {
  const std::size_t at = log.find("\"message\":\"" + message + "\"");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const std::size_t ts = log.find("\"timestamp\":\"", line);
  if (ts == std::string::npos || ts > at) return std::nullopt;
  std::tm tm{};
  double sec = 0;
  if (std::sscanf(log.c_str() + ts + 13, "%d-%d-%dT%d:%d:%lf", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + sec;
}

TEST(BrokerProcessTest, RegisterPrefixEndsAtItsDeadlineAgainstASilentDiscovery) {
  Home home;
  std::ofstream(home.keys() + "/ca.cert") << "no certificate\n";
  TakenPort silent;  // the connection is taken, and nothing ever answers on it
  auto r = home.Run({"broker", "register-prefix", "26000000/20", "--deadline", "1",
                     "--discovery-address", "127.0.0.1:" + std::to_string(silent.port()),
                     "--no-cli-logs", "--log-file", home.log()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string log = ReadFile(home.log());
  EXPECT_NE(log.find("DeadlineExceeded"), std::string::npos) << log;
  // The call's own deadline, not the pool's 10 s for calls that have none.
  auto began = EntryTime(log, "Initializing Corvane");
  auto failed = EntryTime(log, "Could not register prefix");
  ASSERT_TRUE(began && failed) << log;
  EXPECT_LT(*failed - *began, 8.0) << log;
  EXPECT_NE(log.find("Could not add root certificates from " + home.keys() + "/ca.cert"),
            std::string::npos)
      << log;
}

TEST(BrokerProcessTest, StartAndRegistrationFailures) {
  Home home;
  Keys(home, "broker");
  {
    Server s(home, {"broker", "--networkserver-cert", home.Path("missing.cert")});
    EXPECT_EQ(s.process().Wait(), 1);
    EXPECT_NE(s.Log().find("Could not get Networkserver certificate"), std::string::npos)
        << s.Log();
  }
  {
    auto r = home.Run({"broker", "register-prefix", "--no-cli-logs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("register-prefix"), std::string::npos) << r.err;
  }
}

// A discovery that takes the announcements of components with tokens of its own key.
class Discovery {
 public:
  Discovery() {
    Keys(home, "discovery");
    server = std::make_unique<Server>(
        home, std::vector<std::string>{"discovery", "--redis-address", test::RedisAddress(),
                                       "--http-port", "0", "--master-auth-servers", "test"});
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server->port()); }
  // What a component with its token needs to reach and announce itself here.
  std::vector<std::string> Peer(const std::string& type, const std::string& id) {
    return {"--id", id, "--auth-token", Token(home, type, id), "--discovery-address", Address(),
            "--allow-insecure"};
  }
  // The announcement of id, or a failed test.
  api::discovery::Announcement Get(const std::string& service, const std::string& id) {
    api::discovery::DiscoveryClient client(server->Connect());
    api::discovery::GetRequest get;
    get.ServiceName = service;
    get.ID = id;
    auto got = client.Get(rpc::server::Context(), get, crv::test::Within());
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : api::discovery::Announcement{};
  }
  // The account-server entry under which the other components trust this discovery's tokens.
  std::string AuthServers() const {
    return "auth-servers:\n  test: file://" + home.keys() + "/server.pub\n";
  }

  Home home;
  std::unique_ptr<Server> server;
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RouterProcessTest, AnnouncedItChecksGatewayTokensAgainstTheAccountServer) {
  Discovery d;
  ASSERT_TRUE(d.server->Serving()) << d.server->Log() << d.server->process().Stderr();
  Home home;
  Keys(home, "router");
  home.WriteConfig(d.AuthServers());
  const std::string id = "r" + std::to_string(::getpid());
  Server r(home, Join({"router", "--mqtt-address-announce", "mqhost:1883"}, d.Peer("router", id)));
  ASSERT_TRUE(r.Serving()) << r.Log() << r.process().Stderr();
  EXPECT_EQ(r.HealthPage("/healthz"), "200 Status is HEALTHY");

  const auto a = d.Get("router", id);
  EXPECT_EQ(a.NetAddress, "localhost:" + std::to_string(r.port()));
  EXPECT_EQ(a.MqttAddress, "mqhost:1883");  // as given, no port added

  const std::string gw = "gw" + std::to_string(::getpid());
  api::router::RouterClient client(r.Connect());
  const auto call = [&](const std::string& token) {
    auto ctx = rpc::server::Context().WithOutgoingMetadata({{"id", gw}, {"token", token}});
    auto res = client.Activate(ctx, api::router::DeviceActivationRequest{}, crv::test::Within());
    return res.ok() ? std::string("ok") : res.error().message();
  };
  // A token of the account server passes the identity check: the join fails only for want of a
  // subscription to send its answer on.
  const std::string valid = call(Token(d.home, "gateway", gw));
  EXPECT_NE(valid.find("not available for downlink"), std::string::npos) << valid;
  // The same claims signed by another key, and another gateway's token, do not.
  const std::string forged = call(Token(home, "gateway", gw));
  EXPECT_NE(forged.find("Gateway token invalid"), std::string::npos) << forged;
  const std::string other = call(Token(d.home, "gateway", gw + "x"));
  EXPECT_NE(other.find("not consistent"), std::string::npos) << other;

  r.process().Signal(SIGTERM);
  EXPECT_EQ(r.process().Wait(), 0) << r.process().Stderr();
  EXPECT_NE(r.Log().find("\"Initializing Router\""), std::string::npos) << r.Log();
  EXPECT_NE(r.Log().find("\"signal\":\"terminated\""), std::string::npos) << r.Log();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The handler announces itself before it links to its broker, so its announcement shows what
// it made of its settings even when no broker is there to link to.
TEST(HandlerProcessTest, AnnouncesItsPublishersAndGatewayThenNeedsItsBroker) {
  const std::string mqtt = Env("CRV_MQTT_ADDRESS"), amqp = Env("CRV_AMQP_ADDRESS");
  if (mqtt.empty() || amqp.empty()) GTEST_SKIP() << "needs the test mosquitto and rabbitmq-server";
  Discovery d;
  ASSERT_TRUE(d.server->Serving()) << d.server->Log() << d.server->process().Stderr();
  const auto port = [](const std::string& address) { return address.substr(address.rfind(':')); };
  const std::string pid = std::to_string(::getpid());
  const int http_port = FreePort();
  struct Case {
    std::vector<std::string> args;
    std::string api, mqtt, amqp, warning;
  } cases[] = {
      {{"--mqtt-address", mqtt, "--mqtt-address-announce", "mqhost", "--amqp-address", amqp,
        "--http-address", "127.0.0.1", "--http-port", std::to_string(http_port)},
       "http://localhost:" + std::to_string(http_port),
       "mqhost" + port(mqtt),
       "localhost" + port(amqp),  // the handler's own announce host
       ""},
      {{"--http-port", "0"}, "", "", "", "MQTT is not enabled in your configuration"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    Home home;
    Keys(home, "handler");
    home.WriteConfig(d.AuthServers());
    const std::string id = "h" + pid + "n" + std::to_string(i);
    Server h(home,
             Join(Join({"handler", "--redis-address", test::RedisAddress(), "--broker-id",
                        "nobroker"},
                       c.args),
                  d.Peer("handler", id)),
             0,
             {{"CRV_HANDLER_AMQP_USERNAME", Env("CRV_SERVICES_USER")},
              {"CRV_HANDLER_AMQP_PASSWORD", Env("CRV_SERVICES_PASSWORD")}});
    EXPECT_EQ(h.process().Wait(), 1);
    const std::string log = h.Log();
    EXPECT_NE(log.find("Could not initialize handler"), std::string::npos) << log;
    if (!c.warning.empty()) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("Could not announce the handler"), std::string::npos) << log;
    const auto a = d.Get("handler", id);
    EXPECT_EQ(a.ApiAddress, c.api);
    EXPECT_EQ(a.MqttAddress, c.mqtt);
    EXPECT_EQ(a.AmqpAddress, c.amqp);
    EXPECT_EQ(a.NetAddress, "localhost:" + std::to_string(h.port()));
  }
}

}  // namespace
}  // namespace crv::cmd
