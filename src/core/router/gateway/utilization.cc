/*
 * Turns a message's payload size and LoRaWAN settings into microseconds on air and adds them to
 * its direction's overall average and to the average of its frequency. Add calls only collect;
 * Tick folds what they collected into the rates that Get and GetChannel scale to fractions.
 */
#include "core/router/gateway/utilization.h"

#include <mutex>

#include "core/router/gateway/airtime.h"

namespace crv::core::router::gateway {

namespace {

using metrics::meter::EWMA;

// Microseconds on air per second as a fraction of time.
double Fraction(double rate) { return rate * 1000 / 1e9; }

const double kOneMinute = EWMA::Alpha(1);

template <class Msg, class Settings>
Result<std::int64_t> Micros(const Msg& m, const Settings* s) {
  // Without LoRaWAN settings a message counts as zero microseconds, not as an error.
  if (s == nullptr) return std::int64_t{0};
  const std::size_t n = m.Payload ? m.Payload->size() : 0;
  CRV_ASSIGN_OR_RETURN(auto t, AirTime(n, *s));
  return static_cast<std::int64_t>(t.count() / 1000);
}

}  // namespace

Utilization::Direction::Direction() : overall(EWMA::OneMinute()) {}

void Utilization::Direction::Add(std::uint64_t frequency, std::int64_t micros) {
  overall.Update(micros);
  {
    // A known frequency needs only the shared lock, since the map itself stays unchanged.
    std::shared_lock l(mu);
    if (auto it = channels.find(frequency); it != channels.end()) {
      it->second.Update(micros);
      return;
    }
  }
  std::unique_lock l(mu);
  // Looked up again: another thread may have added the frequency between the two locks.
  auto it = channels.find(frequency);
  if (it == channels.end()) {
    // With 64 averages held, a 65th frequency ends here; overall has its time already.
    if (channels.size() >= kMaxChannels) return;
    it = channels.try_emplace(frequency, kOneMinute).first;
  }
  it->second.Update(micros);
}

void Utilization::Direction::Tick() {
  overall.Tick();
  std::shared_lock l(mu);
  for (auto& [f, avg] : channels) avg.Tick();
}

double Utilization::Direction::Channel(std::uint64_t frequency) const {
  std::shared_lock l(mu);
  auto it = channels.find(frequency);
  return it == channels.end() ? 0 : Fraction(it->second.Rate());
}

Utilization::Utilization() = default;

Status Utilization::AddRx(const api::router::UplinkMessage& up) {
  CRV_ASSIGN_OR_RETURN(std::int64_t us, Micros(up, up.ProtocolMetadata.GetLoRaWAN()));
  // Zero time must not reach Add, where it would use up one of the frequency slots.
  if (us != 0) rx_.Add(up.GatewayMetadata.Frequency, us);
  return {};
}

Status Utilization::AddTx(const api::router::DownlinkMessage& down) {
  CRV_ASSIGN_OR_RETURN(std::int64_t us, Micros(down, down.ProtocolConfiguration.GetLoRaWAN()));
  if (us != 0) tx_.Add(down.GatewayConfiguration.Frequency, us);
  return {};
}

std::pair<double, double> Utilization::Get() const {
  return {Fraction(rx_.overall.Rate()), Fraction(tx_.overall.Rate())};
}

std::pair<double, double> Utilization::GetChannel(std::uint64_t frequency) const {
  return {rx_.Channel(frequency), tx_.Channel(frequency)};
}

void Utilization::Tick() {
  rx_.Tick();
  tx_.Tick();
}

}  // namespace crv::core::router::gateway
