/*
 * Holds the process-wide logger and the convenience calls that derive a logger with extra fields.
 * Setting a logger stores it in a list that is never emptied and publishes its raw pointer, so
 * readers need no lock and their references stay valid. Until one is set, readers get the no-op
 * logger.
 */
#include "log/log.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace crv::log {

namespace {

class NoopLogger final : public Interface {
 public:
  bool Enabled(Level) const override { return false; }
  void Log(Level, const Message&, std::span<const Field>) override {}
  InterfacePtr With(std::span<const Field>) const override { return Noop(); }
};

std::atomic<Interface*> current{nullptr};

// Loggers once installed stay alive, so that Get may hand out plain references.
struct Installed {
  std::mutex mu;
  std::vector<InterfacePtr> kept;
};
Installed& installed() {
  // Allocated once and never deleted, so it can still be used while static objects are being
  // destroyed.
  static Installed* i = new Installed;
  return *i;
}

}  // namespace

InterfacePtr Interface::WithField(Str name, Value v) const {
  Field f(std::move(name), std::move(v));
  return With(std::span<const Field>(&f, 1));
}

InterfacePtr Interface::WithFields(const Fields& fields) const { return With(fields); }

InterfacePtr Interface::WithError(const utils::errors::Error& err) const {
  return WithField("error", Value(err));
}

InterfacePtr Noop() {
  static const InterfacePtr* noop = new InterfacePtr(std::make_shared<NoopLogger>());
  return *noop;
}

Interface& Get() {
  Interface* l = current.load(std::memory_order_acquire);
  return l ? *l : *Noop();
}

InterfacePtr Default() {
  Installed& in = installed();
  std::lock_guard lock(in.mu);
  Interface* l = current.load(std::memory_order_acquire);
  // The current pointer carries no ownership, so the owning entry is looked up by address. With
  // nothing set it is null, matches no entry and leads to the no-op logger.
  for (auto& k : in.kept) {
    if (k.get() == l) return k;
  }
  return Noop();
}

void Set(InterfacePtr logger) {
  if (!logger) logger = Noop();
  Installed& in = installed();
  std::lock_guard lock(in.mu);
  // Kept before it is published, so a reader never sees a logger that nothing owns.
  in.kept.push_back(logger);
  current.store(logger.get(), std::memory_order_release);
}

}  // namespace crv::log
