/*
 * Tests which token the credentials choose and how it travels, against a real gRPC server on the
 * loopback address. The first test asks TokenCredentials directly; the others use the Loopback
 * fixture, whose server listens on a TLS and a plaintext port. They dial through Channel::Dial or
 * build a bare gRPC channel, make a generic unary call and look at what Recorder noted on the
 * server side. Where a call must be refused, the count of recorded calls is taken before and
 * after, since an unchanged count shows that nothing reached the server.
 */
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <type_traits>

#include "grpc/auth/channel.h"
#include "grpc/auth/credentials.h"
#include "grpc/auth/interceptor.h"
#include "grpc/crvctx/crvctx.h"
#include "testing/temp_dir.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/keys.h"

namespace crv::rpc::auth {

// The folder is named like the platform library, the namespace is not, so `grpc::` still names the
// platform here.
static_assert(std::is_same_v<grpc::Status, ::grpc::Status>);

namespace {

using crvctx::Context;
using crvctx::Metadata;
using Values = Metadata::Values;

TEST(TokenCredentials, GetRequestMetadata) {
  // The prefix shows in the result both that the function ran and what it was given: "net:" alone
  // means it got empty text.
  const auto func = [](std::string_view arg) { return "net:" + std::string(arg); };
  struct Case {
    TokenCredentials creds;
    Metadata outgoing;
    std::string want;
  };
  // With "b1" and "b2" under "target-id" the function sees just the first, giving "net:b1". With
  // "" and "second" under "token", the empty first value does not count as an own token and the
  // second is not looked at, so the function decides.
  const Case cases[] = {
      {TokenCredentials::WithTokenFunc("target-id", func), {}, "net:"},
      {TokenCredentials::WithTokenFunc("target-id", func),
       {{"target-id", "b1"}, {"target-id", "b2"}},
       "net:b1"},
      {TokenCredentials::WithTokenFunc("target-id", func),
       {{"token", "own"}, {"target-id", "b1"}},
       "own"},
      {TokenCredentials::WithTokenFunc("target-id", func),
       {{"token", ""}, {"token", "second"}},
       "net:"},
      {TokenCredentials::WithStaticToken("fixed"), {}, "fixed"},
      {TokenCredentials::WithStaticToken("fixed"), {{"token", "own"}}, "own"},
      {TokenCredentials(), {}, ""},
      // WithInsecure drops the function key: the function is handed empty text.
      {TokenCredentials::WithTokenFunc("id", func).WithInsecure(), {{"id", "gw"}}, "net:"},
  };
  for (const auto& c : cases) {
    const Metadata md = c.creds.GetRequestMetadata(c.outgoing);
    // Comparing the whole metadata also shows that no key besides "token" is returned.
    EXPECT_EQ(md, (Metadata{{"token", c.want}})) << c.want;
  }
  // The overload for a Context reads its outgoing metadata, so "h1" merged there reaches the
  // function.
  EXPECT_EQ(TokenCredentials::WithTokenFunc("target-id", func)
                .GetRequestMetadata(
                    crvctx::OutgoingContextWithMergedMetadata(Context(), {{"target-id", "h1"}})),
            (Metadata{{"token", "net:h1"}}));
  EXPECT_TRUE(TokenCredentials().RequireTransportSecurity());
  EXPECT_TRUE(TokenCredentials::WithTokenFunc("id", func).RequireTransportSecurity());
  EXPECT_FALSE(TokenCredentials::WithStaticToken("x").WithInsecure().RequireTransportSecurity());
  EXPECT_EQ(TokenCredentials::WithStaticToken("x").WithInsecure().GetRequestMetadata(Metadata{}),
            (Metadata{{"token", "x"}}));
}

// A server that answers every call and records the "token" and "id" values it was sent.
class Recorder final : public grpc::CallbackGenericService {
 public:
  struct Seen {
    Values tokens, ids;
  };
  // Returns a copy made under the lock, because gRPC's threads may append while a test reads.
  std::vector<Seen> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    const Context c = Context::FromServerContext(*ctx);
    Seen s;
    // An absent key leaves the list empty, while a key sent with empty text gives a list of one
    // empty value. The tests depend on that difference.
    if (auto* v = c.incoming().Get("token")) s.tokens = *v;
    if (auto* v = c.incoming().Get("id")) s.ids = *v;
    {
      // Stored before the reactor exists and so before any status can go out: once the client has
      // its answer, the call is in the list.
      std::lock_guard l(mu_);
      calls_.push_back(s);
    }
    // Lives on the heap and owns itself. OnDone is the last reaction gRPC delivers, which makes it
    // the place to delete the object.
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&buf_); }
      void OnReadDone(bool ok) override {
        // With a message, echoes it and finishes; without one, finishes with OK and no reply.
        if (ok) {
          StartWriteAndFinish(&buf_, grpc::WriteOptions(), grpc::Status::OK);
        } else {
          Finish(grpc::Status::OK);
        }
      }
      void OnDone() override { delete this; }

     private:
      // A member and not a local, because the read and the write go on after the functions that
      // start them return.
      grpc::ByteBuffer buf_;
    };
    return new Reactor;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> calls_;
};

// Gives each test its own key, certificate, recorder and server, as gtest builds a new fixture
// object per test.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(utils::security::GenerateKeypair(dir_.path()).ok());
    ASSERT_TRUE(utils::security::GenerateCert(dir_.path(), "test", {"127.0.0.1"}).ok());
    cert_ = utils::security::LoadCert(dir_.path()).value();
    const std::string key = utils::security::ReadFile(dir_.Path("server.key")).value();

    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({key, cert_});
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port. The number is written to tls_port_ when the server
    // starts, so Target is meaningful only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &tls_port_);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &plain_port_);
    // A generic service takes any method name, so the calls need no generated stubs.
    b.RegisterCallbackGenericService(&recorder_);
    server_ = b.BuildAndStart();
    // BuildAndStart reports failure with a null pointer.
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override { server_->Shutdown(); }

  std::string Target(bool tls) const {
    return "127.0.0.1:" + std::to_string(tls ? tls_port_ : plain_port_);
  }
  grpc::SslCredentialsOptions Roots() const {
    grpc::SslCredentialsOptions roots;
    // The certificate the server presents is also the client's root, so no separate authority is
    // needed.
    roots.pem_root_certs = cert_;
    return roots;
  }

  // A connection as a pool would dial it.
  Result<std::shared_ptr<grpc::Channel>> Dial(bool tls, std::optional<DialOption> dial,
                                              InterceptorFactories interceptors = {}) {
    // Hands a refusal by Channel::Dial on to the test, which can then check its message.
    CRV_ASSIGN_OR_RETURN(
        Channel ch,
        Channel::Dial(Target(tls),
                      tls ? TransportSecurity::TLS(Roots()) : TransportSecurity::Insecure(), dial,
                      grpc::ChannelArguments(), std::move(interceptors)));
    EXPECT_EQ(ch.tls(), tls);
    // The shared pointer is copied into the result, so the connection outlives the local ch.
    return ch.get();
  }

  // Makes one unary call with the metadata of ctx and waits for its status. A context that cannot
  // be attached is reported as INVALID_ARGUMENT without a call being made.
  grpc::Status Call(const std::shared_ptr<grpc::Channel>& ch, const Context& ctx,
                    std::shared_ptr<grpc::CallCredentials> call_creds = nullptr) {
    grpc::ClientContext cc;
    // Bounds the wait below, so that a connection that cannot be made fails the test instead of
    // hanging it.
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (Status s = ctx.AttachTo(&cc); !s.ok()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, s.error().message());
    }
    if (call_creds) cc.set_credentials(call_creds);
    grpc::GenericStub stub(ch);
    grpc::Slice slice("ping");
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&cc, "/test.Recorder/Call", grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    // Blocking here keeps cc, the buffers and the promise, all locals used by the running call,
    // alive until the callback has run.
    return done.get_future().get();
  }

  test::TempDir dir_{"crv-auth"};
  std::string cert_;
  int tls_port_ = 0, plain_port_ = 0;
  Recorder recorder_;
  // Declared after recorder_ and so destroyed before it: the server holds a plain pointer to the
  // recorder.
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(Loopback, DialCredentialsPutTheirTokenInFrontOverTLS) {
  const auto creds = TokenCredentials::WithTokenFunc(
      "target-id", [](std::string_view id) { return "net-" + std::string(id); });
  auto ch = Dial(true, creds.AsDialOption());
  ASSERT_TRUE(ch.ok());
  struct Case {
    Context ctx;
    Values tokens;
  };
  // Has an "id" but no "target-id", so in the first case the function gets empty text and returns
  // "net-".
  const Context base = crvctx::OutgoingContextWithID(Context(), "router-1");
  const Case cases[] = {
      {base, {"net-"}},
      {crvctx::OutgoingContextWithMergedMetadata(base, {{"target-id", "broker-2"}}),
       {"net-broker-2"}},
      // An own token wins; it travels twice, the copy first.
      {crvctx::OutgoingContextWithToken(base, "user-token"), {"user-token", "user-token"}},
      // An own empty token is filled in by the function, and stays behind.
      {crvctx::OutgoingContextWithToken(base, ""), {"net-", ""}},
  };
  for (const auto& c : cases) {
    const grpc::Status s = Call(*ch, c.ctx);
    ASSERT_TRUE(s.ok()) << s.error_message();
    // Calls are made one at a time, so the last entry belongs to the call just finished.
    const auto seen = recorder_.calls().back();
    EXPECT_EQ(seen.tokens, c.tokens);
    EXPECT_EQ(seen.ids, Values{"router-1"});
  }

  // Neither a function nor a fixed token: an empty token still goes out.
  auto bare = Dial(true, TokenCredentials().AsDialOption());
  ASSERT_TRUE(bare.ok());
  ASSERT_TRUE(Call(*bare, Context()).ok());
  // One empty value, as opposed to no value at all.
  EXPECT_EQ(recorder_.calls().back().tokens, Values{""});
}

TEST_F(Loopback, PlaintextConnections) {
  const auto creds = TokenCredentials::WithStaticToken("secret");
  // Refused by Dial itself, before there is a channel to call on.
  auto refused = Dial(false, creds.AsDialOption());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the credentials require transport level security");

  auto insecure = Dial(false, creds.WithInsecure().AsDialOption());
  ASSERT_TRUE(insecure.ok());
  ASSERT_TRUE(Call(*insecure, Context()).ok());
  EXPECT_EQ(recorder_.calls().back().tokens, Values{"secret"});

  // Call credentials that need TLS never reach a plaintext server.
  auto plain = Dial(false, std::nullopt);
  ASSERT_TRUE(plain.ok());
  const size_t before = recorder_.calls().size();
  const grpc::Status s = Call(*plain, Context(), creds.AsCallOption());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(recorder_.calls().size(), before);
  // The same channel takes the same token once the credentials allow plaintext, so the refusal
  // above came from their requirement and not from the connection.
  ASSERT_TRUE(Call(*plain, Context(), creds.WithInsecure().AsCallOption()).ok());
  EXPECT_EQ(recorder_.calls().back().tokens, Values{"secret"});
}

// Stands for the call logging that the pool puts on its connections: it must never see a token.
class MetadataSpy final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  // The vector is borrowed and must outlive the connections whose calls write to it.
  explicit MetadataSpy(std::vector<std::string>* keys) : keys_(keys) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    // One is made per call; gRPC takes ownership of the returned pointer and deletes it.
    struct Spy : grpc::experimental::Interceptor {
      std::vector<std::string>* keys;
      void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
        using grpc::experimental::InterceptionHookPoints;
        // Intercept runs at several points of a call; at this one the outgoing metadata is about
        // to be sent and can be listed.
        if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
          for (const auto& [k, v] : *m->GetSendInitialMetadata()) keys->push_back(k);
        }
        // Without Proceed the batch would stop here and the call would not complete.
        m->Proceed();
      }
    };
    auto* spy = new Spy;
    spy->keys = keys_;
    return spy;
  }

 private:
  std::vector<std::string>* keys_;
};

TEST_F(Loopback, CallersInterceptorsSeeNoToken) {
  std::vector<std::string> keys;
  InterceptorFactories fs;
  fs.push_back(std::make_unique<MetadataSpy>(&keys));
  auto ch = Dial(true, TokenCredentials::WithStaticToken("secret").AsDialOption(), std::move(fs));
  ASSERT_TRUE(ch.ok());
  const auto call = TokenCredentials::WithStaticToken("call-secret").AsCallOption();
  ASSERT_TRUE(Call(*ch, crvctx::OutgoingContextWithID(Context(), "router-1"), call).ok());
  // The connection's token stands in front of the call's.
  EXPECT_EQ(recorder_.calls().back().tokens, (Values{"secret", "call-secret"}));
  // The server got two tokens, yet the spy saw just "id": Channel::Dial puts the token interceptor
  // behind the caller's, so the tokens are written after the spy has looked.
  EXPECT_EQ(keys, std::vector<std::string>{"id"});
}

// What a caller's word "this connection is secure" used to buy: the interceptor on a plaintext
// connection that Dial did not make. The connection itself decides, and refuses the tokens.
TEST_F(Loopback, TLSOnlyTokensNeverLeaveOnAPlaintextConnection) {
  const auto secret = TokenCredentials::WithStaticToken("tls-only-secret");
  const auto open = TokenCredentials::WithStaticToken("open").WithInsecure();
  struct Case {
    const char* name;
    std::optional<DialOption> dial;
    std::shared_ptr<grpc::CallCredentials> call;
  };
  // In the third case the connection's credentials do allow plaintext. That must neither let the
  // call's token through nor send the call with the open token alone.
  const Case cases[] = {
      {"dial", secret.AsDialOption(), nullptr},
      {"call", std::nullopt, secret.AsCallOption()},
      {"call beside open dial", open.AsDialOption(), secret.AsCallOption()},
  };
  for (const auto& c : cases) {
    InterceptorFactories fs;
    // Installs the token interceptor by hand, which goes round the check in Channel::Dial and
    // leaves the refusal to the interceptor.
    fs.push_back(NewClientInterceptorFactory(c.dial));
    const auto ch = grpc::experimental::CreateCustomChannelWithInterceptors(
        Target(false), grpc::InsecureChannelCredentials(), grpc::ChannelArguments(), std::move(fs));
    const size_t before = recorder_.calls().size();
    EXPECT_EQ(Call(ch, Context(), c.call).error_code(), grpc::StatusCode::UNAUTHENTICATED)
        << c.name;
    EXPECT_EQ(recorder_.calls().size(), before) << c.name;
  }
}

// Call credentials are never dropped: where no interceptor can write their token, the call fails.
TEST_F(Loopback, CallCredentialsWithoutTheInterceptorFailTheCall) {
  const auto plain = grpc::CreateChannel(Target(false), grpc::InsecureChannelCredentials());
  const auto tls = grpc::CreateChannel(Target(true), grpc::SslCredentials(Roots()));
  const auto creds = TokenCredentials::WithStaticToken("secret");
  for (const auto& ch : {plain, tls}) {
    // Allowing plaintext makes no difference here: either way gRPC applies the credentials itself,
    // and TokenCallCredentials::ApplyToCall cancels the call.
    for (const auto& call : {creds.AsCallOption(), creds.WithInsecure().AsCallOption()}) {
      const size_t before = recorder_.calls().size();
      EXPECT_EQ(Call(ch, Context(), call).error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(recorder_.calls().size(), before);
    }
    // Without call credentials the same channel works, so the failures above are due to the
    // credentials.
    ASSERT_TRUE(Call(ch, Context()).ok());
  }
}

TEST_F(Loopback, CallCredentialsOverTLS) {
  // A gateway's token, given only for calls whose "id" is that gateway.
  const auto gateway = TokenCredentials::WithTokenFunc("id", [](std::string_view id) {
    return id == "gw-1" ? std::string("gw-token") : std::string();
  });
  auto ch = Dial(true, TokenCredentials::WithStaticToken("component").AsDialOption());
  ASSERT_TRUE(ch.ok());
  const Context ctx = crvctx::OutgoingContextWithID(Context(), "gw-1");
  ASSERT_TRUE(Call(*ch, ctx, gateway.AsCallOption()).ok());
  EXPECT_EQ(recorder_.calls().back().tokens, (Values{"component", "gw-token"}));
  ASSERT_TRUE(
      Call(*ch, crvctx::OutgoingContextWithID(Context(), "gw-2"), gateway.AsCallOption()).ok());
  // For "gw-2" the function returns empty text, which still goes out as a second, empty token.
  EXPECT_EQ(recorder_.calls().back().tokens, (Values{"component", ""}));
}

TEST_F(Loopback, UnsendableTokensFailTheCallInsteadOfTheProcess) {
  // A line break is not allowed in a gRPC metadata value, so this token cannot be sent.
  const auto creds = TokenCredentials::WithTokenFunc(
      "target-id", [](std::string_view) { return std::string("line\nbreak"); });
  auto ch = Dial(true, creds.AsDialOption());
  ASSERT_TRUE(ch.ok());
  const size_t before = recorder_.calls().size();
  const grpc::Status s = Call(*ch, Context());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(recorder_.calls().size(), before);
  // Metadata set on the call by hand, bypassing the context, is caught as well.
  auto plain = Dial(true, std::nullopt);
  grpc::ClientContext cc;
  // The two bytes are an accented letter in UTF-8, outside the printable ASCII that a key without
  // the "-bin" suffix may carry. The call is spelled out because Call takes its metadata from a
  // Context.
  cc.AddMetadata("id", "caf\xc3\xa9");
  grpc::GenericStub stub(*plain);
  grpc::Slice slice("ping");
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&cc, "/test.Recorder/Call", grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status st) { done.set_value(std::move(st)); });
  // This connection was dialled without credentials; Channel::Dial installs the interceptor all
  // the same, and the bad value is reported as a status.
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(recorder_.calls().size(), before);
}

}  // namespace
}  // namespace crv::rpc::auth
