// What a link learns of the call it sees: the transport's security, the peer and the metadata.

#include "grpc/server/call_context.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include "grpc/server/rpc_test_util.h"
#include "testing/temp_dir.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/keys.h"

namespace crv::rpc::server {
namespace {

using namespace testing;  // NOLINT
using ::crv::rpctest::ItemsClient;

// Notes transport, peer and id of each unary call, then lets it go on. Links run on framework
// threads, hence the mutex.
class Seen final : public UnaryServerLink {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  void Handle(const CallContext& call, const MessageRef&, Next next, Done done) override {
    const Context in = call.Incoming();
    // Null when the caller sent no id; the entry then ends in "-".
    const std::string* id = in.incoming().First("id");
    {
      // The lock is dropped before next, which may run the rest of the call on this thread.
      std::lock_guard l(mu);
      calls.push_back(std::string(call.tls() ? "tls" : "plain") + " " +
                      (call.peer().rfind("ipv4:127.0.0.1:", 0) == 0 ? "loopback" : call.peer()) +
                      " " + (id ? *id : "-"));
    }
    next(std::move(done));
  }
};

// One server listens on a TLS port and a plain one, so both calls pass through the same link.
TEST(CallContextTest, TellsTransportPeerAndMetadata) {
  crv::test::TempDir dir("crv-rpc");
  ASSERT_TRUE(utils::security::GenerateKeypair(dir.path()).ok());
  ASSERT_TRUE(utils::security::GenerateCert(dir.path(), "test", {"127.0.0.1"}).ok());
  const std::string cert = utils::security::LoadCert(dir.path()).value();
  const std::string key = utils::security::ReadFile(dir.Path("server.key")).value();

  Items items;
  items.get = [](CallContext&, const Item& req, Responder<Item> r) { r.Finish(req); };
  auto seen = std::make_shared<Seen>();
  ServerBuilder b;
  // The system picks the ports; they are known only once BuildAndStart has returned, so the
  // channels are made after it.
  int tls_port = 0, plain_port = 0;
  ::grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({key, cert});
  b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(tls), &tls_port);
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &plain_port);
  b.AddUnaryLink(seen);
  ::crv::rpctest::RegisterItemsServer(b, items);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server.ok()) << server.error().message();

  ::grpc::SslCredentialsOptions roots;
  // The server's own certificate is the client's root; without it the handshake would fail.
  roots.pem_root_certs = cert;
  ItemsClient over_tls(Connection(::grpc::CreateChannel("127.0.0.1:" + std::to_string(tls_port),
                                                        ::grpc::SslCredentials(roots))));
  ItemsClient plain(Connection(::grpc::CreateChannel("127.0.0.1:" + std::to_string(plain_port),
                                                     ::grpc::InsecureChannelCredentials())));
  ASSERT_TRUE(over_tls.Get(Context().WithOutgoingMetadata({{"id", "gw"}}), Item{}, Within()).ok());
  ASSERT_TRUE(plain.Get(Context(), Item{}, Within()).ok());
  std::lock_guard l(seen->mu);
  // The link notes a call before passing it on, so both entries are there once the two Gets have
  // returned, in the order they were made.
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"tls loopback gw", "plain loopback -"}));
}

// A task may ask after the stream ended: the answers are what the call had.
TEST(CallContextTest, AnswersAfterTheCallEnded) {
  Items items;
  // Guards peer and kept, which the handler sets on a framework thread and the test reads on its
  // own.
  std::mutex mu;
  std::optional<::crv::rpctest::Items_WatchServer> kept;
  std::promise<void> ended;
  std::string peer;
  items.watch = [&](const Item&, ::crv::rpctest::Items_WatchServer s) {
    s.OnEnded([&ended](const Error&) { ended.set_value(); });
    std::lock_guard l(mu);
    // Asked for while the call runs, so the address is kept whatever the framework still knows at
    // the end.
    peer = s.context().peer();
    kept.emplace(std::move(s));
  };
  Served served(items);
  ItemsClient client(served.Connect());
  auto watch = client.Watch(Context().WithOutgoingMetadata({{"id", "gw"}}), Item{}, Within());
  ASSERT_TRUE(watch.ok());
  // Cancelling before the handler was reached could leave kept empty.
  ASSERT_TRUE(Eventually([&] { return items.calls.load() == 1; }));
  watch->Cancel();
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard l(mu);
  const CallContext& ctx = kept->context();
  EXPECT_TRUE(ctx.cancelled());
  // The handler did not ask for the metadata, so this relies on End having stored it.
  const Context in = ctx.Incoming();
  ASSERT_NE(in.incoming().First("id"), nullptr);
  EXPECT_EQ(*in.incoming().First("id"), "gw");
  EXPECT_EQ(peer.rfind("ipv4:127.0.0.1:", 0), 0u) << peer;
  EXPECT_EQ(ctx.peer(), peer);
  EXPECT_FALSE(ctx.tls());
}

}  // namespace
}  // namespace crv::rpc::server
