/*
 * Answers lookups of announcements from one immutable snapshot per kind and sends the component's
 * own announcement and metadata to discovery. A lookup takes the kind's snapshot from GetCache,
 * searches it without a lock, and on a miss lets RefetchAfterMiss decide whether a new fetch is
 * due. First fetches and fetches after a miss go through FetchOnce, which makes concurrent callers
 * share one answer; refreshes of stale snapshots run in the background from StartRefresh. The
 * snapshots, flags and slots live in Shared under its mutex, apart from the client, so that a
 * refresh can outlast it.
 */
#include "api/discovery/discoveryclient/discoveryclient.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include "api/discovery/metadata.h"
#include "api/pool/dial.h"
#include "grpc/crvctx/crvctx.h"
#include "utils/errors/errors.h"

namespace crv::api::discovery::discoveryclient {
namespace {

// Indexed by Kind, so the order must follow the enum: "broker" at 1 is kBroker. The loops over
// kKinds turn a service name into its Kind through this table.
constexpr std::string_view kKindNames[] = {"router", "broker", "handler"};

Error NotFound() {
  return utils::errors::NewStatus(utils::errors::Code::kNotFound, "announcement not found");
}

}  // namespace

// What a background refresh needs after the client may be gone.
struct Client::Shared {
  explicit Shared(rpc::server::Connection c, Options o)
      : conn(std::move(c)),
        discovery(conn),
        clock(o.clock ? o.clock : &utils::clock::SystemClock()),
        runner(std::move(o.runner)) {}

  // Declared before discovery, which is constructed from it.
  rpc::server::Connection conn;
  DiscoveryClient discovery;
  utils::clock::Clock* clock;
  Runner runner;

  // A fetch of a kind, shared by the lookups that wait for it.
  struct FirstFetch {
    std::mutex mu;
    std::condition_variable cv;
    // Empty until the leading caller has its answer, error or not; waiters use that as their
    // wake-up condition.
    std::optional<Result<std::shared_ptr<const Cache>>> result;
  };

  // Guards the caches and their flags only: it is never held across a remote call.
  std::mutex mu;
  std::shared_ptr<const Cache> caches[kKinds];
  // Set by GetCache before it starts a refresh, cleared by the refresh when it ends or by GetCache
  // when the runner refuses it.
  bool fetching[kKinds] = {};
  // In use only while the kind has no snapshot; miss serves kinds that have one. A null slot means
  // that no such fetch is under way.
  std::shared_ptr<FirstFetch> first[kKinds];
  std::shared_ptr<FirstFetch> miss[kKinds];  // the fetch after a miss under way, per kind

  // The kind fetched by one caller at a time through slot (taken with l held, which it releases):
  // those that come meanwhile wait for that caller's answer, and a success becomes the cache.
  Result<std::shared_ptr<const Cache>> FetchOnce(Kind kind, std::shared_ptr<FirstFetch>& slot,
                                                 std::unique_lock<std::mutex>& l,
                                                 const rpc::server::Context& ctx) {
    // The local copy keeps the fetch alive for its waiters after the leader has cleared the slot.
    std::shared_ptr<FirstFetch> f = slot;
    const bool leader = f == nullptr;
    if (leader) slot = f = std::make_shared<FirstFetch>();
    l.unlock();
    if (!leader) {
      // A waiter that arrives after the result is set returns at once, because the condition is
      // checked before sleeping. Its own ctx goes unused: it gets the leader's answer, errors
      // included.
      std::unique_lock fl(f->mu);
      f->cv.wait(fl, [&] { return f->result.has_value(); });
      return *f->result;
    }
    Result<std::shared_ptr<const Cache>> fetched = Fetch(kind, ctx);
    l.lock();
    // A failure stores nothing: the next lookup fetches again.
    if (fetched.ok()) caches[kind] = *fetched;
    // Cleared under the same lock that stores the snapshot, so a lookup finds either the fetch to
    // wait for or its outcome, never a gap in which it would start a second fetch after a success.
    slot = nullptr;
    l.unlock();
    {
      // Setting the result under f->mu keeps a waiter from missing the notification between its
      // check and its sleep.
      std::lock_guard fl(f->mu);
      f->result = fetched;
    }
    f->cv.notify_all();
    return fetched;
  }

  // Builds a snapshot without touching the caches, so it needs no lock; the caller publishes the
  // result.
  Result<std::shared_ptr<const Cache>> Fetch(Kind kind, const rpc::server::Context& ctx) const {
    GetServiceRequest req;
    req.ServiceName = std::string(kKindNames[kind]);
    CRV_ASSIGN_OR_RETURN(AnnouncementsResponse res, discovery.GetAll(ctx, req));
    auto c = std::make_shared<Cache>();
    c->all.reserve(res.Services.size());
    for (Announcement& a : res.Services) {
      // One object is shared by all, by_id and the indexes. ReplaceCached relies on this when it
      // finds the entries to replace by pointer.
      auto p = std::make_shared<const Announcement>(std::move(a));
      c->all.push_back(p);
      c->by_id[p->ID] = p;  // the last of an ID wins
    }
    // Indexing from by_id leaves out earlier duplicates: if discovery sends X and then Y with the
    // same ID, all holds both but the indexes hold only Y. The map's iteration order is
    // unspecified, so the order within an index list is too.
    for (const auto& [id, a] : c->by_id) {
      switch (kind) {
        case kRouter:
          for (std::string& g : GatewayIDs(*a)) c->index[std::move(g)].push_back(a);
          break;
        case kHandler:
          for (std::string& app : AppIDs(*a)) c->index[std::move(app)].push_back(a);
          break;
        case kBroker:
          // Groups brokers by equal prefix: A announcing p and q, and B announcing p, give p a
          // list of A and B and q a list of A alone.
          for (const core::types::DevAddrPrefix& p : DevAddrPrefixes(*a)) {
            auto it = std::find_if(c->prefixes.begin(), c->prefixes.end(),
                                   [&](const auto& e) { return e.first == p; });
            if (it == c->prefixes.end()) {
              c->prefixes.emplace_back(p, AnnouncementList{});
              // emplace_back may reallocate the vector, so the iterator is taken again.
              it = c->prefixes.end() - 1;
            }
            it->second.push_back(a);
          }
          break;
        default:
          break;
      }
    }
    // Age counts from the end of the fetch, not from its start.
    c->updated_at = clock->Now();
    return std::shared_ptr<const Cache>(std::move(c));
  }
};

// A failed dial returns its error and no client. Nothing is fetched here: the first lookup of a
// kind does that.
Result<std::shared_ptr<Client>> Client::New(const std::string& address, const Announcement& self,
                                            TokenFunc token_func, Options options) {
  CRV_ASSIGN_OR_RETURN(rpc::server::Connection conn, api::pool::Dial(address));
  return std::make_shared<Client>(std::move(conn), self, std::move(token_func), std::move(options));
}

Client::Client(rpc::server::Connection conn, const Announcement& self, TokenFunc token_func,
               Options options)
    : self_(self),
      token_func_(std::move(token_func)),
      shared_(std::make_shared<Shared>(std::move(conn), std::move(options))) {}

// Does not wait for a refresh under way, which holds Shared by itself until it ends.
Client::~Client() = default;

rpc::server::Context Client::CallContext(std::string_view token) const {
  // Owns the generated token while the string_view points into it, so it must live until the last
  // merge below.
  std::string own;
  // On a first fetch or a fetch after a miss this runs with Shared's mutex held, so the token
  // function must not look anything up through this client.
  if (token.empty() && token_func_) {
    own = token_func_();
    token = own;
  }
  rpc::server::Context ctx =
      rpc::crvctx::OutgoingContextWithMergedMetadata(rpc::server::Context(), {{"id", self_.ID}});
  ctx = rpc::crvctx::OutgoingContextWithMergedMetadata(ctx,
                                                       {{"service-name", self_.ServiceName},
                                                        {"service-version", self_.ServiceVersion},
                                                        {"net-address", self_.NetAddress}});
  return rpc::crvctx::OutgoingContextWithMergedMetadata(ctx, {{"token", token}});
}

Result<std::shared_ptr<const Client::Cache>> Client::GetCache(Kind kind, bool wait) {
  Shared& s = *shared_;
  std::unique_lock l(s.mu);
  if (!s.caches[kind]) {
    // Null also while another caller's first fetch is under way, so a caller that must not block
    // never joins the wait.
    if (!wait) return std::shared_ptr<const Cache>();
    // A kind never fetched: one caller fetches, those that come meanwhile wait for its answer,
    // and lookups of other kinds go on.
    return s.FetchOnce(kind, s.first[kind], l, CallContext(""));
  }
  std::shared_ptr<const Cache> current = s.caches[kind];
  // Strictly older: a snapshot of exactly 60 seconds is still fresh, and one past that starts a
  // refresh unless one is running.
  if (!s.fetching[kind] && s.clock->Now() - current->updated_at > CacheExpiration) {
    s.fetching[kind] = true;
    // The refresh takes this mutex, and a runner may run it before returning, so the lock has to
    // be released first.
    l.unlock();
    if (!StartRefresh(kind)) {
      l.lock();
      // Without this reset no later lookup would try a refresh of the kind again.
      s.fetching[kind] = false;
    }
  }
  return current;
}

bool Client::MayRefetchAfterMiss(const Cache& c) const {
  return shared_->clock->Now() - c.updated_at >= MissRefetchAfter;
}

std::shared_ptr<const Client::Cache> Client::RefetchAfterMiss(Kind kind,
                                                              std::shared_ptr<const Cache> c) {
  Shared& s = *shared_;
  std::unique_lock l(s.mu);
  // Comparing pointers is enough, since c keeps the old snapshot alive and its address cannot be
  // reused. ReplaceCached also counts as newer.
  if (s.caches[kind] != c) return s.caches[kind];  // a newer snapshot came meanwhile
  // With a snapshot built at second 0, a miss at second 3 gets c back and a miss at second 5
  // fetches.
  if (s.clock->Now() - c->updated_at < MissRefetchAfter) return c;
  // The lookups that miss meanwhile wait for the same answer rather than find nothing in the
  // old snapshot.
  Result<std::shared_ptr<const Cache>> fresh = s.FetchOnce(kind, s.miss[kind], l, CallContext(""));
  // A failed fetch is not reported: the caller searches c again and answers as for a plain miss.
  return fresh.ok() ? *fresh : c;
}

bool Client::StartRefresh(Kind kind) {
  // Built now because the task must not touch self_ or token_func_, which may be gone when it
  // runs.
  rpc::server::Context ctx = CallContext("");
  std::weak_ptr<Shared> weak = shared_;
  auto refresh = [weak, kind, ctx] {
    // The weak pointer lets a task still queued when the client goes end without a call; once
    // locked, it keeps the connection alive for the fetch.
    std::shared_ptr<Shared> sh = weak.lock();
    if (!sh) return;
    Result<std::shared_ptr<const Cache>> fresh = sh->Fetch(kind, ctx);
    std::lock_guard l(sh->mu);
    // A failure leaves the old snapshot with its old time, so the next lookup after the flag is
    // cleared starts another refresh.
    if (fresh.ok()) sh->caches[kind] = std::move(*fresh);
    sh->fetching[kind] = false;
  };
  // A runner that returns true must run the task, because only the task then clears the fetching
  // flag.
  if (shared_->runner) return shared_->runner(refresh);
  std::thread(refresh).detach();
  return true;
}

// Copies the snapshot instead of editing it, since readers may be using the old one without a
// lock. a must not be null.
Status Client::ReplaceCached(std::string_view service_name, AnnouncementPtr a) {
  for (int k = 0; k < kKinds; ++k) {
    if (service_name != kKindNames[k]) continue;
    Shared& s = *shared_;
    std::lock_guard l(s.mu);
    const std::shared_ptr<const Cache>& old = s.caches[k];
    if (!old) return NotFound();
    auto it = old->by_id.find(a->ID);
    if (it == old->by_id.end()) return NotFound();
    // A copy of the pointer, so that entries are compared with the old announcement whatever
    // happens to the maps.
    const AnnouncementPtr before = it->second;
    auto swap = [&](AnnouncementList& list) {
      for (AnnouncementPtr& p : list) {
        if (p == before) p = a;
      }
    };
    // Copies the containers but shares the announcements. updated_at comes along too, so a
    // replacement does not put off the next refresh.
    auto fresh = std::make_shared<Cache>(*old);
    swap(fresh->all);
    fresh->by_id[a->ID] = a;
    for (auto& [key, list] : fresh->index) swap(list);
    for (auto& [prefix, list] : fresh->prefixes) swap(list);
    // old refers to this very slot, so it must not be read as the old snapshot from here on.
    s.caches[k] = std::move(fresh);
    return {};
  }
  return NotFound();
}

Result<AnnouncementPtr> Client::Get(std::string_view service_name, std::string_view id) {
  for (int k = 0; k < kKinds; ++k) {
    if (service_name != kKindNames[k]) continue;
    CRV_ASSIGN_OR_RETURN(std::shared_ptr<const Cache> c, GetCache(static_cast<Kind>(k)));
    auto it = c->by_id.find(id);
    if (it != c->by_id.end()) return it->second;
    c = RefetchAfterMiss(static_cast<Kind>(k), std::move(c));
    // The earlier iterator belonged to the previous snapshot, so the search starts over.
    it = c->by_id.find(id);
    if (it == c->by_id.end()) return NotFound();
    return it->second;
  }
  return NotFound();
}

// Nothing means that the caller should use Get; a NotFound inside the result is a final answer,
// given for an unknown kind or when the snapshot is under 5 seconds old.
std::optional<Result<AnnouncementPtr>> Client::TryGet(std::string_view service_name,
                                                      std::string_view id) {
  for (int k = 0; k < kKinds; ++k) {
    if (service_name != kKindNames[k]) continue;
    Result<std::shared_ptr<const Cache>> c = GetCache(static_cast<Kind>(k), false);
    if (!c.ok()) return Result<AnnouncementPtr>(c.error());
    if (*c == nullptr) return std::nullopt;
    auto it = (*c)->by_id.find(id);
    if (it == (*c)->by_id.end()) {
      // Get fetches anew, which may block: the caller takes its slow path.
      if (MayRefetchAfterMiss(**c)) return std::nullopt;
      return Result<AnnouncementPtr>(NotFound());
    }
    return Result<AnnouncementPtr>(it->second);
  }
  return Result<AnnouncementPtr>(NotFound());
}

// find may run twice, on different snapshots, so it must depend only on the snapshot it is given.
// A second empty list is returned as a success, not as NotFound.
template <typename Find>
Result<AnnouncementList> Client::Lookup(Kind kind, const Find& find) {
  CRV_ASSIGN_OR_RETURN(std::shared_ptr<const Cache> c, GetCache(kind));
  AnnouncementList out = find(*c);
  if (!out.empty()) return out;
  return find(*RefetchAfterMiss(kind, std::move(c)));
}

template <typename Find>
std::optional<Result<AnnouncementList>> Client::TryLookup(Kind kind, const Find& find) {
  Result<std::shared_ptr<const Cache>> c = GetCache(kind, false);
  if (!c.ok()) return Result<AnnouncementList>(c.error());
  if (*c == nullptr) return std::nullopt;
  AnnouncementList out = find(**c);
  // An empty list counts as an answer only while the snapshot is too young for Lookup to fetch
  // again.
  if (out.empty() && MayRefetchAfterMiss(**c)) return std::nullopt;
  return Result<AnnouncementList>(std::move(out));
}

Result<AnnouncementList> Client::GetAll(std::string_view service_name) {
  for (int k = 0; k < kKinds; ++k) {
    if (service_name != kKindNames[k]) continue;
    return Lookup(static_cast<Kind>(k), [](const Cache& c) { return c.all; });
  }
  return NotFound();
}

namespace {

// The index's list for key, or none.
template <typename Index>
AnnouncementList Indexed(const Index& index, std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? AnnouncementList{} : it->second;
}

AnnouncementList BrokersFor(const Client::Cache& c, const core::types::DevAddr& addr) {
  AnnouncementList out;
  for (const auto& [prefix, list] : c.prefixes) {
    if (!addr.HasPrefix(prefix)) continue;
    for (const AnnouncementPtr& a : list) {
      // A broker listed under two prefixes that both match the address is returned once.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace

Result<AnnouncementList> Client::GetAllBrokersForDevAddr(const core::types::DevAddr& addr) {
  // Capturing by reference is enough, as Lookup is done with the lambda before it returns.
  return Lookup(kBroker, [&addr](const Cache& c) { return BrokersFor(c, addr); });
}

std::optional<Result<AnnouncementList>> Client::TryGetAllBrokersForDevAddr(
    const core::types::DevAddr& addr) {
  return TryLookup(kBroker, [&addr](const Cache& c) { return BrokersFor(c, addr); });
}

Result<AnnouncementList> Client::GetAllHandlersForAppID(std::string_view app_id) {
  return Lookup(kHandler, [app_id](const Cache& c) { return Indexed(c.index, app_id); });
}

std::optional<Result<AnnouncementList>> Client::TryGetAllHandlersForAppID(
    std::string_view app_id) {
  return TryLookup(kHandler, [app_id](const Cache& c) { return Indexed(c.index, app_id); });
}

Result<AnnouncementList> Client::GetAllRoutersForGatewayID(std::string_view gateway_id) {
  return Lookup(kRouter, [gateway_id](const Cache& c) { return Indexed(c.index, gateway_id); });
}

Status Client::Announce(std::string_view token) {
  CRV_RETURN_IF_ERROR(shared_->discovery.Announce(CallContext(token), self_));
  return {};
}

// The ID and service name tell discovery whose metadata changes; add picks the call, and the
// request is the same for both.
Status Client::SendMetadata(bool add, Metadata md, std::string_view token) {
  MetadataRequest req;
  req.ID = self_.ID;
  req.ServiceName = self_.ServiceName;
  req.Metadata = std::move(md);
  Result<runtime::Empty> r = add ? shared_->discovery.AddMetadata(CallContext(token), req)
                                 : shared_->discovery.DeleteMetadata(CallContext(token), req);
  CRV_RETURN_IF_ERROR(r);
  return {};
}

namespace {
Metadata AppIDMetadata(std::string_view id) {
  Metadata md;
  md.MetadataChoice = Metadata_AppID{std::string(id)};
  return md;
}
Metadata GatewayIDMetadata(std::string_view id) {
  Metadata md;
  md.MetadataChoice = Metadata_GatewayID{std::string(id)};
  return md;
}
Metadata PrefixMetadata(const core::types::DevAddrPrefix& prefix) {
  Metadata md;
  md.MetadataChoice = Metadata_DevAddrPrefix{prefix.Bytes()};
  return md;
}
}  // namespace

Status Client::AddAppID(std::string_view app_id, std::string_view token) {
  return SendMetadata(true, AppIDMetadata(app_id), token);
}
Status Client::RemoveAppID(std::string_view app_id, std::string_view token) {
  return SendMetadata(false, AppIDMetadata(app_id), token);
}
Status Client::AddGatewayID(std::string_view gateway_id, std::string_view token) {
  return SendMetadata(true, GatewayIDMetadata(gateway_id), token);
}
Status Client::RemoveGatewayID(std::string_view gateway_id, std::string_view token) {
  return SendMetadata(false, GatewayIDMetadata(gateway_id), token);
}
// Takes no token, so the empty one passed on makes CallContext use the client's own.
Status Client::AddDevAddrPrefix(const core::types::DevAddrPrefix& prefix) {
  return SendMetadata(true, PrefixMetadata(prefix), "");
}
Status Client::RemoveDevAddrPrefix(const core::types::DevAddrPrefix& prefix) {
  return SendMetadata(false, PrefixMetadata(prefix), "");
}

// Only the connection is closed: the snapshots stay, and kinds already fetched can still be
// answered from them.
void Client::Close() { api::pool::Global().CloseConn(shared_->conn); }

}  // namespace crv::api::discovery::discoveryclient
