#pragma once

// Gathers the copies of one frame that gateways hear: the first copy of a key waits one window and
// then gets every copy of that window, in arrival order; every other copy learns at once that it is
// a duplicate. For one more window the key still marks copies as duplicates, which nobody gets.
//
//   Deduplicator<UplinkMessage> d(200ms, component.Timers(), component.Workers());
//   d.Deduplicate(FrameKey(up.Payload), up, [](Status s, std::vector<UplinkMessage> copies) {...});
//
// No thread waits. All windows have one length, so deadlines come in arrival order: each shard
// keeps one FIFO of its live keys and one timer for the FIFO's next deadline. A window's end is
// handed to the worker pool, never run on the timer thread or the caller's; a refused hand-over
// fails that first copy with an unavailable error.
//
// The completion is a type of the caller's (a std::function by default): a first copy's is kept
// in its key's entry until the window ends, and a duplicate's runs at once, so neither needs an
// allocation of its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/clock/clock.h"
#include "utils/errors/errors.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace crv::core::broker {

// The MD5 digest of a frame's bytes as 32 lower-case hexadecimal digits.
std::string FrameKey(std::span<const std::uint8_t> frame);

struct DeduplicatorOptions {
  std::size_t shards = 16;
  // Copies kept per frame; later ones of the window count as duplicates and are dropped.
  std::size_t max_copies = 100;
  // Keys alive at once over all shards; a first copy beyond fails at once.
  std::size_t max_keys = 100'000;
};

// done(status, copies): success with the copies of the window for the first copy, success with
// none for a duplicate, or an error with the copies it held when the copy could not be taken (the
// key bound, a full worker pool, shut-down): the caller's own copy comes first either way.
template <class T, class Done = std::function<void(Status, std::vector<T>)>>
class Deduplicator {
 public:
  Deduplicator(std::chrono::nanoseconds window, utils::timer::Service& timers,
               utils::workers::Pool& workers, DeduplicatorOptions options = {})
      : state_(std::make_shared<State>(window, timers, workers, options)) {}
  ~Deduplicator() { Stop(); }
  Deduplicator(const Deduplicator&) = delete;
  Deduplicator& operator=(const Deduplicator&) = delete;

  // done runs once: at once on this thread for a duplicate or a refusal, on a worker at the
  // window's end for a first copy. True when value opened a window.
  bool Deduplicate(std::string key, T value, Done done) {
    return state_->Add(state_, std::move(key), std::move(value), std::move(done));
  }

  // Fails every waiting first copy with an unavailable error and refuses what comes later.
  void Stop() { state_->Stop(); }

  std::size_t live_keys() const { return state_->live.load(); }

 private:
  using SteadyTime = utils::clock::SteadyTime;

  struct Collection {
    SteadyTime start;
    std::vector<T> values;
    std::optional<Done> done;  // empty once the window has ended
  };
  using Map = std::unordered_map<std::string, Collection>;

  struct Shard {
    std::mutex mu;
    Map keys;
    // Live keys in arrival order; the first `ended` have had their window's end.
    std::deque<typename Map::value_type*> fifo;
    std::size_t ended = 0;
    utils::timer::Timer timer;
    bool armed = false;
  };

  struct Ready {
    Done done;
    std::vector<T> values;
  };
  static Error ShuttingDown() { return utils::errors::NewErrUnavailable("Broker shutting down"); }

  struct State {
    State(std::chrono::nanoseconds w, utils::timer::Service& t, utils::workers::Pool& p,
          DeduplicatorOptions o)
        : window(w),
          timers(t),
          workers(p),
          options(o),
          shards(std::max<std::size_t>(o.shards, 1)) {}

    const std::chrono::nanoseconds window;
    utils::timer::Service& timers;
    utils::workers::Pool& workers;
    const DeduplicatorOptions options;
    std::vector<Shard> shards;
    std::atomic<std::size_t> live{0};
    std::atomic<bool> stopped{false};

    bool Add(const std::shared_ptr<State>& self, std::string key, T value, Done done) {
      if (stopped.load()) {
        Refuse(done, ShuttingDown(), std::move(value));
        return false;
      }
      Shard& shard = shards[std::hash<std::string>{}(key) % shards.size()];
      std::vector<Ready> ready;
      bool duplicate = true;
      Error refused;
      {
        std::lock_guard lock(shard.mu);
        // Copies are judged by the clock, not by when a timer got to run.
        const SteadyTime now = timers.clock().Now();
        Collect(shard, now, ready);
        if (auto it = shard.keys.find(key); it != shard.keys.end()) {
          Collection& c = it->second;
          if (c.done && c.values.size() < options.max_copies) c.values.push_back(std::move(value));
        } else if (live.load() >= options.max_keys) {
          refused = utils::errors::NewErrUnavailable("Deduplicator full");
          duplicate = false;
        } else {
          duplicate = false;
          live.fetch_add(1);
          auto [pos, _] = shard.keys.emplace(std::move(key), Collection{now, {}, std::move(done)});
          // Three copies is the common case; more grow the list.
          pos->second.values.reserve(3);
          pos->second.values.push_back(std::move(value));
          shard.fifo.push_back(&*pos);
          Arm(self, shard, now);
        }
      }
      Hand(ready);
      if (duplicate) {
        done(Status(), std::vector<T>{});
        return false;
      }
      if (refused) {
        Refuse(done, std::move(refused), std::move(value));
        return false;
      }
      return true;
    }

    static void Refuse(Done& done, Error err, T value) {
      std::vector<T> held;
      held.push_back(std::move(value));
      done(std::move(err), std::move(held));
    }

    // Ends the windows and frees the keys that are due; what ends goes into ready.
    void Collect(Shard& s, SteadyTime now, std::vector<Ready>& ready) {
      while (s.ended < s.fifo.size() && s.fifo[s.ended]->second.start + window <= now) {
        Collection& c = s.fifo[s.ended]->second;
        ready.push_back(Ready{std::move(*c.done), std::move(c.values)});
        c.done.reset();
        c.values = {};
        ++s.ended;
      }
      while (s.ended > 0 && s.fifo.front()->second.start + 2 * window <= now) {
        s.keys.erase(s.keys.find(s.fifo.front()->first));
        s.fifo.pop_front();
        --s.ended;
        live.fetch_sub(1);
      }
    }

    void Arm(const std::shared_ptr<State>& self, Shard& s, SteadyTime now) {
      if (s.armed || s.fifo.empty() || stopped.load()) return;
      SteadyTime due = SteadyTime::max();
      if (s.ended < s.fifo.size()) due = s.fifo[s.ended]->second.start + window;
      if (s.ended > 0) due = std::min(due, s.fifo.front()->second.start + 2 * window);
      s.armed = true;
      std::weak_ptr<State> weak = self;
      Shard* shard = &s;
      s.timer = timers.After(due - now, [weak, shard] {
        if (auto st = weak.lock()) st->Fire(st, *shard);
      });
    }

    void Fire(const std::shared_ptr<State>& self, Shard& s) {
      std::vector<Ready> ready;
      {
        std::lock_guard lock(s.mu);
        s.armed = false;
        const SteadyTime now = timers.clock().Now();
        Collect(s, now, ready);
        Arm(self, s, now);
      }
      Hand(ready);
    }

    void Hand(std::vector<Ready>& ready) {
      for (Ready& r : ready) {
        auto task = std::make_shared<Ready>(std::move(r));
        Status submitted = stopped.load() ? Status(ShuttingDown()) : workers.TrySubmit([task] {
          task->done(Status(), std::move(task->values));
        });
        if (!submitted.ok()) task->done(submitted, std::move(task->values));
      }
    }

    void Stop() {
      if (stopped.exchange(true)) return;
      std::vector<Ready> waiting;
      for (Shard& s : shards) {
        std::lock_guard lock(s.mu);
        s.timer.Cancel();
        s.armed = false;
        for (std::size_t i = s.ended; i < s.fifo.size(); ++i) {
          Collection& c = s.fifo[i]->second;
          waiting.push_back(Ready{std::move(*c.done), std::move(c.values)});
          c.done.reset();
          c.values = {};
        }
        s.ended = s.fifo.size();
      }
      for (Ready& r : waiting) r.done(ShuttingDown(), std::move(r.values));
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace crv::core::broker
