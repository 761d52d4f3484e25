/*
 * Serves a table of paths and answers over HTTPS from a background thread, and builds the signed
 * archives that can fill it. Put, Redirect and Stall only change table entries; one catch-all GET
 * handler looks each request up under mu_ and answers from a copy, so answers can change while the
 * server runs. ReleaseKey and TarGz do not touch the server: the bytes TarGz returns can go to
 * Sign, which hashes them, and to Put as a body.
 */
#include "testing/releasestore/release_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include <chrono>
#include <stdexcept>

#include "utils/encoding/hex.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/jws.h"
#include "utils/security/keys.h"

namespace crv::test {

ReleaseStore::ReleaseStore() {
  // The certificate is attempted only once the key pair is there, and a failure of either ends in
  // the same exception.
  if (!utils::security::GenerateKeypair(dir_.path()).ok() ||
      !utils::security::GenerateCert(dir_.path(), "release store", {"127.0.0.1"}).ok()) {
    throw std::runtime_error("no certificate for the release store");
  }
  ca_pem_ = *utils::security::LoadCert(dir_.path());
  server_ = new httplib::SSLServer(dir_.Path("server.cert").c_str(),
                                   dir_.Path("server.key").c_str());
  // A stalled answer holds its worker for as long as it lasts, so four of them at once leave none
  // for a fifth connection. The server owns the pool returned here.
  server_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    File f;
    {
      // The lock covers only the log and the copy into f; the answer is then built without it, so
      // a slow client never blocks Put or Requests.
      std::lock_guard lock(mu_);
      // Noted before the lookup, so paths answered with 404 are in Requests() too.
      requests_.push_back(req.path);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      f = it->second;
    }
    res.status = f.status;
    // A location wins over stall, and stall over body.
    if (!f.location.empty()) {
      res.set_header("Location", f.location);
    } else if (f.stall) {
      // httplib calls the provider again after each true, and nothing here marks the end, so the
      // body goes on until the client leaves or the server stops.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         // Ten naps of 100 ms space the bytes a second apart,
                                         // while stopping_ is still seen within about a tenth of a
                                         // second.
                                         for (int i = 0; i < 10; ++i) {
                                           {
                                             std::lock_guard lock(mu_);
                                             if (stopping_) return false;
                                           }
                                           std::this_thread::sleep_for(
                                               std::chrono::milliseconds(100));
                                         }
                                         return sink.write("x", 1);
                                       });
    } else {
      res.set_content(f.body, "application/octet-stream");
    }
  });
  // Binding happens here rather than in the thread, so host() has the real port as soon as the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ReleaseStore::~ReleaseStore() {
  {
    // The flag comes first so that stalled answers give up quickly, since the join waits for the
    // workers. The server is deleted only after the join because the thread runs inside it.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  server_->stop();
  thread_.join();
  delete server_;
}

void ReleaseStore::Put(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mu_);
  // The whole entry is replaced, so a Put also ends an earlier Redirect or Stall of the same path.
  files_[path] = File{status, std::move(body), "", false};
}

void ReleaseStore::Redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mu_);
  files_[path] = File{302, "", std::move(location), false};
}

void ReleaseStore::Stall(const std::string& path) {
  std::lock_guard lock(mu_);
  files_[path] = File{200, "", "", true};
}

std::vector<std::string> ReleaseStore::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

ReleaseKey::ReleaseKey() {
  TempDir dir("crvreleasekey");
  if (!utils::security::GenerateKeypair(dir.path()).ok()) {
    throw std::runtime_error("no release key");
  }
  // The directory lasts only as long as this constructor; later calls work from key_ in memory.
  key_ = *utils::security::LoadKeypair(dir.path());
  public_pem_ = *utils::security::PublicPEM(key_);
}

std::string ReleaseKey::private_pem() const { return *utils::security::PrivatePEM(key_); }

std::string ReleaseKey::Sign(const std::string& branch, const std::string& commit,
                             const std::string& date, const std::string& archive) const {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), sum);
  // Four fields, each closed by a newline, the last included: "main\n", the commit, the date, then
  // 64 hex digits of the hash. A verifier must rebuild exactly these bytes.
  const std::string text = branch + "\n" + commit + "\n" + date + "\n" +
                           utils::encoding::HexEncode(std::span<const std::uint8_t>(sum)) + "\n";
  return *utils::security::SignJWS(utils::security::JWSAlgorithm::kES256, text, key_);
}

std::string TarGz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive hands its compressed output to the callback, which appends it to out; returning n
  // reports that all of it was taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // The link is tested first, so an entry "lib/" with a link target becomes a symbolic link, not
    // a folder.
    if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (!e.name.empty() && e.name.back() == '/') {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      // A tar header carries the size ahead of the data, so it must be set before the header is
      // written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and the gzip trailer through the callback, so out is
  // complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace crv::test
