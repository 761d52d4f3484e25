#pragma once

// Small byte caches by key: in memory, as files of a directory, and a write-through pair of the
// two. The token-key provider keeps the account servers' keys in them.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::account::cache {

class Cache {
 public:
  virtual ~Cache() = default;
  // The bytes stored under key; empty bytes and no error when there are none.
  virtual Result<std::string> Get(std::string_view key) const = 0;
  virtual Status Set(std::string_view key, std::string_view bytes) = 0;
};

class MemoryCache final : public Cache {
 public:
  Result<std::string> Get(std::string_view key) const override;
  Status Set(std::string_view key, std::string_view bytes) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// One file per key, "<dirname>/<name_fn(key)>" with the path cleaned. A file or folder that is
// missing or may not be read counts as absent. Set makes the folder (0700) and writes the file
// (0644). It takes no lock: a file is replaced whole, so a reader sees the old or the new bytes.
class FileCache final : public Cache {
 public:
  FileCache(std::string dirname, std::function<std::string(std::string_view)> name_fn)
      : dirname_(std::move(dirname)), name_fn_(std::move(name_fn)) {}
  Result<std::string> Get(std::string_view key) const override;
  Status Set(std::string_view key, std::string_view bytes) override;

 private:
  std::string Path(std::string_view key) const;
  std::string dirname_;
  std::function<std::string(std::string_view)> name_fn_;
};

// Reads memory first, then the files, keeping what the files gave in memory; writes both.
class WriteThroughCache final : public Cache {
 public:
  WriteThroughCache(std::shared_ptr<Cache> memory, std::shared_ptr<Cache> file)
      : memory_(std::move(memory)), file_(std::move(file)) {}
  Result<std::string> Get(std::string_view key) const override;
  Status Set(std::string_view key, std::string_view bytes) override;

 private:
  std::shared_ptr<Cache> memory_, file_;
};

// The format's one "%s" replaced by the key.
std::shared_ptr<Cache> FileCacheWithFormat(std::string dirname, std::string format);
std::shared_ptr<Cache> FileCacheWithNameFn(std::string dirname,
                                           std::function<std::string(std::string_view)> name_fn);
std::shared_ptr<Cache> WriteThroughCacheWithFormat(std::string dirname, std::string format);

}  // namespace crv::account::cache
