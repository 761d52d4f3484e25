#pragma once
// What a router, broker or handler knows of its peers: its own announcement sent to discovery,
// metadata added and removed there, and lookups of announcements by kind, ID, device address,
// application and gateway, served from one cache per kind.
//
//   CRV_ASSIGN_OR_RETURN(auto client, Client::New(address, identity, [&] { return BuildJWT(); }));
//   CRV_ASSIGN_OR_RETURN(auto brokers, client->GetAllBrokersForDevAddr(addr));
//
// A cache is one immutable snapshot built from one answer of discovery: a lookup takes the
// snapshot under a short lock and reads it without. No lock is held across a remote call: the
// first lookup of a kind fetches it, and the lookups of that kind that come meanwhile wait for
// that one answer, while lookups of other kinds go on. A snapshot older than CacheExpiration is
// served as it is while one background refresh per kind replaces it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/discovery/discovery.crv.grpc.h"
#include "api/discovery/discovery.crv.h"
#include "core/types/dev_addr_prefix.h"
#include "core/types/identifiers.h"
#include "grpc/server/connection.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"

namespace crv::api::discovery::discoveryclient {

using AnnouncementPtr = std::shared_ptr<const Announcement>;
using AnnouncementList = std::vector<AnnouncementPtr>;

inline constexpr std::chrono::seconds CacheExpiration{60};
// A lookup that finds nothing (an unknown ID, no broker for an address, ...) fetches the kind
// anew when the snapshot is at least this old, one fetch at a time that the other misses wait
// for: a component announced since is found at once, and made-up IDs cost at most one fetch per
// kind this often.
inline constexpr std::chrono::seconds MissRefetchAfter{5};

// Runs a task in the background; false when it will not run.
using Runner = std::function<bool(std::function<void()>)>;

struct Options {
  utils::clock::Clock* clock = nullptr;  // the host's clock when null
  // Where refreshes run; a thread of their own when null.
  Runner runner;
};

class Client {
 public:
  using TokenFunc = std::function<std::string()>;

  // Dials address with the component dialler. self is the component's own announcement, read at
  // every Announce and call: it must outlive the client and not change while a call runs.
  static Result<std::shared_ptr<Client>> New(const std::string& address, const Announcement& self,
                                             TokenFunc token_func, Options options = {});
  // Over a connection made by the caller.
  Client(rpc::server::Connection conn, const Announcement& self, TokenFunc token_func,
         Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The remote operations return discovery's error unchanged and leave the caches alone: a change
  // shows in lookups after the next refresh of its kind. An empty token is the client's own.
  Status AddAppID(std::string_view app_id, std::string_view token);
  Status AddDevAddrPrefix(const core::types::DevAddrPrefix& prefix);
  Status AddGatewayID(std::string_view gateway_id, std::string_view token);
  Status Announce(std::string_view token);
  void Close();
  // NotFound "announcement not found" for another kind or an unknown ID.
  Result<AnnouncementPtr> Get(std::string_view service_name, std::string_view id);
  // Get when it needs no remote call and no wait for one: nothing while the kind has never been
  // fetched. A stale cache answers and starts its refresh.
  std::optional<Result<AnnouncementPtr>> TryGet(std::string_view service_name, std::string_view id);
  // All announcements of "router", "broker" or "handler" as discovery gave them.
  Result<AnnouncementList> GetAll(std::string_view service_name);
  Result<AnnouncementList> GetAllBrokersForDevAddr(const core::types::DevAddr& addr);
  // GetAllBrokersForDevAddr when it needs no remote call and no wait for one, as TryGet.
  std::optional<Result<AnnouncementList>> TryGetAllBrokersForDevAddr(
      const core::types::DevAddr& addr);
  Result<AnnouncementList> GetAllHandlersForAppID(std::string_view app_id);
  // GetAllHandlersForAppID when it needs no remote call and no wait for one, as TryGet.
  std::optional<Result<AnnouncementList>> TryGetAllHandlersForAppID(std::string_view app_id);
  Result<AnnouncementList> GetAllRoutersForGatewayID(std::string_view gateway_id);
  Status RemoveAppID(std::string_view app_id, std::string_view token);
  // Publishes the kind's snapshot rebuilt with the announcement of a's ID replaced by a, its
  // indexes keyed as before: a lookup sees the old or the new announcement, whole, until the next
  // refresh brings discovery's. NotFound when the snapshot has no announcement of that ID.
  Status ReplaceCached(std::string_view service_name, AnnouncementPtr a);
  Status RemoveDevAddrPrefix(const core::types::DevAddrPrefix& prefix);
  Status RemoveGatewayID(std::string_view gateway_id, std::string_view token);

  // Lookups by string_view, without a copy of the key.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

  // One kind's snapshot: never changed after it is built.
  struct Cache {
    AnnouncementList all;
    Map<AnnouncementPtr> by_id;
    // Routers by gateway ID, handlers by application ID.
    Map<AnnouncementList> index;
    // Brokers by announced prefix.
    std::vector<std::pair<core::types::DevAddrPrefix, AnnouncementList>> prefixes;
    utils::clock::SteadyTime updated_at;
  };

 private:
  enum Kind { kRouter, kBroker, kHandler, kKinds };
  struct Shared;

  // With wait false, null instead of a first fetch or a wait for one.
  Result<std::shared_ptr<const Cache>> GetCache(Kind kind, bool wait = true);
  // False when the runner refused it.
  bool StartRefresh(Kind kind);
  // The snapshot fetched anew after a miss in c (or by the miss that came first), or c when it is
  // younger than MissRefetchAfter or the fetch failed.
  std::shared_ptr<const Cache> RefetchAfterMiss(Kind kind, std::shared_ptr<const Cache> c);
  bool MayRefetchAfterMiss(const Cache& c) const;
  // find on the kind's snapshot; when it finds none, on the snapshot fetched anew after the miss.
  template <typename Find>
  Result<AnnouncementList> Lookup(Kind kind, const Find& find);
  // Lookup without a fetch or a wait for one: nothing where Lookup would need them.
  template <typename Find>
  std::optional<Result<AnnouncementList>> TryLookup(Kind kind, const Find& find);
  rpc::server::Context CallContext(std::string_view token) const;
  Status SendMetadata(bool add, Metadata md, std::string_view token);

  const Announcement& self_;
  TokenFunc token_func_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace crv::api::discovery::discoveryclient
