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
  std::string line;
  line.reserve(256);
  AppendEntryJSON(line, e);
  line += '\n';
  std::lock_guard lock(mu_);
  // Flushed per line: a reader of the file sees whole entries, and a crash loses none.
  if (std::fwrite(line.data(), 1, line.size(), f_) != line.size() || std::fflush(f_) != 0) {
    int err = errno;
    std::clearerr(f_);
    return utils::errors::Errorf("write {}: {}", name_, std::strerror(err));
  }
  return Status();
}

void Handler::Flush(Deadline) {
  std::lock_guard lock(mu_);
  std::fflush(f_);
}

}  // namespace crv::log::handlers::json
