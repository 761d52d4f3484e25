#pragma once

// A gateway's air-time utilization: one-minute moving averages of the microseconds it spent on
// air receiving and transmitting, overall and per frequency, ticked every 5 s by the router.
// Rates read as fractions of time on air (0 to 1).
//
//   Utilization u;
//   CRV_RETURN_IF_ERROR(u.AddRx(uplink));
//   u.Tick();                          // every 5 s
//   auto [rx, tx] = u.Get();
//
// A gateway decides which frequencies it reports, so the averages per frequency are bounded: the
// first kMaxChannels frequencies of each direction get one, later ones count only overall.

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <utility>

#include "api/router/router.crv.h"
#include "metrics/meter/meter.h"
#include "utils/errors/result.h"

namespace crv::core::router::gateway {

class Utilization {
 public:
  static constexpr std::size_t kMaxChannels = 64;

  Utilization();
  Utilization(const Utilization&) = delete;
  Utilization& operator=(const Utilization&) = delete;

  // The air time of the message on its frequency; the time-on-air error of its settings.
  Status AddRx(const api::router::UplinkMessage& up);
  Status AddTx(const api::router::DownlinkMessage& down);
  // Received and transmitted fractions, overall.
  std::pair<double, double> Get() const;
  // The same on one frequency (Hz); 0 for a frequency without an average.
  std::pair<double, double> GetChannel(std::uint64_t frequency) const;
  void Tick();

 private:
  struct Direction {
    Direction();
    void Add(std::uint64_t frequency, std::int64_t micros);
    void Tick();
    double Channel(std::uint64_t frequency) const;

    metrics::meter::EWMA overall;
    mutable std::shared_mutex mu;  // guards channels (the averages take their own care)
    std::map<std::uint64_t, metrics::meter::EWMA> channels;
  };

  Direction rx_, tx_;
};

}  // namespace crv::core::router::gateway
