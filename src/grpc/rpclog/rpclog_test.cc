// Call logging on loopback: the entries and fields of each kind of call as a table, the peer and
// transport, and a logger with debug off that costs a call nothing.

#include "grpc/rpclog/rpclog.h"

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "grpc/rpclog/fields.h"
#include "grpc/server/rpc_test_util.h"
#include "log/adapter/adapter.h"
#include "testing/alloc_counter.h"
#include "testing/temp_dir.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/keys.h"

namespace crv::rpc::rpclog {
namespace {

using namespace server::testing;  // NOLINT
using ::crv::rpctest::ItemsClient;
using server::ClientChains;
using server::Context;
using server::Responder;
namespace errors = ::crv::utils::errors;
using errors::Code;
using errors::Error;
using Fields = std::map<std::string, std::string>;

// Registered during static initialization, so the environment is in place before the tests run.
// googletest takes ownership of it, and the pointer is kept only to give the initializer a name.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new KeepCallbackQueue);

// A captured entry in a form that compares by value. The map sorts the fields by name, so a test
// does not depend on the order in which the logger got them.
struct Entry {
  std::string message;
  Fields fields;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// googletest prints both sides through this when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << '"' << e.message << "\" {";
  for (const auto& [k, v] : e.fields) os << k << "=" << v << " ";
  return os << "}";
}

// Keeps every entry; the texts of its fields, "<d>" for a duration.
class Capture final : public log::Handler {
 public:
  // Copies the texts into strings before taking the lock, so the lock covers just the append. The
  // level check runs for each entry, so a test that logs at another level fails here without
  // checking levels itself. Were a field name to come twice, the later value would win.
  Status HandleLog(const log::Entry& e) override {
    Entry out{std::string(e.message), {}};
    EXPECT_EQ(e.level, log::Level::kDebug) << e.message;
    for (const auto& f : e.fields) {
      const log::Value& v = f.value();
      // A duration differs from run to run, so its place is marked and its value dropped. The
      // tests can then still require that the field is there.
      out.fields[std::string(f.name().view())] =
          v.kind() == log::Value::Kind::kDuration ? "<d>" : std::string(v.text());
    }
    std::lock_guard l(mu_);
    entries_.push_back(std::move(out));
    return Status();
  }
  // Waits until at least n entries have come, as a side may log after the caller has its answer,
  // then hands over all of them and leaves the list empty for the next case. Entries beyond n are
  // returned too, so a comparison shows a surplus. With n of 0 the condition holds at once, and
  // just what is already there comes back.
  std::vector<Entry> Take(std::size_t n) {
    EXPECT_TRUE(Eventually([&] {
      // Locked for one look at a time, so that HandleLog can append between two looks.
      std::lock_guard l(mu_);
      return entries_.size() >= n;
    })) << n;
    std::lock_guard l(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// A logger together with the capture behind it. The capture is declared first because members are
// initialized in that order and the logger is built from it.
struct Logged {
  explicit Logged(log::Level level = log::Level::kDebug)
      : capture(std::make_shared<Capture>()),
        logger(log::adapter::Wrap(std::make_shared<log::Logger>(level, capture))) {}
  std::shared_ptr<Capture> capture;
  log::InterfacePtr logger;
};

// A client stream link that refuses the opening with err.
class Refuse final : public server::StreamClientLink {
 public:
  explicit Refuse(Error err) : err_(std::move(err)) {}
  // Ends the opening by calling done and leaves next unused, so the links further in and the
  // server see nothing of the call.
  void Open(const server::ClientCall&, server::Next, server::Done done) override { done(err_); }

 private:
  Error err_;
};

// One server and one capture for each side serve all the cases. A case sets the handlers' answer,
// makes its call and compares what both sides logged, and Take empties the captures between cases.
TEST(RpcLogTest, EntriesAndFieldsOfEachKindOfCall) {
  Logged server_log, client_log;
  Items items;
  std::atomic<int> which{0};
  // The handlers read this through a reference, so a case has to set it before it calls. An empty
  // error means success.
  Error answer;
  items.get = [&](server::CallContext&, const Item& req, Responder<Item> r) {
    if (answer) {
      r.Finish(answer);
    } else {
      r.Finish(req);
    }
  };
  // Ends the stream without a message, so the client's first Recv already reports the outcome.
  items.watch = [&](const Item&, ::crv::rpctest::Items_WatchServer s) { s.Finish(answer); };
  Served served(items, {UnaryServerLink(server_log.logger)}, {StreamServerLink(server_log.logger)});
  const std::string ip = "127.0.0.1:";
  // The logging link goes in ahead of the extra ones, so it is outside them and logs the refusal
  // of a link further in.
  auto client_with = [&](std::vector<std::shared_ptr<server::StreamClientLink>> more = {}) {
    ClientChains c;
    c.unary.push_back(UnaryClientLink(client_log.logger));
    c.stream.push_back(StreamClientLink(client_log.logger));
    for (auto& l : more) c.stream.push_back(l);
    return ItemsClient(served.Connect(c));
  };
  ItemsClient client = client_with();
  // Covers each way metadata is treated: a repeated name, empty values, credentials and a name the
  // log does not know.
  const Context md = Context().WithOutgoingMetadata({{"id", "gw-1"},
                                                     {"id", "gw-2"},
                                                     {"service-name", "router"},
                                                     {"service-version", ""},
                                                     {"offset", ""},
                                                     {"limit", "10"},
                                                     {"key", "app-key-secret"},
                                                     {"token", "jwt-secret"},
                                                     {"other", "x"}});
  // The two ids are joined to "gw-1,gw-2". The empty service-version and offset give no field, and
  // neither does "other". Of key and token just the names appear, under auth-type, so their values
  // stay out of the log.
  const Fields md_fields = {
      {"id", "gw-1,gw-2"}, {"service-name", "router"}, {"limit", "10"}, {"auth-type", "key,token"}};
  // Takes f by value, so the shared base maps stay as they are. insert keeps a field that is
  // already there, so more can add fields but not replace them.
  auto with = [](Fields f, const Fields& more) {
    f.insert(more.begin(), more.end());
    return f;
  };
  const Fields get = {{"method", "/rpctest.Items/Get"}};
  const Fields watch = {{"method", "/rpctest.Items/Watch"}};
  const Fields d = {{"duration", "<d>"}};

  // What to call, what the handler answers and the exact entries each side should log. In the
  // failing unary case the server logs the handler's own text, "Device x not found", while the
  // client logs the status that arrived, "rpc error: code = Unknown desc = Device x not found".
  struct Case {
    std::string name;
    std::function<void()> call;
    Error answer;
    std::vector<Entry> server, client;  // caller-ip is checked apart
  } cases[] = {
      {"unary without metadata",
       [&] { EXPECT_TRUE(client.Get(Context(), Item{}, Within()).ok()); },
       {},
       {{"rpc-server: call done", with(get, d)}},
       {{"rpc-client: call done", with(get, d)}}},
      {"unary with metadata",
       [&] { EXPECT_TRUE(client.Get(md, Item{}, Within()).ok()); },
       {},
       {{"rpc-server: call done", with(with(get, d), md_fields)}},
       {{"rpc-client: call done", with(with(get, d), md_fields)}}},
      {"unary failing",
       [&] { EXPECT_FALSE(client.Get(Context(), Item{}, Within()).ok()); },
       errors::NewErrNotFound("Device x"),
       {{"rpc-server: call failed", with(with(get, d), {{"error", "Device x not found"}})}},
       {{"rpc-client: call failed",
         with(with(get, d), {{"error", "rpc error: code = Unknown desc = Device x not found"}})}}},
      {"server stream done",
       [&] {
         // The client's closing entry is expected without a duration, unlike the server's.
         auto s = client.Watch(md, Item{}, Within());
         ASSERT_TRUE(s.ok());
         EXPECT_TRUE(s->Recv().error().Is(errors::Type::kEOF));
       },
       {},
       {{"rpc-server: stream starting", with(watch, md_fields)},
        {"rpc-server: stream done", with(with(watch, d), md_fields)}},
       {{"rpc-client: stream starting", with(watch, md_fields)},
        {"rpc-client: stream done", with(watch, md_fields)}}},
      {"server stream canceled",
       [&] {
         // The sides word this end differently: the server logs "stream canceled" with no error
         // field, the client "stream done" with the status in its error field.
         auto s = client.Watch(Context(), Item{}, Within());
         ASSERT_TRUE(s.ok());
         EXPECT_FALSE(s->Recv().ok());
       },
       errors::NewStatus(Code::kCanceled, "gone"),
       {{"rpc-server: stream starting", watch}, {"rpc-server: stream canceled", with(watch, d)}},
       {{"rpc-client: stream starting", watch},
        {"rpc-client: stream done",
         with(watch, {{"error", "rpc error: code = Canceled desc = gone"}})}}},
      {"server stream failed",
       [&] {
         auto s = client.Watch(Context(), Item{}, Within());
         ASSERT_TRUE(s.ok());
         EXPECT_FALSE(s->Recv().ok());
       },
       errors::NewStatus(Code::kUnavailable, "later"),
       {{"rpc-server: stream starting", watch},
        {"rpc-server: stream failed",
         with(with(watch, d), {{"error", "rpc error: code = Unavailable desc = later"}})}},
       {{"rpc-client: stream starting", watch},
        {"rpc-client: stream done",
         with(watch, {{"error", "rpc error: code = Unavailable desc = later"}})}}},
      {"client stream refused",
       [&] {
         // Needs a client of its own, as the refusing link is part of the chain. The call does not
         // get to the server, hence the empty server list.
         auto c = client_with({std::make_shared<Refuse>(errors::NewErrPermissionDenied("no"))});
         EXPECT_FALSE(c.Watch(Context(), Item{}, Within()).ok());
       },
       {},
       {},
       {{"rpc-client: stream starting", watch},
        {"rpc-client: stream failed", with(watch, {{"error", "permission denied: no"}})}}},
      {"client stream refused as canceled",
       [&] {
         // Same path as the refusal above, but a canceled error gets its own message and no error
         // field.
         auto c = client_with({std::make_shared<Refuse>(errors::Canceled())});
         EXPECT_FALSE(c.Watch(Context(), Item{}, Within()).ok());
       },
       {},
       {},
       {{"rpc-client: stream starting", watch}, {"rpc-client: stream canceled", watch}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    c.call();
    // For the refused calls the expected size is 0, so this does not wait.
    auto server_entries = server_log.capture->Take(c.server.size());
    // Indexing a missing caller-ip yields an empty text, which fails the prefix check, so an
    // absent field is caught as well.
    for (auto& e : server_entries) {
      // The peer as the address and port, without the framework's scheme.
      EXPECT_EQ(e.fields["caller-ip"].rfind(ip, 0), 0u) << e;
      // The client's port changes with each connection, so the field is removed before the exact
      // comparison.
      e.fields.erase("caller-ip");
    }
    EXPECT_EQ(server_entries, c.server);
    EXPECT_EQ(client_log.capture->Take(c.client.size()), c.client);
  }
}

// Over TLS the transport itself shows in auth-type, ahead of the credentials found in the
// metadata.
TEST(RpcLogTest, TlsCallerWithKeyAndToken) {
  crv::test::TempDir dir("crv-rpclog");
  ASSERT_TRUE(utils::security::GenerateKeypair(dir.path()).ok());
  ASSERT_TRUE(utils::security::GenerateCert(dir.path(), "test", {"127.0.0.1"}).ok());
  const std::string cert = utils::security::LoadCert(dir.path()).value();
  const std::string key = utils::security::ReadFile(dir.Path("server.key")).value();
  Logged logged;
  Items items;
  items.get = [](server::CallContext&, const Item& req, Responder<Item> r) { r.Finish(req); };
  server::ServerBuilder b;
  // Listening on port 0 takes any free port. The number is filled in when the server starts, so it
  // must not be read before BuildAndStart.
  int port = 0;
  ::grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({key, cert});
  b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(tls), &port);
  b.AddUnaryLink(UnaryServerLink(logged.logger));
  ::crv::rpctest::RegisterItemsServer(b, items);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ::grpc::SslCredentialsOptions roots;
  // The server's own certificate serves as the client's root, which lets the handshake succeed
  // without a separate authority.
  roots.pem_root_certs = cert;
  ItemsClient client(server::Connection(
      ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::SslCredentials(roots))));
  ASSERT_TRUE(
      client.Get(Context().WithOutgoingMetadata({{"token", "t"}, {"key", "k"}}), Item{}, Within())
          .ok());
  auto entries = logged.capture->Take(1);
  ASSERT_EQ(entries.size(), 1u);
  // The order is fixed: the call sends token before key, yet key is listed first.
  EXPECT_EQ(entries[0].fields["auth-type"], "tls,key,token");
  (*server)->Shutdown(In(std::chrono::seconds(1)));
}

TEST(RpcLogTest, PeerAndTransportTexts) {
  // A known scheme is cut off and percent-encoded brackets are decoded, so "ipv6:%5B::1%5D:5"
  // gives "[::1]:5". A text without a scheme stays whole, although it too contains a colon.
  struct {
    std::string_view peer, want;
  } peers[] = {
      {"ipv4:1.2.3.4:5", "1.2.3.4:5"},
      {"ipv6:[::1]:5", "[::1]:5"},
      {"ipv6:%5B::1%5D:5", "[::1]:5"},
      {"1.2.3.4:5", "1.2.3.4:5"},
  };
  for (const auto& p : peers) EXPECT_EQ(PeerAddress(p.peer), p.want) << p.peer;
  // An insecure or unknown transport gives an empty text, which leaves auth-type to the
  // credentials.
  EXPECT_EQ(AuthType("ssl"), "tls");
  EXPECT_EQ(AuthType("insecure"), "");
  EXPECT_EQ(AuthType(""), "");

  FieldMap m;
  m.AddFromPeer("", "ssl");  // no peer: nothing, not even the transport
  // A name with nothing but empty values adds no field.
  m.Add("id", "", "");
  EXPECT_TRUE(m.LogFields().empty());
}

// Runs the call at once, answering OK.
class Immediate final : public server::ChainedCall {
 public:
  // Answers on the calling thread before it returns, which keeps the whole call within reach of a
  // per-thread allocation count.
  void Continue(std::size_t, server::Done done) override { done(Error()); }
};

// Measures the links directly, without a server, so that the allocations of gRPC itself do not
// enter the count.
TEST(RpcLogTest, DebugOffBuildsNothing) {
  Logged quiet(log::Level::kInfo);
  auto unary = UnaryServerLink(quiet.logger);
  auto stream = StreamServerLink(quiet.logger);
  auto call = std::make_shared<Immediate>();
  ::grpc::CallbackServerContext grpc_ctx;
  grpc_ctx.AddInitialMetadata("x", "y");  // makes sure it is a usable context
  const server::CallContext ctx(&grpc_ctx, ::crv::rpctest::kItemsService,
                                ::crv::rpctest::kItemsMethods[0], nullptr);
  const Item request;
  const server::MessageRef ref(request);
  int outcomes = 0;
  // Adds 1 for success and 100 for an error, so a sum of 2 proves that both calls ended once and
  // without error.
  server::Done done = [&outcomes](Error err) { outcomes += err ? 100 : 1; };
  // Copied here because copying a callback may allocate, and that must not fall inside the
  // measured block.
  server::Done done2 = done;
  {
    // Counts from its construction on, so everything the calls need has been made above. The Next
    // objects are built inside the block and have to be free of allocations too.
    crv::test::ThreadAllocations allocs;
    unary->Handle(ctx, ref, server::Next(call, 1), std::move(done));
    stream->Start(ctx, server::Next(call, 1), std::move(done2));
    EXPECT_EQ(allocs.count(), 0u);
  }
  EXPECT_EQ(outcomes, 2);

  // With debug on the same calls do build their fields (the count above can see them).
  Logged loud;
  auto logging = UnaryServerLink(loud.logger);
  crv::test::ThreadAllocations allocs;
  logging->Handle(ctx, ref, server::Next(call, 1), [&outcomes](Error) { ++outcomes; });
  // The counterpart to the zero above: without it, a counter that saw nothing would pass
  // unnoticed.
  EXPECT_GT(allocs.count(), 0u);
  EXPECT_EQ(loud.capture->Take(1).size(), 1u);

  // And on loopback nothing is written.
  Items items;
  items.get = [](server::CallContext&, const Item& req, Responder<Item> r) { r.Finish(req); };
  Served served(items, {unary}, {stream});
  ClientChains c;
  c.unary.push_back(UnaryClientLink(quiet.logger));
  ItemsClient client(served.Connect(c));
  ASSERT_TRUE(client.Get(Context().WithOutgoingMetadata({{"id", "x"}}), Item{}, Within()).ok());
  // Take(0) does not wait; it returns whatever the quiet logger has let through by now.
  EXPECT_TRUE(quiet.capture->Take(0).empty());
}

// A link made without a logger looks up the process logger when a call comes. Were it to keep the
// one found at its creation, the entry would not reach the capture.
TEST(RpcLogTest, NoLoggerUsesTheProcessLoggerOfEachCall) {
  auto link = UnaryServerLink();  // made before the process logger is set
  Items items;
  items.get = [](server::CallContext&, const Item& req, Responder<Item> r) { r.Finish(req); };
  Served served(items, {link});
  ItemsClient client(served.Connect());
  Logged later;
  log::Set(later.logger);
  ASSERT_TRUE(client.Get(Context(), Item{}, Within()).ok());
  // The process logger is shared by the whole test binary, so it is replaced before other tests
  // run and log into this capture.
  log::Set(log::Noop());
  auto entries = later.capture->Take(1);
  // Just the server has a logging link here, so the call gives a single entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "rpc-server: call done");
}

}  // namespace
}  // namespace crv::rpc::rpclog
