#pragma once

// A stand-in for the release store on loopback: HTTPS with a certificate of its own for
// 127.0.0.1 (the CA a client pins), files put by the test, redirects, and answers that stall.
// Beside it: a release key that signs as the release scripts do, and gzip-compressed tar
// archives built in memory.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "utils/security/key.h"

namespace crv::test {

class ReleaseStore {
 public:
  ReleaseStore();
  ~ReleaseStore();
  ReleaseStore(const ReleaseStore&) = delete;
  ReleaseStore& operator=(const ReleaseStore&) = delete;

  // "127.0.0.1:<port>".
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_pem() const { return ca_pem_; }

  // Answers GET path (as "/release/main/info") with status and body; 404 for paths never put.
  void Put(const std::string& path, std::string body, int status = 200);
  // Answers GET path with 302 to location.
  void Redirect(const std::string& path, std::string location);
  // Answers GET path with its headers and then one byte a second, for ever.
  void Stall(const std::string& path);
  // The paths asked for so far.
  std::vector<std::string> Requests() const;

 private:
  struct File {
    int status = 200;
    std::string body, location;
    bool stall = false;
  };
  TempDir dir_{"crvrelease"};
  std::string ca_pem_;
  httplib::SSLServer* server_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
};

// A release key pair.
class ReleaseKey {
 public:
  ReleaseKey();
  const std::string& public_pem() const { return public_pem_; }
  std::string private_pem() const;
  // The 64-byte signature of an archive for the info's branch, commit and date.
  std::string Sign(const std::string& branch, const std::string& commit, const std::string& date,
                   const std::string& archive) const;

 private:
  utils::security::PrivateKey key_;
  std::string public_pem_;
};

// A gzip-compressed tar of the entries in order; a name ending in "/" is a folder, an entry
// with a link target a symbolic link.
struct ArchiveEntry {
  std::string name, content = {}, link = {};
};
std::string TarGz(const std::vector<ArchiveEntry>& entries);

}  // namespace crv::test
