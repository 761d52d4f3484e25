#pragma once

// What the runtime's tests share: the test service served on loopback with hooks per method, a
// raw client that sends bytes the messages' encoders would never write, and a thread count.

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpc/server/service.h"
#include "rpctest/rpctest.crv.grpc.h"
#include "testing/eventually.h"

namespace crv::rpc::server::testing {

using ::crv::rpctest::Item;
using Empty = ::crv::api::runtime::Empty;

inline Item MakeItem(std::string app, std::uint32_t n) {
  Item it;
  it.AppID = std::move(app);
  it.N = n;
  return it;
}

// The test service: each method runs its hook; a method without one fails the test.
class Items final : public ::crv::rpctest::ItemsServer {
 public:
  std::function<void(CallContext&, const Item&, Responder<Item>)> get;
  std::function<void(::crv::rpctest::Items_PutServer)> put;
  std::function<void(const Item&, ::crv::rpctest::Items_WatchServer)> watch;
  std::function<void(::crv::rpctest::Items_EchoServer)> echo;
  std::atomic<int> calls{0};

  void Get(CallContext& ctx, const Item& req, Responder<Item> r) override {
    ++calls;
    ASSERT_TRUE(get) << "Get";
    get(ctx, req, std::move(r));
  }
  void Put(::crv::rpctest::Items_PutServer s) override {
    ++calls;
    ASSERT_TRUE(put) << "Put";
    put(std::move(s));
  }
  void Watch(const Item& req, ::crv::rpctest::Items_WatchServer s) override {
    ++calls;
    ASSERT_TRUE(watch) << "Watch";
    watch(req, std::move(s));
  }
  void Echo(::crv::rpctest::Items_EchoServer s) override {
    ++calls;
    ASSERT_TRUE(echo) << "Echo";
    echo(std::move(s));
  }
};

// A server of the test service on a loopback port of its own.
struct Served {
  explicit Served(Items& items, std::vector<std::shared_ptr<UnaryServerLink>> unary = {},
                  std::vector<std::shared_ptr<StreamServerLink>> stream = {}) {
    ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    for (auto& l : unary) b.AddUnaryLink(l);
    for (auto& l : stream) b.AddStreamLink(l);
    ::crv::rpctest::RegisterItemsServer(b, items);
    auto built = b.BuildAndStart();
    EXPECT_TRUE(built.ok()) << built.error().message();
    if (built.ok()) server = std::move(*built);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
  std::shared_ptr<::grpc::Channel> Channel(::grpc::ChannelArguments args = {}) const {
    return ::grpc::CreateCustomChannel(target(), ::grpc::InsecureChannelCredentials(), args);
  }
  Connection Connect(ClientChains chains = {}) const { return Connection(Channel(), chains); }

  int port = 0;
  std::unique_ptr<Server> server;
};

inline std::chrono::system_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

inline CallOptions Within(std::chrono::milliseconds d = std::chrono::seconds(10)) {
  CallOptions o;
  o.deadline = In(d);
  return o;
}

inline ::grpc::ByteBuffer Bytes(const std::string& s) {
  ::grpc::Slice slice(s);
  return ::grpc::ByteBuffer(&slice, 1);
}

inline std::string Text(const ::grpc::ByteBuffer& bb) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!bb.Valid() || !bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

struct RawResult {
  ::grpc::Status status;
  std::vector<std::string> messages;
};

// A unary call of path with exactly these request bytes.
inline RawResult RawUnary(const std::shared_ptr<::grpc::Channel>& ch, const std::string& path,
                          const std::string& request) {
  ::grpc::GenericStub stub(ch);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(In(std::chrono::seconds(10)));
  ::grpc::ByteBuffer req = Bytes(request), resp;
  std::promise<::grpc::Status> done;
  stub.UnaryCall(&ctx, path, ::grpc::StubOptions(), &req, &resp,
                 [&done](::grpc::Status s) { done.set_value(std::move(s)); });
  RawResult r{done.get_future().get(), {}};
  if (resp.Valid()) r.messages.push_back(Text(resp));
  return r;
}

// A stream of path: writes the frames, half-closes, and reads every answer until the end.
inline RawResult RawStream(const std::shared_ptr<::grpc::Channel>& ch, const std::string& path,
                           std::vector<std::string> frames) {
  class Reactor final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
   public:
    explicit Reactor(std::vector<std::string> frames) : frames_(std::move(frames)) {}
    void Begin() {
      NextWrite();
      StartRead(&in_);
      StartCall();
    }
    void OnWriteDone(bool ok) override {
      if (ok) NextWrite();
    }
    void OnReadDone(bool ok) override {
      if (!ok) return;
      result.messages.push_back(Text(in_));
      StartRead(&in_);
    }
    void OnDone(const ::grpc::Status& s) override {
      result.status = s;
      done.set_value();
    }
    ::grpc::ClientContext ctx;
    RawResult result;
    std::promise<void> done;

   private:
    void NextWrite() {
      if (next_ == frames_.size()) {
        StartWritesDone();
        ++next_;
        return;
      }
      if (next_ > frames_.size()) return;
      out_ = Bytes(frames_[next_++]);
      StartWrite(&out_);
    }
    std::vector<std::string> frames_;
    std::size_t next_ = 0;
    ::grpc::ByteBuffer in_, out_;
  };
  ::grpc::GenericStub stub(ch);
  Reactor r(std::move(frames));
  r.ctx.set_deadline(In(std::chrono::seconds(10)));
  stub.PrepareBidiStreamingCall(&r.ctx, path, ::grpc::StubOptions(), &r);
  r.Begin();
  r.done.get_future().wait();
  return r.result;
}

// gRPC 1.51 runs every callback of the process on one shared completion queue with threads of its
// own, made when the first channel or server needs it and torn down when the last one goes; a
// server or channel made while it is torn down can crash the process (a double free in the
// queue's last unref). A program keeps its server for its whole life; a test program, which makes
// and drops one per test, keeps this one channel instead, from the first test to the end.
class KeepCallbackQueue final : public ::testing::Environment {
 public:
  void SetUp() override {
    Items items;
    items.get = [](CallContext&, const Item& req, Responder<Item> r) { r.Finish(req); };
    Served served(items);
    channel_ = served.Channel();
    // A callback call gives the channel its reference to the queue.
    ::crv::rpctest::ItemsClient client{Connection(channel_)};
    EXPECT_TRUE(client.Get(Context(), Item{}, Within()).ok());
  }
  void TearDown() override { channel_.reset(); }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
};

// The threads of this process.
inline int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A server that answers every call, whatever its method, with the same bytes after reading one
// message.
class FixedAnswers final : public ::grpc::CallbackGenericService {
 public:
  explicit FixedAnswers(std::string bytes) : bytes_(std::move(bytes)) {
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    b.RegisterCallbackGenericService(this);
    server_ = b.BuildAndStart();
    EXPECT_TRUE(server_);
  }
  ~FixedAnswers() override { server_->Shutdown(std::chrono::system_clock::now()); }
  Connection Connect() const {
    return Connection(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                            ::grpc::InsecureChannelCredentials()));
  }

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    class R final : public ::grpc::ServerGenericBidiReactor {
     public:
      explicit R(const std::string& b) : out_(Bytes(b)) { StartRead(&in_); }
      void OnReadDone(bool) override { StartWriteAndFinish(&out_, {}, ::grpc::Status::OK); }
      void OnDone() override { delete this; }

     private:
      ::grpc::ByteBuffer in_, out_;
    };
    return new R(bytes_);
  }

 private:
  std::string bytes_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

// The server's error conversion, as the component runtime installs it: kinds become codes.
class ConvertErrors final : public UnaryServerLink, public StreamServerLink {
 public:
  void Handle(const CallContext&, const MessageRef&, Next next, Done done) override {
    next([done = std::move(done)](Error err) { done(utils::errors::BuildGRPCError(err)); });
  }
  void Start(const CallContext&, Next next, Done done) override {
    next([done = std::move(done)](Error err) { done(utils::errors::BuildGRPCError(err)); });
  }
};

// A link that keeps a call's done and drops the rest of the chain: the call runs no further, and
// the test ends it later with the done it takes.
class KeepDone final : public UnaryServerLink, public StreamServerLink {
 public:
  void Handle(const CallContext&, const MessageRef&, Next, Done done) override {
    Keep(std::move(done));
  }
  void Start(const CallContext&, Next, Done done) override { Keep(std::move(done)); }
  std::size_t Count() {
    std::lock_guard l(mu_);
    return kept_.size();
  }
  std::vector<Done> Take() {
    std::lock_guard l(mu_);
    return std::move(kept_);
  }

 private:
  void Keep(Done done) {
    std::lock_guard l(mu_);
    kept_.push_back(std::move(done));
  }
  std::mutex mu_;
  std::vector<Done> kept_;
};

using ::crv::test::Eventually;

}  // namespace crv::rpc::server::testing
