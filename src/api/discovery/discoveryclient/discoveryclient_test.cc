// The discovery client against an in-memory discovery on loopback, on a manual clock so that
// cache ages are exact, and with refreshes held until the test runs them.

#include "api/discovery/discoveryclient/discoveryclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/rpc/loopback.h"
#include "utils/errors/errors.h"

namespace crv::api::discovery::discoveryclient {
namespace {

using Empty = ::crv::api::runtime::Empty;
using core::types::DevAddr;
using core::types::DevAddrPrefix;

// GoogleTest takes ownership of the registered environment, so nothing here deletes it. The
// constant exists to run the registration during static initialization, ahead of the tests.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// Announcements by kind; metadata calls are noted and change nothing.
struct Disco final : DiscoveryServer {
  // The methods that touch the fields below lock this for their whole body. A test must lock it
  // too when it reads or writes them while a call may still be running.
  std::mutex mu;
  std::map<std::string, std::vector<Announcement>> services;
  std::map<std::string, int> get_all_calls;
  std::vector<std::string> tokens;
  std::vector<std::string> metadata_calls;
  bool fail = false;
  // Brokers are answered only when the test lets them go.
  bool hold_brokers = false;
  // A responder parked here leaves its RPC open: the caller keeps waiting until a test calls
  // Finish on it.
  std::vector<rpc::server::Responder<AnnouncementsResponse>> held_brokers;

  void Note(rpc::server::CallContext& ctx) {
    const rpc::server::Context in = ctx.Incoming();
    const std::string* t = in.incoming().First("token");
    tokens.push_back(t ? *t : "<none>");
  }
  void Announce(rpc::server::CallContext& ctx, const Announcement&,
                rpc::server::Responder<Empty> r) override {
    std::lock_guard l(mu);
    Note(ctx);
    r.Finish(Empty{});
  }
  void GetAll(rpc::server::CallContext& ctx, const GetServiceRequest& req,
              rpc::server::Responder<AnnouncementsResponse> r) override {
    std::lock_guard l(mu);
    Note(ctx);
    // Counted before the failure and hold branches, so refused and parked fetches show in the
    // count as well.
    ++get_all_calls[req.ServiceName];
    if (fail) return r.Finish(utils::errors::NewErrUnavailable("down"));
    // Only brokers are parked, so a fetch of another kind is still answered at once. Ownership of
    // the responder moves to the list, and the method returns without finishing the call.
    if (hold_brokers && req.ServiceName == "broker") return held_brokers.push_back(std::move(r));
    AnnouncementsResponse res;
    // A kind that no test has filled in gets a successful answer with an empty list, not an error.
    res.Services = services[req.ServiceName];
    r.Finish(res);
  }
  void Get(rpc::server::CallContext&, const GetRequest&,
           rpc::server::Responder<Announcement> r) override {
    r.Finish(Announcement{});
  }
  // Shared body of both metadata calls. The note starts with the operation and the target, as in
  // "add me/handler", followed by the metadata as text, and tests search for these parts. The fail
  // switch is not consulted, so these calls succeed even while fetches are refused.
  void Meta(rpc::server::CallContext& ctx, std::string op, const MetadataRequest& req,
            rpc::server::Responder<Empty> r) {
    std::lock_guard l(mu);
    Note(ctx);
    metadata_calls.push_back(op + " " + req.ID + "/" + req.ServiceName + " " +
                             req.Metadata.String());
    r.Finish(Empty{});
  }
  void AddMetadata(rpc::server::CallContext& ctx, const MetadataRequest& req,
                   rpc::server::Responder<Empty> r) override {
    Meta(ctx, "add", req, std::move(r));
  }
  void DeleteMetadata(rpc::server::CallContext& ctx, const MetadataRequest& req,
                      rpc::server::Responder<Empty> r) override {
    Meta(ctx, "delete", req, std::move(r));
  }
  void GetByAppID(rpc::server::CallContext&, const GetByAppIDRequest&,
                  rpc::server::Responder<Announcement> r) override {
    r.Finish(Announcement{});
  }
  void GetByGatewayID(rpc::server::CallContext&, const GetByGatewayIDRequest&,
                      rpc::server::Responder<Announcement> r) override {
    r.Finish(Announcement{});
  }
  void GetByAppEUI(rpc::server::CallContext&, const GetByAppEUIRequest&,
                   rpc::server::Responder<Announcement> r) override {
    r.Finish(Announcement{});
  }
};

// Each prefix text must parse, because the result is dereferenced unchecked. With no prefixes the
// broker has no metadata, so it can be found by ID but matches no address.
Announcement Broker(std::string id, std::vector<std::string> prefixes) {
  Announcement a;
  a.ID = std::move(id);
  a.ServiceName = "broker";
  for (const std::string& p : prefixes) {
    Metadata md;
    md.MetadataChoice = Metadata_DevAddrPrefix{core::types::ParseDevAddrPrefix(p)->Bytes()};
    a.Metadata.push_back(md);
  }
  return a;
}

// An application given twice becomes two metadata entries, which the duplicate test relies on.
Announcement Handler(std::string id, std::string description, std::vector<std::string> apps) {
  Announcement a;
  a.ID = std::move(id);
  a.ServiceName = "handler";
  a.Description = std::move(description);
  for (const std::string& app : apps) {
    Metadata md;
    md.MetadataChoice = Metadata_AppID{app};
    a.Metadata.push_back(md);
  }
  return a;
}

// Sorted so that a comparison does not depend on the order the client lists them in. Duplicates
// stay, so an announcement listed twice is visible.
std::vector<std::string> IDs(const AnnouncementList& l) {
  std::vector<std::string> out;
  for (const auto& a : l) out.push_back(a->ID);
  std::sort(out.begin(), out.end());
  return out;
}

class DiscoveryClientTest : public ::testing::Test {
 protected:
  DiscoveryClientTest()
      : server_([this](rpc::server::ServerBuilder& b) { RegisterDiscoveryServer(b, disco_); }) {
    self_.ID = "me";
    self_.ServiceName = "handler";
    self_.ServiceVersion = "v1";
    self_.NetAddress = "127.0.0.1:1904";
    Options o;
    o.clock = &clock_;
    // The task is stored instead of run, so a refresh happens on the test's thread at the line
    // that calls it. Warm lookups run on several threads, hence the lock.
    o.runner = [this](std::function<void()> task) {
      std::lock_guard l(mu_);
      held_.push_back(std::move(task));
      return true;
    };
    // The function supplies the component's own token, which goes out whenever a call is given no
    // token of its own.
    client_ = std::make_unique<Client>(
        server_.Connect(), self_, [] { return "own-token"; }, o);
  }
  // Reads 0 for a kind that was never asked for, since the map creates the entry.
  int Calls(const std::string& kind) {
    std::lock_guard l(disco_.mu);
    return disco_.get_all_calls[kind];
  }
  // Hands over the tasks and leaves the list empty, so the next call reports only refreshes queued
  // since this one. Callers run the tasks after mu_ is released; a task that queued another would
  // otherwise deadlock in the runner.
  std::vector<std::function<void()>> TakeHeld() {
    std::lock_guard l(mu_);
    return std::exchange(held_, {});
  }

  // Order matters here. The server is given disco_, so disco_ is built before it and destroyed
  // after it. The client comes last and is destroyed first, while the clock, mutex and task list
  // that its options refer to still exist.
  Disco disco_;
  test::Loopback server_;
  test::ManualClock clock_;
  Announcement self_;
  std::mutex mu_;
  std::vector<std::function<void()>> held_;
  std::unique_ptr<Client> client_;
};

// With no earlier snapshot to fall back on, a failed fetch has to surface. The failure is not
// remembered: the second GetAll asks again although the clock has not moved, which gives the two
// counted calls.
TEST_F(DiscoveryClientTest, FirstFetchErrorIsReturnedAndRetried) {
  disco_.fail = true;
  Result<AnnouncementList> r = client_->GetAll("broker");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("down"), std::string::npos) << r.error().message();
  disco_.fail = false;
  disco_.services["broker"] = {Broker("b1", {})};
  ASSERT_TRUE(client_->GetAll("broker").ok());
  EXPECT_EQ(Calls("broker"), 2);
  // The own token and identity went with the fetch.
  EXPECT_EQ(disco_.tokens.back(), "own-token");
}

// The snapshot is taken at 0 s. At 60 s it counts as current and queues nothing; at 61 s it is
// still served, but a refresh is queued. Running that task makes the second call to discovery, and
// the next lookup sees b2.
TEST_F(DiscoveryClientTest, StaleCacheIsServedWhileOneRefreshRuns) {
  disco_.services["broker"] = {Broker("b1", {})};
  ASSERT_EQ(IDs(*client_->GetAll("broker")), std::vector<std::string>{"b1"});
  disco_.services["broker"] = {Broker("b2", {})};

  clock_.Advance(std::chrono::seconds(60));  // not older than 60 s yet
  EXPECT_EQ(IDs(*client_->GetAll("broker")), std::vector<std::string>{"b1"});
  EXPECT_TRUE(TakeHeld().empty());

  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(IDs(*client_->GetAll("broker")), std::vector<std::string>{"b1"});
  EXPECT_EQ(IDs(*client_->GetAll("broker")), std::vector<std::string>{"b1"});
  std::vector<std::function<void()>> held = TakeHeld();
  ASSERT_EQ(held.size(), 1u);  // the second stale lookup started no second refresh
  // Runs the refresh synchronously, so the new snapshot is in place when the call returns.
  held[0]();
  EXPECT_EQ(IDs(*client_->GetAll("broker")), std::vector<std::string>{"b2"});
  EXPECT_EQ(Calls("broker"), 2);
  // Other kinds have caches of their own.
  EXPECT_EQ(Calls("handler"), 0);
}

TEST_F(DiscoveryClientTest, FailedRefreshKeepsTheOldCacheAndMayRunAgain) {
  // The application ID lets the test reach the old snapshot through its index as well as through
  // the full list.
  disco_.services["handler"] = {Handler("h1", "", {"app"})};
  ASSERT_TRUE(client_->GetAll("handler").ok());
  clock_.Advance(std::chrono::seconds(61));
  disco_.fail = true;
  // Discovery is already down, yet this succeeds: the lookup answers from the old snapshot and
  // only queues the refresh that is about to fail.
  ASSERT_TRUE(client_->GetAll("handler").ok());
  for (auto& t : TakeHeld()) t();
  EXPECT_EQ(IDs(*client_->GetAllHandlersForAppID("app")), std::vector<std::string>{"h1"});
  EXPECT_EQ(TakeHeld().size(), 1u);  // still old: another refresh
}

TEST_F(DiscoveryClientTest, UnknownKindsAndIDsAreNotFound) {
  // An empty list is a valid snapshot. The miss that follows is judged against it without a second
  // fetch, so "router" is counted once. "gateway" is refused before any call goes out, which is
  // why its count stays at 0.
  disco_.services["router"] = {};
  for (Result<AnnouncementPtr> r :
       {client_->Get("router", "nobody"), client_->Get("gateway", "x")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status_code(), utils::errors::Code::kNotFound);
    EXPECT_EQ(r.error().status_message(), "announcement not found");
  }
  Result<AnnouncementList> all = client_->GetAll("gateway");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().status_message(), "announcement not found");
  EXPECT_EQ(Calls("router"), 1);
  EXPECT_EQ(Calls("gateway"), 0);
}

// A component announced after the snapshot is found by the first lookup of it once the snapshot
// is a few seconds old, and made-up IDs do not make a fetch each.
TEST_F(DiscoveryClientTest, AMissFetchesAnewOnceTheSnapshotIsAFewSecondsOld) {
  disco_.services["handler"] = {Handler("h1", "", {})};
  ASSERT_TRUE(client_->Get("handler", "h1").ok());
  disco_.services["handler"] = {Handler("h1", "", {}), Handler("h2", "", {})};

  // Discovery already knows h2, but the snapshot has age 0, so the miss is final and costs no
  // call.
  EXPECT_FALSE(client_->Get("handler", "h2").ok());  // the snapshot is fresh
  // has_value tells whether TryGet could answer without a fetch, not whether h2 exists. It is true
  // here although the Get above failed, and false further down, once a miss would call for a
  // fetch.
  EXPECT_TRUE(client_->TryGet("handler", "h2").has_value());
  EXPECT_EQ(Calls("handler"), 1);

  // The age is now exactly MissRefetchAfter, so the limit is inclusive: a miss at this age already
  // fetches.
  clock_.Advance(MissRefetchAfter);
  // The lookup that cannot block leaves the fetch to the one that can.
  EXPECT_FALSE(client_->TryGet("handler", "h2").has_value());
  Result<AnnouncementPtr> h2 = client_->Get("handler", "h2");
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ((*h2)->ID, "h2");
  EXPECT_EQ(Calls("handler"), 2);

  // The fetch for h2 reset the snapshot's age and the clock stands still, so ten misses in a row
  // add no call.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(client_->Get("handler", "made-up").ok());
  EXPECT_EQ(Calls("handler"), 2);

  // A prefix registered after the snapshot: the address finds its broker the same way.
  disco_.services["broker"] = {Broker("b1", {})};
  const auto addr = *core::types::ParseDevAddr("26000001");
  // The first lookup takes the snapshot, in which b1 has no prefix. An address without a broker
  // gives an empty list, not an error, and that empty list counts as the miss.
  EXPECT_TRUE(client_->GetAllBrokersForDevAddr(addr)->empty());
  disco_.services["broker"] = {Broker("b1", {"26000000/20"})};
  EXPECT_TRUE(client_->GetAllBrokersForDevAddr(addr)->empty());
  clock_.Advance(MissRefetchAfter);
  // 26000001 and 26000000 share their first 20 bits, so the refetched /20 prefix covers the
  // address.
  EXPECT_EQ(IDs(*client_->GetAllBrokersForDevAddr(addr)), std::vector<std::string>{"b1"});
  // Fetches after a miss run inside the lookup itself, so the runner has received nothing.
  EXPECT_TRUE(TakeHeld().empty());
}

TEST_F(DiscoveryClientTest, BrokersByDevAddr) {
  // The first byte decides most of it. 0x26 is 00100110 and 0x27 is 00100111: they agree in 7
  // bits, so the /7 prefix covers both, while the /20 prefix covers only the first address. A /0
  // prefix covers every address. The broker "both" matches 26000001 by two prefixes.
  disco_.services["broker"] = {Broker("both", {"26000000/7", "26000000/20"}),
                               Broker("narrow", {"26000000/20"}), Broker("any", {"00000000/0"}),
                               Broker("none", {})};
  // The wanted IDs must be written in sorted order, because IDs sorts what the client returned.
  struct Case {
    DevAddr addr;
    std::vector<std::string> want;
  } cases[] = {
      {DevAddr{{0x26, 0x00, 0x00, 0x01}}, {"any", "both", "narrow"}},
      {DevAddr{{0x27, 0x00, 0x00, 0x00}}, {"any", "both"}},
      {DevAddr{{0x01, 0x02, 0x03, 0x04}}, {"any"}},
  };
  for (const Case& c : cases) {
    Result<AnnouncementList> r = client_->GetAllBrokersForDevAddr(c.addr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), c.want.size()) << c.addr.String();  // each broker once
    EXPECT_EQ(IDs(*r), c.want) << c.addr.String();
  }
}

TEST_F(DiscoveryClientTest, DuplicateIDsAndHandlerIndex) {
  // The full list keeps all three entries, but by ID the later "h" wins. The application named
  // only by the earlier one leads nowhere, as that entry is not reachable through the index.
  disco_.services["handler"] = {Handler("h", "first", {"old-app"}),
                                Handler("h", "second", {"app", "app"}),
                                Handler("other", "", {"app"})};
  EXPECT_EQ(client_->GetAll("handler")->size(), 3u);
  EXPECT_EQ((*client_->Get("handler", "h"))->Description, "second");
  EXPECT_TRUE(client_->GetAllHandlersForAppID("old-app")->empty());
  // Listed once per announced entry.
  EXPECT_EQ(IDs(*client_->GetAllHandlersForAppID("app")),
            (std::vector<std::string>{"h", "h", "other"}));
  // An unknown application is an empty success, unlike an unknown ID, for which Get returns an
  // error.
  EXPECT_TRUE(client_->GetAllHandlersForAppID("nobody")->empty());
}

TEST_F(DiscoveryClientTest, MetadataChangesShowOnlyAfterARefresh) {
  // Takes the snapshot before the changes, so that there is an old state for the later lookup to
  // show.
  ASSERT_TRUE(client_->GetAllHandlersForAppID("new").ok());
  ASSERT_TRUE(client_->AddAppID("new", "caller-token").ok());
  ASSERT_TRUE(client_->AddDevAddrPrefix(*core::types::ParseDevAddrPrefix("26000000/7")).ok());
  // An empty token argument means the component's own token, as the recorded tokens confirm below.
  ASSERT_TRUE(client_->RemoveGatewayID("gw", "").ok());
  ASSERT_TRUE(client_->Announce("").ok());
  disco_.services["handler"] = {Handler("me", "", {"new"})};
  // Neither the successful AddAppID nor discovery's new list touches the snapshot, which still has
  // age 0.
  EXPECT_TRUE(client_->GetAllHandlersForAppID("new")->empty());
  {
    // The block ends before the next fetch. GetAll takes the same mutex on the server side, so
    // holding it any longer would leave that fetch waiting forever.
    std::lock_guard l(disco_.mu);
    // Three and not four: Announce records its token but is no metadata call. The five tokens are
    // one fetch, three metadata calls and the announcement, so the lookup just above made no call.
    ASSERT_EQ(disco_.metadata_calls.size(), 3u);
    EXPECT_NE(disco_.metadata_calls[0].find("add me/handler"), std::string::npos);
    EXPECT_NE(disco_.metadata_calls[0].find("new"), std::string::npos);
    EXPECT_NE(disco_.metadata_calls[2].find("delete me/handler"), std::string::npos);
    EXPECT_EQ(disco_.tokens, (std::vector<std::string>{"own-token", "caller-token", "own-token",
                                                       "own-token", "own-token"}));
  }
  clock_.Advance(std::chrono::seconds(61));
  // The answer is not checked. Any refresh this lookup queued is run by the loop, so the lookup
  // after it sees the new list.
  client_->GetAllHandlersForAppID("new").ok();
  for (auto& t : TakeHeld()) t();
  EXPECT_EQ(IDs(*client_->GetAllHandlersForAppID("new")), std::vector<std::string>{"me"});
}

TEST_F(DiscoveryClientTest, WarmLookupsGoOnWhileAnotherKindIsFetchedFirst) {
  disco_.services["handler"] = {Handler("h1", "", {"app"})};
  ASSERT_TRUE(client_->GetAll("handler").ok());
  disco_.hold_brokers = true;
  disco_.services["broker"] = {Broker("b1", {})};
  // Returns the error text in place of the IDs, so that a failed lookup shows its reason in the
  // comparison below.
  auto cold = [&] {
    Result<AnnouncementList> r = client_->GetAll("broker");
    return r.ok() ? IDs(*r) : std::vector<std::string>{r.error().message()};
  };
  std::future<std::vector<std::string>> first = std::async(std::launch::async, cold);
  std::future<std::vector<std::string>> second = std::async(std::launch::async, cold);
  // The count and the parked responder change under one lock. Once the count reads 1, the fetch is
  // certain to be waiting in held_brokers.
  ASSERT_TRUE(test::Eventually([&] { return Calls("broker") == 1; }));

  constexpr int kWarm = 16;
  std::atomic<int> warm_done{0};
  std::vector<std::thread> warm;
  for (int i = 0; i < kWarm; ++i) {
    warm.emplace_back([&] {
      Result<AnnouncementList> r = client_->GetAllHandlersForAppID("app");
      if (r.ok() && IDs(*r) == std::vector<std::string>{"h1"}) ++warm_done;
    });
  }
  // Every warm lookup answers while the brokers' first fetch still waits for discovery.
  EXPECT_TRUE(test::Eventually([&] { return warm_done.load() == kWarm; }));
  {
    // The brokers' list is answered only here. hold_brokers stays set, so a second fetch would be
    // parked with nobody to release it; both cold lookups must get their answer from this one.
    std::lock_guard l(disco_.mu);
    AnnouncementsResponse res;
    res.Services = disco_.services["broker"];
    for (auto& r : disco_.held_brokers) r.Finish(res);
    disco_.held_brokers.clear();
  }
  // Joined only after the brokers were released. If warm lookups did wait behind that fetch, the
  // expectation above would fail and the threads could still end.
  for (auto& t : warm) t.join();
  // The two cold lookups shared one fetch.
  EXPECT_EQ(first.get(), std::vector<std::string>{"b1"});
  EXPECT_EQ(second.get(), std::vector<std::string>{"b1"});
  EXPECT_EQ(Calls("broker"), 1);
}

// A replaced announcement shows in every lookup of its kind at once; the indexes keep their keys,
// and the next refresh brings discovery's own again.
TEST_F(DiscoveryClientTest, ReplaceCachedPublishesOneAnnouncementChanged) {
  disco_.services["handler"] = {Handler("h", "old", {"app"}), Handler("other", "", {"app"})};
  // Holds on to the cached object itself, to check later that replacing it leaves earlier readers
  // alone.
  const AnnouncementPtr before = *client_->Get("handler", "h");
  auto changed = std::make_shared<Announcement>(*before);
  changed->Description = "new";
  // Adds an application that the snapshot's index has no key for, to show that the index is not
  // rebuilt.
  changed->Metadata.push_back(Handler("h", "", {"added"}).Metadata[0]);
  ASSERT_TRUE(client_->ReplaceCached("handler", changed).ok());
  EXPECT_EQ((*client_->Get("handler", "h"))->Description, "new");
  EXPECT_EQ(before->Description, "old");  // a reader's copy never changes
  auto listed = *client_->GetAllHandlersForAppID("app");
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& a : listed) {
    if (a->ID == "h") {
      EXPECT_EQ(a->Description, "new");
    }
  }
  EXPECT_TRUE(client_->GetAllHandlersForAppID("added")->empty());
  EXPECT_EQ(Calls("handler"), 1);
  // An announcement that is not in the snapshot is refused instead of added, and so is one for a
  // kind without a snapshot.
  auto unknown = std::make_shared<Announcement>(Handler("nobody", "", {}));
  EXPECT_FALSE(client_->ReplaceCached("handler", unknown).ok());
  EXPECT_FALSE(client_->ReplaceCached("router", changed).ok());  // never fetched

  clock_.Advance(std::chrono::seconds(61));
  // The hit at 61 s still answers with the replaced announcement and queues the refresh that
  // discards it.
  client_->Get("handler", "h").ok();
  for (auto& t : TakeHeld()) t();
  EXPECT_EQ((*client_->Get("handler", "h"))->Description, "old");
}

TEST(DiscoveryClientNewTest, RefreshOutlivesNothing) {
  // A refresh that runs after its client is gone does nothing.
  Disco disco;
  test::Loopback server([&](rpc::server::ServerBuilder& b) { RegisterDiscoveryServer(b, disco); });
  test::ManualClock clock;
  Announcement self;
  std::function<void()> held;
  Options o;
  o.clock = &clock;
  // Keeps just the latest task, in a variable declared ahead of the client so that it outlives it.
  o.runner = [&](std::function<void()> t) {
    held = std::move(t);
    return true;
  };
  Announcement r1;
  r1.ID = "r1";
  r1.ServiceName = "router";
  disco.services["router"] = {r1};  // a list that finds one: no fetch after a miss
  auto client = std::make_unique<Client>(server.Connect(), self, nullptr, o);
  ASSERT_TRUE(client->GetAll("router").ok());
  clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(client->GetAll("router").ok());
  // The client goes away between the queuing of the refresh and its run. The call count staying at
  // 1 shows that the late task did not reach discovery.
  client.reset();
  // Calling an empty std::function throws, so the test stops here if the stale lookup queued
  // nothing.
  ASSERT_TRUE(held);
  held();
  std::lock_guard l(disco.mu);
  EXPECT_EQ(disco.get_all_calls["router"], 1);
}

}  // namespace
}  // namespace crv::api::discovery::discoveryclient
