#pragma once

// Where the handler keeps its applications. Every call blocks on Redis: run them on the worker
// pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/handler/application/application.h"
#include "core/storage/list_options.h"
#include "encoding/string_map.h"
#include "utils/errors/result.h"

namespace crv::core::handler::application {

class Store {
 public:
  virtual ~Store() = default;

  // Scans every key: for the gauge's refresh, not per request.
  virtual Result<std::uint64_t> Count() = 0;
  virtual Status Delete(std::string_view app_id) = 0;
  // Migrated to the current layout; "<full key> not found" when it is not stored, "Database did
  // not return a Application" when it does not read.
  virtual Result<Application> Get(std::string_view app_id) = 0;
  // Paged; the options (may be null) get the counts. An empty slot for a record that does not
  // read.
  virtual Result<std::vector<std::optional<Application>>> List(storage::ListOptions* options) = 0;
  // Stamps UpdatedAt (and CreatedAt without an old copy) and writes the named fields, else the
  // changed ones (none: nothing is sent).
  virtual Status Set(Application& app, encoding::FieldNames fields = {}) = 0;
};

}  // namespace crv::core::handler::application
