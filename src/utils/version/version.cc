/*
 * Compares the running build with the newest one published for its branch and, for the update,
 * replaces the executable on disk. Report and Selfupdate both begin with GetLatestInfo and compare
 * commits before dates; Report ends in log lines, while Selfupdate goes on through
 * DownloadVerified and Extract, which work in memory. The file work comes after that, in a fixed
 * order: WriteNew puts the binary at ".new", KeepOld leaves the current one at ".old", and a
 * rename puts the new file in place. Errors travel back as values, and Selfupdate hands those it
 * gets to Fatal.
 */
#include "utils/version/version.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/types/duration.h"
#include "utils/encoding/hex.h"
#include "utils/errors/errors.h"
#include "utils/httpclient/httpclient.h"
#include "utils/security/jws.h"
#include "utils/security/keys.h"

namespace crv::utils::version {

namespace errors = utils::errors;

Error ErrNotFound() { return errors::New("Not Found"); }

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Base(const Options& o) { return "https://" + o.host + "/release/" + o.build.branch; }

httpclient::Options Client(const Options& o, std::chrono::milliseconds timeout, std::size_t cap) {
  httpclient::Options c;
  c.connect_timeout = o.connect_timeout;
  c.timeout = timeout;
  c.max_body = cap;
  c.ca_pem = o.ca_pem;
  c.https_only = true;
  return c;
}

// Any status but 200 is an error, so callers never take an error page's body for an info, an
// archive or a signature.
Result<httpclient::Response> Get(const std::string& url, const httpclient::Options& c) {
  httpclient::Request req;
  req.url = url;
  CRV_ASSIGN_OR_RETURN(auto res, httpclient::Follow(std::move(req), c));
  if (res.status != 200) return errors::Errorf("Status {} was not OK", res.status);
  return res;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  return encoding::HexEncode(std::span<const std::uint8_t>(sum, sizeof(sum)));
}

// Empty when the build date does not parse. The callers differ: Report stops with a warning,
// Selfupdate goes on to download.
std::optional<core::types::SysNanos> BuildDate(const Options& o) {
  auto t = core::types::ParseRFC3339(o.build.date);
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

Info ParseInfo(std::string_view text) {
  Info info;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, blank));
    const std::string_view value = line.substr(blank + 1);
    if (key == "commit") {
      info.Commit = std::string(value);
    } else if (key == "version") {
      info.Version = std::string(value);
    } else if (key == "date") {
      // Date and DateText change together, so the instant compared and the text covered by the
      // signature come from the same line.
      if (auto t = core::types::ParseRFC3339(value); t.ok()) {
        info.Date = *t;
        info.DateText = std::string(value);
      }
    }
  }
  return info;
}

// Decided when the program is compiled, so a 32-bit build on a 64-bit x86 processor answers "386"
// and by default fetches a build of its own kind.
std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Names both the download and the entry inside it: "crv" on linux and amd64 gives
// "crv-linux-amd64".
std::string ArchiveName(const Options& o, std::string_view name) {
  return std::string(name) + "-" + o.os + "-" + o.arch;
}

Result<Info> GetLatestInfo(const Options& o) {
  CRV_ASSIGN_OR_RETURN(auto res, Get(Base(o) + "/info", Client(o, o.info_timeout, o.max_info)));
  return ParseInfo(res.body);
}

Result<std::string> DownloadVerified(const Options& o, const Info& info, std::string_view name) {
  const std::string url = Base(o) + "/" + ArchiveName(o, name) + ".tar.gz";
  httpclient::Options c = Client(o, o.archive_timeout, o.max_archive);
  c.low_speed_bytes = o.low_speed_bytes;
  c.low_speed_time = o.low_speed_time;
  auto archive = Get(url, c);
  if (!archive.ok()) {
    // Selfupdate splits this text at its first ": " and compares the verify prefix below, so
    // neither prefix can change alone.
    return errors::New("Could not download latest binary: " + archive.error().message());
  }
  auto sig = Get(url + ".sig", Client(o, o.info_timeout, 1024));
  auto fail = [](std::string why) {
    return errors::New("Could not verify latest binary: " + std::move(why));
  };
  if (!sig.ok()) return fail(std::string(sig.error().message()));
  if (o.release_key_pem.empty()) return fail("this build carries no release key");
  auto key = security::ParseECPublicKeyPEM(o.release_key_pem);
  if (!key.ok()) return fail(std::string(key.error().message()));
  // DateText goes in as received: 14:00+02:00 and 12:00Z are one instant but sign differently. If
  // the info had no usable date, its line here is empty.
  const std::string signed_text = o.build.branch + "\n" + info.Commit + "\n" + info.DateText +
                                  "\n" + Sha256Hex(archive->body) + "\n";
  // R and S take 32 bytes each in ES256, hence 64; another length is refused before the signature
  // is evaluated.
  if (sig->body.size() != 64 ||
      !security::VerifyJWS(security::JWSAlgorithm::kES256, signed_text, sig->body, *key)) {
    return fail("the signature does not match");
  }
  return std::move(archive->body);
}

Result<std::string> Extract(std::string_view data, std::string_view entry, std::size_t cap) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return errors::New("could not read the archive");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return errors::New(archive_error_string(a.get()) ? archive_error_string(a.get())
                                                     : "not a gzip-compressed tar archive");
  }
  archive_entry* e = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return ErrNotFound();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return errors::New(archive_error_string(a.get()) ? archive_error_string(a.get())
                                                       : "broken archive");
    }
    const char* path = archive_entry_pathname(e);
    // The whole path must match: "dir/crv-linux-amd64" is passed over when "crv-linux-amd64" is
    // wanted. The first match decides, even if it turns out to be a link.
    if (path == nullptr || entry != path) continue;
    // The name alone is not enough: a link or a folder of that name is no executable.
    if (archive_entry_filetype(e) != AE_IFREG) return errors::New("the entry is no regular file");
    std::string out;
    char buf[64 << 10];
    while (true) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof(buf));
      if (n < 0) return errors::New(archive_error_string(a.get()));
      if (n == 0) break;
      // Checked before the append, so out never grows past cap however far a small archive
      // expands.
      if (out.size() + static_cast<std::size_t>(n) > cap) {
        return errors::Errorf("the entry is larger than {} bytes", cap);
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
}

void Report(log::Interface& log, const Options& o) {
  const Build& b = o.build;
  log.Info("Got build information", {{"Version", b.version},
                                     {"Branch", b.branch},
                                     {"Commit", b.commit},
                                     {"BuildDate", b.date}});
  if (b.branch == "unknown" || b.commit == "unknown" || b.date == "unknown") {
    log.Warn("This is not an official crv build");
    log.Warn("If you're building crv from source, you should use scripts/build-release");
    return;
  }
  auto info = GetLatestInfo(o);
  if (!info.ok()) {
    log.WithError(info.error())->Warn("Could not get latest version information");
    return;
  }
  if (b.commit == info->Commit) {
    log.Info("This is an up-to-date crv build");
    return;
  }
  auto built = BuildDate(o);
  if (!built) {
    log.Warn("This crv contains invalid build information");
    return;
  }
  log.Warn("This is not the latest official crv build");
  // An info without a date holds the zero time, so a dated build takes the other branch.
  if (*built < info->Date) {
    log.Warnf("The newest crv build is {} newer.", core::types::FormatDuration(info->Date - *built));
  } else {
    log.Warn("Your crv build is newer than the latest official one, which is fine if you're a "
             "developer");
  }
}

namespace {

Status Fatal(log::Interface& log, std::string_view message, const Error& err) {
  log.WithError(err)->Fatal(message);
  return errors::New(std::string(message) + ": " + std::string(err.message()));
}

// Reads errno, so it must run before a cleanup call such as close can change it.
Error Errno(std::string_view what, const std::string& path) {
  return errors::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// The bytes in a new file of that mode, on disk before it returns.
Status WriteNew(const std::string& path, std::string_view data, mode_t mode) {
  // A file left by an earlier run would make O_EXCL fail, so it goes first. O_EXCL and O_NOFOLLOW
  // then ensure that the bytes land in a file made here, not in one that a link points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errno("create", path);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take part of the data, so the loop advances by n; a result of 0 counts as a
    // failure, or the loop could spin.
    if (n <= 0) {
      Error err = Errno("write", path);
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask took bits away at creation.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    Error err = Errno("sync", path);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return Errno("close", path);
  return {};
}

// The fallback for when no hard link can be made. The file passes through memory, then gets its
// mode and its sync from WriteNew.
Status Copy(const std::string& from, const std::string& to, mode_t mode) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", from);
  std::string data;
  char buf[64 << 10];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return Errno("read", from);
  return WriteNew(to, data, mode);
}

// path at path.old, by a link (or a copy) under a temporary name renamed over it: path itself
// stays in place all along.
Status KeepOld(const std::string& path, mode_t mode) {
  const std::string tmp = path + ".old." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  // The link keeps the old file's content reachable after path is renamed over, without copying
  // it.
  if (::link(path.c_str(), tmp.c_str()) != 0) CRV_RETURN_IF_ERROR(Copy(path, tmp, mode));
  if (::rename(tmp.c_str(), (path + ".old").c_str()) != 0) {
    Error err = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

// Makes the rename itself last through a power loss, as the directory entry is separate from the
// file's data. Failures are ignored because the new executable is already in place. "crv" gives
// ".", "/crv" gives "/" and "/opt/crv" gives "/opt".
void SyncFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status Selfupdate(log::Interface& log, const Options& o, std::string_view name) {
  const Build& b = o.build;
  if (b.branch == "unknown") {
    log.Infof("You are not using an official {} build. Not proceeding with the update", name);
    return {};
  }
  auto info = GetLatestInfo(o);
  if (!info.ok()) return Fatal(log, "Could not get version information from the server", info.error());
  if (b.commit == info->Commit) {
    log.Info("The git commit of the build on the server is the same as yours");
    log.Info("Not proceeding with the update");
    return {};
  }
  // An info without a date counts as older than a dated build and stops here. Without a readable
  // build date there is nothing to compare, and the download goes ahead.
  if (auto built = BuildDate(o)) {
    if (*built == info->Date) {
      log.Infof("You have the latest version of {}", name);
      log.Info("Nothing to update");
      return {};
    }
    if (*built > info->Date) {
      log.Infof("Your build is {} newer than the build on the server",
                core::types::FormatDuration(*built - info->Date));
      log.Info("Not proceeding with the update");
      return {};
    }
    log.Infof("The build on the server is {} newer than yours",
              core::types::FormatDuration(info->Date - *built));
  }
  log.Infof("Downloading the latest {}...", name);
  auto archive = DownloadVerified(o, *info, name);
  if (!archive.ok()) {
    const std::string_view m = archive.error().message();
    // DownloadVerified reports both kinds of failure as text. The prefix tells them apart, and
    // size() + 2 skips the ": " so that Fatal does not repeat it.
    const std::string_view verify = "Could not verify latest binary";
    if (m.substr(0, verify.size()) == verify) {
      return Fatal(log, verify, errors::New(std::string(m.substr(verify.size() + 2))));
    }
    return Fatal(log, "Could not download latest binary",
                 errors::New(std::string(m.substr(m.find(": ") + 2))));
  }
  auto binary = Extract(*archive, ArchiveName(o, name), o.max_archive);
  if (!binary.ok()) return Fatal(log, "Could not download latest binary", binary.error());

  if (o.executable.empty()) {
    return Fatal(log, "Could not get path to local binary", errors::New("unknown executable"));
  }
  const std::string& path = o.executable;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fatal(log, "Could not stat local binary", Errno("stat", path));
  }
  log.Info("Replacing local binary...");
  // Permission bits with set-id and sticky, without the file type, so the new file gets the old
  // one's mode.
  const mode_t mode = st.st_mode & 07777;
  // ".new" sits in the executable's own folder, so the last rename stays on one file system, where
  // it is atomic.
  if (auto s = WriteNew(path + ".new", *binary, mode); !s.ok()) {
    return Fatal(log, "Could not write new binary to filesystem", s.error());
  }
  if (auto s = KeepOld(path, mode); !s.ok()) return Fatal(log, "Could not rename binary", s.error());
  if (o.before_replace) {
    if (auto s = o.before_replace(); !s.ok()) return Fatal(log, "Could not rename binary", s.error());
  }
  // path names either the old file or the complete new one at every moment; a process already
  // running keeps the old one.
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) {
    return Fatal(log, "Could not rename binary", Errno("rename", path + ".new"));
  }
  SyncFolder(path);
  log.Infof("Updated {} to the latest version", name);
  return {};
}

}  // namespace crv::utils::version
