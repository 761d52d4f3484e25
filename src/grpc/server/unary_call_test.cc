// Unary calls on loopback: what reaches the links and the implementation, how answers and errors
// leave, and the mends where the framework's typed glue would report success or a wrong code.

#include "grpc/server/unary_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "api/handler/handler.crv.h"
#include "grpc/server/rpc_test_util.h"

namespace crv::rpc::server {
namespace {

using namespace testing;  // NOLINT
using ::crv::rpctest::ItemsClient;
namespace errors = ::crv::utils::errors;

// Records what a unary link sees; answers with `answer` instead of going on when it is set.
class Recorder final : public UnaryServerLink {
 public:
  // Strings are copied because the link keeps them after the call has ended. The implementation
  // pointer is kept for comparing addresses.
  struct Seen {
    std::string path, request_name, request_text;
    const void* implementation;
  };
  // Set before the server starts, since Handle reads it without the lock.
  std::optional<Error> answer;
  std::vector<Seen> seen;
  // Filled when a call that went on comes back; a call answered from answer adds nothing here.
  std::vector<Error> outcomes;
  std::mutex mu;

  void Handle(const CallContext& call, const MessageRef& request, Next next, Done done) override {
    {
      // The lock has to be released before next runs. An implementation that answers at once runs
      // the callback below on this same thread, and that callback takes mu again.
      std::lock_guard l(mu);
      seen.push_back({std::string(call.path()), std::string(request.full_name()), request.String(),
                      call.implementation()});
    }
    if (answer) {
      done(*answer);
      return;
    }
    // Wrapping done is how a link sees the outcome: the answer passes through this function on its
    // way out.
    next([this, done = std::move(done)](Error err) {
      {
        std::lock_guard l(mu);
        outcomes.push_back(err);
      }
      // The outcome is recorded before it is passed on, so a client that has its answer finds the
      // record already there. Without this call the answer would stop at this link.
      done(std::move(err));
    });
  }
};

// Bad bodies are sent to two services on one server, then a good one, to show that StartUnaryCall
// answers the bad ones before Start runs the chain.
TEST(UnaryCallTest, UndecodableRequestIsAnsweredBeforeAnyLink) {
  // The application manager's GetDevice, with its own request type and path.
  struct Manager {
    std::atomic<int> calls{0};
  } manager;
  // The span covers just entry 4 of the manager's table, so index 0 in AddUnary below means
  // GetDevice and the other methods need no handler.
  const api::runtime::ServiceInfo only_get_device{
      "handler.ApplicationManager", "api/handler/handler.proto",
      std::span(&api::handler::kApplicationManagerMethods[4], 1)};
  ASSERT_EQ(only_get_device.methods[0].path, "/handler.ApplicationManager/GetDevice");
  auto recorder = std::make_shared<Recorder>();
  ServerBuilder b;
  // Port 0 lets the system choose a free port; the builder writes the chosen one here when the
  // server starts.
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.AddUnaryLink(recorder);
  b.AddService(only_get_device, &manager)
      .AddUnary<api::handler::DeviceIdentifier, api::handler::Device>(
          0, [&manager](CallContext&, const api::handler::DeviceIdentifier&,
                        Responder<api::handler::Device> r) {
            ++manager.calls;
            r.Finish(api::handler::Device{});
          });
  Items items;
  items.get = [](CallContext&, const Item&, Responder<Item> r) { r.Finish(Item{}); };
  ::crv::rpctest::RegisterItemsServer(b, items);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto ch = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  ::grpc::InsecureChannelCredentials());

  // Lengths are spelled out where the bodies are built because a string made from a bare literal
  // stops at a zero byte, which would leave the last case with no bytes at all.
  struct Case {
    const char* path;
    std::string bytes;
    const char* text;
  } cases[] = {
      // Field 1 with wire type 0.
      {"/handler.ApplicationManager/GetDevice", std::string("\x08\x01", 2),
       "proto: wrong wireType = 0 for field AppID"},
      {"/rpctest.Items/Get", std::string("\x08\x01", 2),
       "proto: wrong wireType = 0 for field AppID"},
      {"/rpctest.Items/Get",
       std::string("\x0A\x05"
                   "ab",
                   4),
       "unexpected EOF"},
      {"/rpctest.Items/Get", std::string("\x00", 1), "proto: Item: illegal tag 0 (wire type 0)"},
  };
  for (const auto& c : cases) {
    // The bytes go out as they are; the typed client could send only what its encoder produces.
    auto r = RawUnary(ch, c.path, c.bytes);
    EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::INTERNAL) << c.path;
    EXPECT_EQ(r.status.error_message(), c.text) << c.path;
  }
  EXPECT_TRUE(recorder->seen.empty());
  EXPECT_EQ(manager.calls.load(), 0);
  EXPECT_EQ(items.calls.load(), 0);

  // The same request, well formed, goes through the link to the implementation.
  auto ok = RawUnary(ch, "/handler.ApplicationManager/GetDevice", std::string("\x0A\x01x", 3));
  EXPECT_TRUE(ok.status.ok()) << ok.status.error_message();
  // One entry after five calls: the link is wired in, so its silence for the four bad bodies was
  // no accident.
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(recorder->seen[0].path, "/handler.ApplicationManager/GetDevice");
  EXPECT_EQ(recorder->seen[0].request_name, "handler.DeviceIdentifier");
  EXPECT_EQ(recorder->seen[0].implementation, &manager);
  EXPECT_EQ(manager.calls.load(), 1);
}

TEST(UnaryCallTest, CallWithoutRequestNeverReachesTheImplementation) {
  Items items;
  items.get = [](CallContext&, const Item&, Responder<Item> r) { r.Finish(Item{}); };
  auto recorder = std::make_shared<Recorder>();
  Served served(items, {recorder});
  // A stream that half-closes at once: no request message at all.
  auto r = RawStream(served.Channel(), "/rpctest.Items/Get", {});
  // With no request buffer StartUnaryCall answers EndOfStream. That is not a status error, so
  // ToGrpcStatus sends UNKNOWN with its text, "EOF".
  EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(r.status.error_message(), "EOF");
  EXPECT_TRUE(recorder->seen.empty());
  EXPECT_EQ(items.calls.load(), 0);
}

TEST(UnaryCallTest, LinkThatAnswersAloneKeepsTheImplementationOut) {
  Items items;
  items.get = [](CallContext&, const Item&, Responder<Item> r) { r.Finish(Item{}); };
  auto recorder = std::make_shared<Recorder>();
  recorder->answer = errors::NewErrPermissionDenied("No access");
  // Outermost first: the conversion sees what the recorder answered.
  Served served(items, {std::make_shared<ConvertErrors>(), recorder});
  ItemsClient client(served.Connect());
  auto r = client.Get(Context(), MakeItem("app", 7), Within());
  ASSERT_FALSE(r.ok());
  // The recorder's done leads to the conversion's done, which gives the error its code. With the
  // two links swapped, the error would leave unconverted as UNKNOWN.
  EXPECT_EQ(r.error().status_code(), utils::errors::Code::kPermissionDenied);
  EXPECT_EQ(r.error().status_message(), "permission denied: No access");
  // The recorder never calls next, so Continue does not get to Invoke.
  EXPECT_EQ(items.calls.load(), 0);
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(recorder->seen[0].path, "/rpctest.Items/Get");
  EXPECT_EQ(recorder->seen[0].request_name, "rpctest.Item");
  EXPECT_EQ(recorder->seen[0].request_text, MakeItem("app", 7).String());
  // The inner cast matters: registration took the address of the ItemsServer base, which need not
  // equal the address of the whole Items object.
  EXPECT_EQ(recorder->seen[0].implementation,
            static_cast<const void*>(static_cast<::crv::rpctest::ItemsServer*>(&items)));
}

TEST(UnaryCallTest, ErrorsGoOutUnconvertedUnlessALinkConvertsThem) {
  // Each error is listed with what arrives from a server without links (bare) and from one with
  // the conversion (converted). For NewErrNotFound that is UNKNOWN against NOT_FOUND, with the
  // same text.
  struct Case {
    Error err;
    ::grpc::StatusCode bare, converted;
    std::string bare_text, converted_text;
  } cases[] = {
      {errors::New("boom"), ::grpc::StatusCode::UNKNOWN, ::grpc::StatusCode::UNKNOWN, "boom",
       "boom"},
      {errors::NewErrNotFound("Device x"), ::grpc::StatusCode::UNKNOWN,
       ::grpc::StatusCode::NOT_FOUND, "Device x not found", "Device x not found"},
      {errors::NewStatus(errors::Code::kResourceExhausted, "Gateway reached uplink rate limit"),
       ::grpc::StatusCode::RESOURCE_EXHAUSTED, ::grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Gateway reached uplink rate limit", "Gateway reached uplink rate limit"},
      {errors::Wrap(errors::New("inner"), "outer"), ::grpc::StatusCode::UNKNOWN,
       ::grpc::StatusCode::UNKNOWN, "outer: inner", "outer: inner"},
  };
  Items items;
  std::atomic<int> which{0};
  items.get = [&](CallContext&, const Item&, Responder<Item> r) {
    r.Finish(cases[which.load()].err);
  };
  // Both servers share one implementation, so any difference in the answers comes from the link.
  Served bare(items);
  Served converted(items, {std::make_shared<ConvertErrors>()});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Set between calls that are waited for one by one, so the handler picks the error of the
    // current case.
    which = static_cast<int>(i);
    for (const Served* s : {&bare, &converted}) {
      auto r = RawUnary(s->Channel(), "/rpctest.Items/Get", "");
      const bool conv = s == &converted;
      EXPECT_EQ(r.status.error_code(), conv ? cases[i].converted : cases[i].bare) << i;
      EXPECT_EQ(r.status.error_message(), conv ? cases[i].converted_text : cases[i].bare_text) << i;
    }
  }
}

TEST(UnaryCallTest, AnswersComeLaterFromOtherThreadsInAnyOrder) {
  Items items;
  std::mutex mu;
  std::vector<Responder<Item>> held;
  std::vector<Item> requests;
  items.get = [&](CallContext&, const Item& req, Responder<Item> r) {
    // Calls may arrive on several threads at once.
    std::lock_guard l(mu);
    // Keeping the responder keeps the call open after the handler returns.
    held.push_back(std::move(r));
    requests.push_back(req);
  };
  Served served(items);
  ItemsClient client(served.Connect());
  constexpr int kCalls = 8;
  // Sized once and never resized, so the references held by the callbacks stay valid.
  std::vector<std::promise<Result<Item>>> answers(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    client.Get(
        Context(), MakeItem("a", static_cast<std::uint32_t>(i)),
        [&answers, i](Result<Item> r) { answers[i].set_value(std::move(r)); }, Within());
  }
  // All eight calls must be open together before the first answer. Both vectors grow under one
  // lock, so a full held means requests is complete as well.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return held.size() == kCalls;
  }));
  // Answered in reverse order, each from a thread of its own, while the framework's threads
  // are free.
  std::vector<std::thread> threads;
  for (int i = kCalls - 1; i >= 0; --i) {
    // Responder and request are copied into the thread; index i pairs them because the handler
    // pushed both under the same lock.
    threads.emplace_back([r = held[i], req = requests[i]] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      r.Finish(MakeItem("done", req.N));
    });
  }
  // Drops the vector's copies. The threads' copies were made before this, so no call loses its
  // last responder unanswered.
  held.clear();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    auto r = answers[i].get_future().get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The number identifies the call: answer i has to carry N = i although the threads were
    // started from the last held call to the first.
    EXPECT_EQ(r->N, static_cast<std::uint32_t>(i));
  }
}

// The threads of the framework's shared callback queue in this process.
int CallbackThreads() {
  int n = 0;
  // Linux lists one directory per thread here, with the thread's name in its comm file. A thread
  // that ends during the walk leaves name empty and is not counted.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Thread names are cut to 15 characters; this one has 14, so it can be compared whole.
    n += name == "nexting_thread";
  }
  return n;
}

// A busy process's callbacks can hold every thread of the framework's shared callback queue (here
// implementations that block do); the answer of a unary call must still reach its caller, so
// that a backlog of callbacks does not hold the calls that would clear it.
TEST(UnaryCallTest, AnswersArriveWhileEverySharedCallbackThreadIsHeld) {
  Items items;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int holding = 0;
  std::optional<Responder<Item>> first;
  items.get = [&](CallContext&, const Item& req, Responder<Item> r) {
    std::unique_lock l(mu);
    // The call with N = 0 hands over its responder and frees its thread; the others stay and block
    // theirs.
    if (req.N == 0) {
      first = std::move(r);
      cv.notify_all();
      return;
    }
    ++holding;
    cv.notify_all();
    // The wait gives up mu while blocked, so the other handlers can get in and be counted.
    cv.wait(l, [&] { return release; });
    r.Finish(req);
  };
  Served served(items);
  ItemsClient client(served.Connect());
  std::promise<Result<Item>> answer;
  client.Get(
      Context(), MakeItem("first", 0),
      [&answer](Result<Item> r) { answer.set_value(std::move(r)); }, Within());
  {
    std::unique_lock l(mu);
    // The first call must have reached its handler before the threads are taken, or it would find
    // none to run on.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return first.has_value(); }));
  }
  // Counted after a call has been served, when the queue's threads exist.
  const int threads = CallbackThreads();
  ASSERT_GT(threads, 0);
  std::vector<std::promise<Result<Item>>> held(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    // Numbering from 1 keeps N away from 0, so each of these calls blocks its thread.
    client.Get(
        Context(), MakeItem("hold", static_cast<std::uint32_t>(i + 1)),
        [&held, i](Result<Item> r) { held[static_cast<std::size_t>(i)].set_value(std::move(r)); },
        Within());
  }
  {
    std::unique_lock l(mu);
    // One blocked handler for each counted thread: none is left to carry the answer.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return holding == threads; }));
  }
  // Answered from the test's own thread, as the handlers' threads are all waiting.
  first->Finish(MakeItem("done", 0));
  auto got = answer.get_future();
  // The result is kept and checked further down, so the handlers are released even when the answer
  // did not arrive in time.
  const bool arrived = got.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // Every call ends before its promise goes, whether or not the answer came in time.
  EXPECT_TRUE(arrived);
  auto r = got.get();
  for (auto& h : held) EXPECT_TRUE(h.get_future().get().ok());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->AppID, "done");
}

TEST(UnaryCallTest, UnansweredAndCancelledCallsEnd) {
  Items items;
  std::mutex mu;
  std::vector<Responder<Item>> held;
  items.get = [&](CallContext&, const Item& req, Responder<Item> r) {
    // Destroying the last responder brings the count to zero, and DropResponder then answers with
    // NotAnswered.
    if (req.N == 0) return;  // drops its responder
    std::lock_guard l(mu);
    held.push_back(std::move(r));  // keeps it, never answers
  };
  auto recorder = std::make_shared<Recorder>();
  Served served(items, {recorder});
  ItemsClient client(served.Connect());

  auto dropped = client.Get(Context(), MakeItem("a", 0), Within());
  ASSERT_FALSE(dropped.ok());
  // NotAnswered is already a status error, so it keeps its code without a converting link.
  EXPECT_EQ(dropped.error().status_code(), utils::errors::Code::kInternal);
  EXPECT_EQ(dropped.error().status_message(), "rpc: the call was not answered");

  // The client gives up; the server's side ends at once, and the links see the cancellation.
  auto late = client.Get(Context(), MakeItem("a", 1), Within(std::chrono::milliseconds(200)));
  ASSERT_FALSE(late.ok());
  // The client reports its own deadline, while the server's links see the same call end as
  // cancelled.
  EXPECT_EQ(late.error().status_code(),
            utils::errors::Code::kDeadlineExceeded);  // DEADLINE_EXCEEDED
  // The server hears of the client's end some time later, hence the polling. The dropped call gave
  // the first outcome, this one gives the second.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(recorder->mu);
    return recorder->outcomes.size() == 2;
  }));
  {
    std::lock_guard l(recorder->mu);
    EXPECT_TRUE(recorder->outcomes[1].Is(errors::Type::kCanceled))
        << recorder->outcomes[1].message();
  }
  // Answering it now is harmless.
  std::lock_guard l(mu);
  ASSERT_EQ(held.size(), 1u);
  // OnCancel sets the flag before it answers, so it is visible once the outcome was recorded.
  EXPECT_TRUE(held[0].cancelled());
  // The call is already marked answered, so AnswerMessage returns at once; the held responder has
  // kept the call object alive until now.
  held[0].Finish(Item{});
}

// A call made with a cancel handle ends as cancelled when the handle is used, the server's side
// hears of it, and a call made after the cancel fails without reaching the server.
TEST(UnaryCallTest, ACancelHandleEndsCallsUnderWayAndRefusesLaterOnes) {
  Items items;
  std::mutex mu;
  std::vector<Responder<Item>> held;
  std::atomic<int> reached{0};
  items.get = [&](CallContext&, const Item&, Responder<Item> r) {
    reached.fetch_add(1);
    std::lock_guard l(mu);
    held.push_back(std::move(r));
  };
  Served served(items);
  ItemsClient client(served.Connect());
  // A deadline far beyond the test's length, so that the cancel and not the deadline ends the
  // call.
  CallOptions options = Within(std::chrono::seconds(60));
  options.cancel = std::make_shared<CallCancel>();
  std::promise<Result<Item>> got;
  client.Get(
      Context(), MakeItem("a", 1), [&](Result<Item> r) { got.set_value(std::move(r)); }, options);
  // Cancelling earlier could stop the call before it reaches the server, which is the other case,
  // tested below.
  ASSERT_TRUE(Eventually([&] { return reached.load() == 1; }));
  options.cancel->Cancel();
  auto first = got.get_future().get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().status_code(), utils::errors::Code::kCanceled) << first.error().message();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return held[0].cancelled();
  }));

  // The options still carry the used handle: a cancel is not reset by the call it ended.
  auto later = client.Get(Context(), MakeItem("a", 2), options);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().status_code(), utils::errors::Code::kCanceled);
  EXPECT_EQ(reached.load(), 1);
  std::lock_guard l(mu);
  held[0].Finish(Item{});
}

TEST(UnaryCallTest, ALinkMayAnswerAfterTheServerCancelledTheCall) {
  Items items;
  auto keep = std::make_shared<KeepDone>();
  Served served(items, {keep});
  ItemsClient client(served.Connect());
  std::promise<Result<Item>> got;
  client.Get(
      Context(), Item{}, [&got](Result<Item> r) { got.set_value(std::move(r)); }, Within());
  // The link must hold the call before the server stops, or there would be no late answer to give.
  ASSERT_TRUE(Eventually([&] { return keep->Count() == 1; }));
  // Stopping cancels the call, which ends without waiting for its link.
  served.server->Shutdown(In(std::chrono::milliseconds(0)));
  // The chain never reached the implementation, so no link's done was stored and Answered goes
  // straight to Send, past the waiting link.
  EXPECT_FALSE(got.get_future().get().ok());
  // The link's late answer touches nothing of the call that is gone.
  for (auto& done : keep->Take()) done(errors::New("late"));
  EXPECT_EQ(items.calls.load(), 0);
}

TEST(UnaryCallTest, AnswerThatDoesNotDecodeFailsTheCall) {
  FixedAnswers answers(std::string("\x08\x01", 2));
  ItemsClient client(answers.Connect());
  auto r = client.Get(Context(), Item{}, Within());
  ASSERT_FALSE(r.ok());
  // The same bytes and text as for an undecodable request, but here they come as the answer.
  EXPECT_EQ(r.error().status_code(), utils::errors::Code::kInternal);
  EXPECT_EQ(r.error().status_message(), "proto: wrong wireType = 0 for field AppID");
}

// A client link that tries a call once more after UNAVAILABLE, and converts what comes back.
class RetryOnce final : public UnaryClientLink {
 public:
  std::vector<std::string> paths;
  void Handle(const ClientCall& call, const MessageRef& request, Next next, Done done) override {
    // Runs once per call, however often the call is tried.
    paths.push_back(std::string(call.path()) + " " + std::string(request.full_name()));
    // next is captured by copy because the callback needs it for the second try. On the server a
    // second pass is refused by Continue; here it makes another call.
    next([next, done = std::move(done)](Error err) {
      if (err.status_code() != utils::errors::Code::kUnavailable) {
        done(errors::FromGRPCError(err));
        return;
      }
      // Whatever the second try brings is final, so a call is tried at most twice.
      next([done](Error again) { done(errors::FromGRPCError(again)); });
    });
  }
};

TEST(UnaryCallTest, ClientLinkMayCallAgainAndConvertTheOutcome) {
  Items items;
  std::atomic<int> n{0};
  items.get = [&n](CallContext& ctx, const Item& req, Responder<Item> r) {
    // The caller's metadata arrives on every pass.
    const Context incoming = ctx.Incoming();
    const std::string* id = incoming.incoming().First("id");
    EXPECT_TRUE(id && *id == "gw-1");
    // n counts passes over both client calls: 0 answers UNAVAILABLE, 1 is the retry with N = 1 and
    // succeeds, 2 is the second call and ends as not found.
    if (n++ == 0) {
      r.Finish(errors::NewStatus(errors::Code::kUnavailable, "try again"));
    } else if (req.N == 1) {
      r.Finish(MakeItem("second", 2));
    } else {
      r.Finish(errors::NewErrNotFound("Item"));
    }
  };
  // This link gives the not-found error its code, from which the client's FromGRPCError rebuilds
  // the kind that IsNotFound checks.
  Served served(items, {std::make_shared<ConvertErrors>()});
  auto retry = std::make_shared<RetryOnce>();
  ClientChains chains;
  chains.unary.push_back(retry);
  ItemsClient client(served.Connect(chains));
  const Context ctx = Context().WithOutgoingMetadata({{"id", "gw-1"}});
  auto r = client.Get(ctx, MakeItem("a", 1), Within());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, MakeItem("second", 2));
  EXPECT_EQ(n.load(), 2);
  auto nf = client.Get(ctx, MakeItem("a", 2), Within());
  ASSERT_FALSE(nf.ok());
  EXPECT_TRUE(errors::IsNotFound(nf.error())) << nf.error().message();
  // Two entries for three passes on the server: the retry did not go through Handle again.
  EXPECT_EQ(retry->paths, (std::vector<std::string>{"/rpctest.Items/Get rpctest.Item",
                                                    "/rpctest.Items/Get rpctest.Item"}));

  // Metadata the framework would end the process on is refused before anything is sent.
  auto bad = client.Get(Context().WithOutgoingMetadata({{"Bad Key", "x"}}), Item{}, Within());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errors::GetErrType(bad.error()), "invalid argument");
  // Still the three passes from before: two for the first call and one for the second.
  EXPECT_EQ(n.load(), 3);
}

}  // namespace
}  // namespace crv::rpc::server
