/*
 * Stores small byte strings by key in a locked map, in one file per key, or in both. The
 * write-through pair asks memory first and copies what the file gave into memory, so later reads
 * need no disk. Throughout, empty bytes without an error mean absent, and the pair relies on that
 * to decide whether to go on to the file. The functions at the end build the file-backed caches
 * from a folder and a naming rule.
 */
#include "account/cache/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "utils/errors/errors.h"
#include "utils/security/files.h"

namespace crv::account::cache {

namespace {

namespace security = utils::security;

// Every folder on the way to dir, parents first.
Status MakeDirs(const std::string& dir, mode_t mode) {
  // Stops at each slash and at the end: "/a/b" makes "/a", then "/a/b". Starting at 1 skips a
  // leading slash, and an empty dir makes nothing.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    // EEXIST is fine, also when another process made the folder a moment earlier; a folder already
    // there keeps its mode.
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return utils::errors::Errorf("mkdir {}: {}", part, std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

Result<std::string> MemoryCache::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? std::string() : it->second;
}

Status MemoryCache::Set(std::string_view key, std::string_view bytes) {
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::string(key), std::string(bytes));
  return {};
}

std::string FileCache::Path(std::string_view key) const {
  return security::KeyDirPath(dirname_, name_fn_(key));
}

Result<std::string> FileCache::Get(std::string_view key) const {
  const std::string path = Path(key);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM) {
      return std::string();
    }
    return utils::errors::Errorf("open {}: {}", path, std::strerror(errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is kept for the message first.
      const int err = errno;
      close(fd);
      return utils::errors::Errorf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Status FileCache::Set(std::string_view key, std::string_view bytes) {
  const std::string path = Path(key);
  const size_t slash = path.rfind('/');
  // With no slash, or just the leading one, there is no folder to make.
  if (slash != std::string::npos && slash > 0)
    CRV_RETURN_IF_ERROR(MakeDirs(path.substr(0, slash), 0700));
  return security::WriteFileAtomic(path, bytes, 0644);
}

Result<std::string> WriteThroughCache::Get(std::string_view key) const {
  CRV_ASSIGN_OR_RETURN(std::string bytes, memory_->Get(key));
  if (!bytes.empty()) return bytes;
  CRV_ASSIGN_OR_RETURN(bytes, file_->Get(key));
  // A miss stores empty bytes, which read as absent again, so a file written later is still found.
  CRV_RETURN_IF_ERROR(memory_->Set(key, bytes));
  return bytes;
}

Status WriteThroughCache::Set(std::string_view key, std::string_view bytes) {
  // Both writes are tried before either result is looked at, so a failing memory does not keep the
  // file from being written; its error is told first.
  Status mem = memory_->Set(key, bytes);
  Status file = file_->Set(key, bytes);
  return mem.ok() ? file : mem;
}

std::shared_ptr<Cache> FileCacheWithFormat(std::string dirname, std::string format) {
  return FileCacheWithNameFn(std::move(dirname), [format](std::string_view key) {
    std::string name = format;
    if (size_t at = name.find("%s"); at != std::string::npos) name.replace(at, 2, key);
    return name;
  });
}

std::shared_ptr<Cache> FileCacheWithNameFn(std::string dirname,
                                           std::function<std::string(std::string_view)> name_fn) {
  return std::make_shared<FileCache>(std::move(dirname), std::move(name_fn));
}

std::shared_ptr<Cache> WriteThroughCacheWithFormat(std::string dirname, std::string format) {
  return std::make_shared<WriteThroughCache>(
      std::make_shared<MemoryCache>(), FileCacheWithFormat(std::move(dirname), std::move(format)));
}

}  // namespace crv::account::cache
