#include "log/handlers/json/json.h"

#include <cerrno>
#include <cstring>

#include "log/json.h"

namespace crv::log::handlers::json {

Result<std::shared_ptr<Handler>> Handler::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return utils::errors::Errorf("open {}: {}", path, std::strerror(errno));
  auto h = std::make_shared<Handler>(f, path);
  h->owned_ = true;
  return h;
}

Handler::~Handler() {
  if (owned_) {
    std::fclose(f_);
  } else {
    std::fflush(f_);
  }
}

Status Handler::HandleLog(const Entry& e) {
  std::string batch;
  batch.reserve(256);
  AppendEntryJSON(batch, e);
  batch += '\n';
  std::unique_lock lock(mu_);
  // A file slower than the process holds its loggers back, as a write of their own would.
  taken_.wait(lock, [this] { return !writing_ || queued_.size() < kMaxQueued; });
  if (writing_) {
    queued_ += batch;
    if (e.level < Level::kWarn) return Status();
    // A warning waits for its line, so that a crash right after it cannot take it along.
    const std::uint64_t mine = taken_batches_ + 1;
    taken_.wait(lock, [&] { return written_batches_ >= mine; });
    return failed_batch_ == mine ? failed_ : Status();
  }
  writing_ = true;
  Status st;
  for (std::uint64_t n = 0; !batch.empty();) {
    lock.unlock();
    // Flushed per batch: a reader of the file sees whole entries.
    Status wrote;
    if (std::fwrite(batch.data(), 1, batch.size(), f_) != batch.size() || std::fflush(f_) != 0) {
      const int err = errno;
      std::clearerr(f_);
      wrote = utils::errors::Errorf("write {}: {}", name_, std::strerror(err));
      if (st.ok()) st = wrote;
    }
    batch.clear();
    lock.lock();
    if (n != 0) {
      written_batches_ = n;
      if (!wrote.ok()) {
        failed_batch_ = n;
        failed_ = wrote;
      }
    }
    batch.swap(queued_);
    if (!batch.empty()) n = ++taken_batches_;
    taken_.notify_all();
  }
  writing_ = false;
  lock.unlock();
  taken_.notify_all();
  return st;
}

void Handler::Flush(Deadline d) {
  std::unique_lock lock(mu_);
  if (!taken_.wait_until(lock, d, [this] { return !writing_; })) return;
  std::fflush(f_);
}

}  // namespace crv::log::handlers::json
