#pragma once

// Applications change rarely and are read on every uplink: a read within `fresh` of the last one
// comes from memory instead of Redis. Writes through this store drop the application's entry, so
// that the handler's own changes count from the next uplink on; a read that raced a write is not
// kept. What another process writes shows within `fresh`.
//
//   auto apps = NewCachedStore(NewRedisApplicationStore(client, "handler"), clock);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/handler/application/store.h"
#include "utils/clock/clock.h"

namespace crv::core::handler::application {

inline constexpr std::chrono::seconds kApplicationFresh{1};

class CachedStore final : public Store {
 public:
  CachedStore(std::shared_ptr<Store> inner, utils::clock::Clock& clock,
              std::chrono::nanoseconds fresh = kApplicationFresh, std::size_t capacity = 10'000);

  Result<std::uint64_t> Count() override { return inner_->Count(); }
  Status Delete(std::string_view app_id) override;
  Result<Application> Get(std::string_view app_id) override;
  Result<std::vector<std::optional<Application>>> List(storage::ListOptions* options) override {
    return inner_->List(options);
  }
  Status Set(Application& app, encoding::FieldNames fields = {}) override;

 private:
  struct Entry {
    utils::clock::SteadyTime read;
    Application app;
  };
  void Drop(std::string_view app_id);

  const std::shared_ptr<Store> inner_;
  utils::clock::Clock& clock_;
  const std::chrono::nanoseconds fresh_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // Raised by every write: a read that began before it keeps nothing.
  std::uint64_t writes_ = 0;
};

std::shared_ptr<Store> NewCachedStore(std::shared_ptr<Store> inner, utils::clock::Clock& clock);

}  // namespace crv::core::handler::application
