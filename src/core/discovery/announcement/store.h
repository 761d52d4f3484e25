#pragma once

// Where discovery keeps its announcements: the Redis store (redis_store.h), or the cache in front
// of it (cache.h). Announcements come out as shared, immutable records: a caller that wants to
// change one copies it first. Every call blocks on Redis (a cache hit does not); callers run them
// on a worker pool.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery/announcement/announcement.h"
#include "core/discovery/announcement/metadata.h"
#include "core/storage/list_options.h"
#include "core/types/identifiers.h"
#include "utils/errors/result.h"

namespace crv::core::discovery::announcement {

using AnnouncementPtr = std::shared_ptr<const Announcement>;

// The component an index entry names.
struct Owner {
  std::string service_name;
  std::string id;
  friend bool operator==(const Owner&, const Owner&) = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // Adds the metadata to the announcement's set; an application ID, AppEUI or gateway ID also
  // claims its index entry, and the previous owner loses the metadata. Those three need the
  // announcement to exist ("<full key> not found" otherwise); a prefix does not.
  virtual Status AddMetadata(std::string_view service, std::string_view id,
                             std::span<const Metadata> metadata) = 0;
  // The announcement and its metadata with their index entries.
  virtual Status Delete(std::string_view service, std::string_view id) = 0;
  // With its metadata. A missing announcement is "<full key> not found".
  virtual Result<AnnouncementPtr> Get(std::string_view service, std::string_view id) = 0;
  // The announcement that claimed the entry, with its metadata.
  virtual Result<AnnouncementPtr> GetForAppEUI(const types::AppEUI& app_eui) = 0;
  virtual Result<AnnouncementPtr> GetForAppID(std::string_view app_id) = 0;
  virtual Result<AnnouncementPtr> GetForGatewayID(std::string_view gateway_id) = 0;
  // In text order; none for an announcement without any.
  virtual Result<std::vector<Metadata>> GetMetadata(std::string_view service,
                                                    std::string_view id) = 0;
  // Every service's announcements, without metadata, paged by the options (may be null).
  virtual Result<std::vector<AnnouncementPtr>> List(storage::ListOptions* options) = 0;
  // One service's announcements with their metadata, paged by the options (may be null).
  virtual Result<std::vector<AnnouncementPtr>> ListService(std::string_view service,
                                                           storage::ListOptions* options) = 0;
  // Takes the texts out of the announcement's set, and deletes the index entries whoever owns
  // them.
  virtual Status RemoveMetadata(std::string_view service, std::string_view id,
                                std::span<const Metadata> metadata) = 0;
  // Writes the fields that changed since StartUpdate (all of them without it) and stamps
  // UpdatedAt; CreatedAt too when the record has no old copy.
  virtual Status Set(Announcement announcement) = 0;
  // Reads the stored record (an empty one when there is none) under a watch of its hash, applies
  // change to it after StartUpdate and writes the fields that changed, stamping UpdatedAt, in the
  // same transaction: the change is measured against what is stored, never against a copy held
  // elsewhere. A write in between makes it read again. change keeps the service name and ID.
  virtual Status Change(std::string_view service, std::string_view id,
                        const std::function<void(Announcement&)>& change) = 0;

  // The owner an index entry names, without reading its announcement.
  virtual Result<Owner> OwnerOfAppEUI(const types::AppEUI& app_eui) = 0;
  virtual Result<Owner> OwnerOfAppID(std::string_view app_id) = 0;
  virtual Result<Owner> OwnerOfGatewayID(std::string_view gateway_id) = 0;
};

}  // namespace crv::core::discovery::announcement
