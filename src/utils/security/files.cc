#include "utils/security/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace crv::utils::security {

namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string KeyDirPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return CleanPath(p);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SysError("open", path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return SysError("read", path, errno);
  return ss.str();
}

Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
  const int fd = mkstemp(tmp.data());  // mode 0600 from the start
  if (fd < 0) return SysError("open", path, errno);
  auto fail = [&](std::string_view op) {
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return SysError(op, path, err);
  };
  if (fchmod(fd, mode) != 0) return fail("chmod");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("write");
  if (close(fd) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return SysError("write", path, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return SysError("rename", path, err);
  }
  return Status();
}

}  // namespace crv::utils::security
