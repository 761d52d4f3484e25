#pragma once

// The release store and the self-update. Official builds are published per branch under
// "https://<host>/release/<branch>/": an "info" file naming the newest build (commit, version,
// date), its archives "crv-<os>-<arch>.tar.gz", and beside each its signature ".sig": ES256 by
// the release key, 64 bytes R||S, over the text "<branch>\n<commit>\n<date>\n<sha256 hex>\n" of
// that info and that archive, so that neither a forged archive nor an old signed one under a
// newer info is installed. Only https is spoken, redirects included; every exchange has a time
// limit and a cap on its size.
//
//   version::Options o{.host = ..., .release_key_pem = ..., .executable = ..., .build = ...};
//   version::Report(*ctx, o);                 // the version command
//   version::Selfupdate(*ctx, o, "crv");      // the selfupdate command

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/types/rfc3339.h"
#include "log/log.h"
#include "utils/errors/result.h"

namespace crv::utils::version {

// The error "Not Found": the archive has no entry of the expected name.
Error ErrNotFound();

struct Build {
  std::string version = "unknown", branch = "unknown", commit = "unknown", date = "unknown";
};

struct Info {
  std::string Version;
  std::string Commit;
  core::types::SysNanos Date{};  // the zero time when the file had no usable date
  std::string DateText;          // the date as the file gives it
};

// Lines cut at their first blank into key and value; "commit", "version" and "date" are kept
// (a later line wins), anything else and a date that is no RFC 3339 are passed over.
Info ParseInfo(std::string_view text);

// The processor as the store names it: "amd64", "386", "arm64", "arm".
std::string_view Arch();

struct Options {
  std::string host = "releases.example.org";
  std::string ca_pem = {};           // the store's only trusted authority; the system's when empty
  std::string release_key_pem = {};  // the release key; without it nothing is installed
  std::string executable = {};       // the running executable's path; empty: not known
  Build build = {};
  std::string os = "linux";
  std::string arch = std::string(Arch());
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds info_timeout{30000};
  std::chrono::milliseconds archive_timeout{600000};
  std::size_t low_speed_bytes = 1024;  // an archive slower than this a second ...
  std::chrono::seconds low_speed_time{30};  // ... for this long is given up
  std::size_t max_info = 64 << 10;
  std::size_t max_archive = std::size_t{512} << 20;  // the archive and the entry each
  // Runs after the executable was linked at ".old" and before ".new" takes its place; an error
  // stops the update there. For tests.
  std::function<Status()> before_replace = {};
};

// "<name>-<os>-<arch>".
std::string ArchiveName(const Options& o, std::string_view name);

Result<Info> GetLatestInfo(const Options& o);
// The archive's bytes, checked against the signature beside it for the info; an error names
// which step failed ("Could not verify latest binary" for the check).
Result<std::string> DownloadVerified(const Options& o, const Info& info, std::string_view name);
// The content of the regular-file entry whose name equals entry, from a gzip-compressed tar in
// memory; ErrNotFound when there is none.
Result<std::string> Extract(std::string_view archive, std::string_view entry, std::size_t cap);

// The version command's report; it only logs.
void Report(log::Interface& log, const Options& o);
// The update. Every failure is a fatal entry, which ends the process unless the logger's Fatal
// returns; then its error comes back.
Status Selfupdate(log::Interface& log, const Options& o, std::string_view name);

}  // namespace crv::utils::version
