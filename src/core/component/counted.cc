/*
 * Keeps the process-wide counts of messages received, handled and lost, and decides how loudly a
 * loss is logged. A message is first reduced to a label by MessageTypeLabel, and the Register
 * functions then add to the series of that label in one shared set of counters. That set is built
 * and registered on first use, so no setup call is needed. Counting a loss and logging it are
 * separate calls, and both take the kind from GetErrType.
 */
#include "core/component/counted.h"

#include <cctype>
#include <memory>

#include "metrics/metrics.h"

namespace crv::core::component {
namespace {

struct Counters {
  std::shared_ptr<metrics::CounterVec> received = std::make_shared<metrics::CounterVec>(
      metrics::Opts{"crv", "", "messages_received_total", "Total number of messages received."},
      std::vector<std::string>{"message_type"});
  std::shared_ptr<metrics::CounterVec> handled = std::make_shared<metrics::CounterVec>(
      metrics::Opts{"crv", "", "messages_handled_total", "Total number of messages handled."},
      std::vector<std::string>{"message_type"});
  std::shared_ptr<metrics::CounterVec> handled_bytes =
      std::make_shared<metrics::CounterVec>(metrics::Opts{"crv", "", "messages_handled_bytes_total",
                                                          "Total number of message bytes handled."},
                                            std::vector<std::string>{"message_type"});
  // The label order matters: RegisterLostLabel passes its values by position, message type first
  // and reason second.
  std::shared_ptr<metrics::CounterVec> lost = std::make_shared<metrics::CounterVec>(
      metrics::Opts{"crv", "", "messages_lost_total",
                    "Total number of messages given up on, by the kind of error."},
      std::vector<std::string>{"message_type", "reason"});
  Counters() {
    metrics::DefaultRegistry().MustRegister(lost);
    metrics::DefaultRegistry().MustRegister(received);
    metrics::DefaultRegistry().MustRegister(handled);
    metrics::DefaultRegistry().MustRegister(handled_bytes);
  }
};

Counters& C() {
  // Initialised once even when threads race on the first call, and never deleted, so counting
  // still works while other statics are destroyed at exit.
  static Counters* c = new Counters;
  return *c;
}

}  // namespace

// Drops underscores and capitalises the letter after each: JOIN_REQUEST becomes JoinRequest.
// Digits pass through unchanged, so a type named "7" stays "7".
std::string MessageTypeLabel(const api::protocol::Message* m) {
  if (m == nullptr) return "Unknown";
  const auto* lw = std::get_if<api::protocol::Message_LoRaWAN>(&m->Protocol);
  if (lw == nullptr || !lw->LoRaWAN) return "Unknown";
  const std::string name = api::protocol::lorawan::String(lw->LoRaWAN->MHDR.MType);
  std::string out;
  bool word_start = true;
  for (char ch : name) {
    if (ch == '_') {
      word_start = true;
      continue;
    }
    // toupper and tolower are undefined for negative values, which a plain char can hold.
    const unsigned char u = static_cast<unsigned char>(ch);
    out += static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
    word_start = false;
  }
  return out;
}

void RegisterReceivedLabel(std::string_view label) { C().received->WithLabelValues(label).Inc(); }

void RegisterHandledLabel(std::string_view label, std::size_t payload_bytes) {
  C().handled->WithLabelValues(label).Inc();
  C().handled_bytes->WithLabelValues(label).Add(static_cast<double>(payload_bytes));
}

void RegisterLostLabel(std::string_view label, const Error& err) {
  C().lost->WithLabelValues(label, utils::errors::GetErrType(err)).Inc();
}

log::Level LossLevel(const Error& err) {
  const std::string_view kind = utils::errors::GetErrType(err);
  return kind == "internal" || kind == "unavailable" || kind == "unknown" ? log::Level::kError
                                                                          : log::Level::kWarn;
}

void LogLost(const log::InterfacePtr& l, std::string_view text, const Error& err) {
  const log::Level level = LossLevel(err);
  // The level is checked first so that a disabled one skips attaching the error. The logger must
  // not be null.
  if (l->Enabled(level)) l->WithError(err)->Log(level, log::Message(text), {});
}

}  // namespace crv::core::component
