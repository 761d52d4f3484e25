/*
 * Derives loggers by copying: With builds a new EntryWrapper over the same core Logger, holding
 * the fields kept so far followed by the added ones, so the logger it was called on stays
 * unchanged. A level set on the core applies to all of them.
 */
#include "log/adapter/adapter.h"

namespace crv::log::adapter {

std::function<Result<Level>(std::string_view)> ParseLevel = [](std::string_view text) {
  return log::ParseLevel(text);
};

namespace {
std::vector<Field> Collect(std::span<const Field> kept, std::span<const Field> add) {
  std::vector<Field> out;
  out.reserve(kept.size() + add.size());
  for (const Field& f : kept) out.push_back(f);
  for (const Field& f : add) {
    out.push_back(f);
    // Added fields may view the caller's memory; kept ones were made owning when they were added.
    out.back().Own();
  }
  return out;
}
}  // namespace

InterfacePtr InterfaceWrapper::With(std::span<const Field> fields) const {
  return std::make_shared<EntryWrapper>(logger_, Collect({}, fields));
}

InterfacePtr EntryWrapper::With(std::span<const Field> fields) const {
  return std::make_shared<EntryWrapper>(logger_, Collect(fields_, fields));
}

void InterfaceWrapper::MustParseLevel(std::string_view text) {
  Result<Level> l = ParseLevel(text);
  if (!l.ok()) {
    Fatal("Could not parse log level", {{"error", l.error().message()}, {"level", text}});
    // Reached when the logger's exit hook returns; the level then stays as it was.
    return;
  }
  logger_->SetLevel(*l);
}

std::shared_ptr<InterfaceWrapper> Wrap(std::shared_ptr<Logger> logger) {
  return std::make_shared<InterfaceWrapper>(std::move(logger));
}

}  // namespace crv::log::adapter
