#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace crv::log {

std::string_view Message::Text(std::string& buf) const {
  if (!formatted_) return text_;
  buf.clear();
  try {
    fmt::vformat_to(std::back_inserter(buf), fmt::string_view(text_.data(), text_.size()), args_);
  } catch (const fmt::format_error& e) {
    // A bad format must not take the process down; keep the format as the message.
    buf.assign(text_);
    buf += " (format error: ";
    buf += e.what();
    buf += ')';
  }
  return buf;
}

Status LevelFilter::HandleLog(const Entry& e) {
  if (e.level < level_) return Status();
  return next_->HandleLog(e);
}

Level LevelFilter::MinLevel() const { return std::max(level_, next_->MinLevel()); }

Status Multi::HandleLog(const Entry& e) {
  for (auto& h : handlers_) {
    if (Status s = h->HandleLog(e); !s.ok()) return s;
  }
  return Status();
}

void Multi::Flush(Deadline d) {
  for (auto& h : handlers_) h->Flush(d);
}

Level Multi::MinLevel() const {
  Level min = Level::kFatal;
  for (auto& h : handlers_) min = std::min(min, h->MinLevel());
  return min;
}

Logger::Logger(Level level, std::shared_ptr<Handler> handler, Options o)
    : level_(level),
      handler_(std::move(handler)),
      opts_(std::move(o)),
      clock_(opts_.clock ? *opts_.clock : utils::clock::SystemClock()) {
  handler_min_ = handler_->MinLevel();
  if (!opts_.exit) {
    opts_.exit = [](int status) {
      std::fflush(nullptr);
      // No static destructors: other threads may still log while the process goes down.
      std::_Exit(status);
    };
  }
}

void Logger::Write(Level l, const Message& m, std::span<const Field> kept,
                   std::span<const Field> extra) {
  if (Enabled(l)) {
    std::vector<Field> fields;
    fields.reserve(kept.size() + extra.size());
    for (const Field& f : kept) fields.push_back(f.Borrow());
    for (const Field& f : extra) fields.push_back(f.Borrow());
    // Ordered by name; of equal names the last one given stays.
    std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
      return a.name().view() < b.name().view();
    });
    size_t out = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i + 1 < fields.size() && fields[i + 1].name().view() == fields[i].name().view()) continue;
      if (out != i) fields[out] = std::move(fields[i]);
      ++out;
    }
    fields.resize(out);

    std::string buf;
    Entry e{.level = l,
            .time = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall()),
            .message = m.Text(buf),
            .fields = fields};
    if (Status s = handler_->HandleLog(e); !s.ok()) {
      std::fprintf(opts_.err ? opts_.err : stderr, "error logging: %s\n",
                   s.error().message().c_str());
    }
  }
  if (l == Level::kFatal && l >= level()) {
    handler_->Flush(std::chrono::steady_clock::now() + opts_.fatal_flush);
    opts_.exit(1);
  }
}

}  // namespace crv::log
