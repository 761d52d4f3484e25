#include "cmd/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "log/adapter/adapter.h"
#include "log/grpc/grpc.h"
#include "log/handlers/cli/cli.h"
#include "log/handlers/json/json.h"
#include "log/prometheus/prometheus.h"
#include "utils/elasticsearch/handler/client.h"
#include "utils/elasticsearch/handler/handler.h"
#include "utils/errors/errors.h"

namespace crv::cmd {

namespace errors = utils::errors;
namespace es = utils::elasticsearch::handler;

// The log file's output, which the post-run closes while the logger lives on: entries after
// that are dropped, not written to a closed stream.
class Logging::File final : public log::Handler {
 public:
  static Result<std::shared_ptr<File>> Open(const std::string& path) {
    std::error_code ec;
    const std::string abs = std::filesystem::absolute(path, ec).string();
    if (ec) return errors::New(path + ": " + ec.message());
    // Created 0644 whatever the umask allows more of; appended to across runs.
    const int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errors::New("open " + abs + ": " + std::strerror(errno));
    std::FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
      const int err = errno;
      ::close(fd);
      return errors::New("open " + abs + ": " + std::strerror(err));
    }
    auto out = std::make_shared<File>();
    out->f_ = f;
    out->json_ = std::make_shared<log::handlers::json::Handler>(f, abs);
    return out;
  }
  ~File() override { Close(); }

  // Shared: threads format their entries side by side, and the JSON handler orders the writes.
  Status HandleLog(const log::Entry& e) override {
    std::shared_lock lock(mu_);
    return json_ ? json_->HandleLog(e) : Status();
  }
  void Flush(log::Deadline d) override {
    std::shared_lock lock(mu_);
    if (json_) json_->Flush(d);
  }
  void Close() {
    std::unique_lock lock(mu_);
    json_.reset();  // it flushes the stream as it goes
    if (f_ != nullptr) std::fclose(f_);
    f_ = nullptr;
  }

 private:
  std::shared_mutex mu_;
  std::FILE* f_ = nullptr;
  std::shared_ptr<log::handlers::json::Handler> json_;
};

std::string WithoutUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string IndexPrefix(const config::Reader& settings, std::string_view command) {
  const std::string prefix = settings.GetString("elasticsearch-prefix");
  if (prefix.empty()) return std::string(command);
  return prefix + "-" + std::string(command);
}

Result<std::unique_ptr<Logging>> Logging::SetUp(const config::Reader& settings,
                                                std::string_view command) {
  std::unique_ptr<Logging> out(new Logging());
  const log::Level level = settings.GetBool("debug") ? log::Level::kDebug : log::Level::kInfo;
  std::vector<std::shared_ptr<log::Handler>> outputs;
  if (!settings.GetBool("no-cli-logs")) {
    outputs.push_back(std::make_shared<log::LevelFilter>(
        level, log::handlers::cli::Handler::New(stdout)));
  }
  if (const std::string path = settings.GetString("log-file"); !path.empty()) {
    auto file = File::Open(path);
    if (!file.ok()) return errors::New("Could not open log file: " + file.error().message());
    out->file_ = *file;
    outputs.push_back(std::make_shared<log::LevelFilter>(level, out->file_));
  }
  if (const std::string address = settings.GetString("elasticsearch"); !address.empty()) {
    es::ClientConfig cc;
    cc.Address = address;
    cc.Username = settings.GetString("elasticsearch-username");
    cc.Password = settings.GetString("elasticsearch-password");
    cc.Timeout = std::chrono::seconds(5);
    auto client = es::HTTPClient::New(std::move(cc));
    if (!client.ok()) {
      return errors::New("Could not set up Elasticsearch logging: " + client.error().message());
    }
    es::Config ec;
    ec.BufferSize = 10;
    ec.Client = *client;
    ec.Prefix = IndexPrefix(settings, command);
    outputs.push_back(std::make_shared<log::LevelFilter>(level, es::Handler::New(std::move(ec))));
  }
  out->logger_ = std::make_shared<log::Logger>(
      log::Level::kDebug, std::make_shared<log::Multi>(std::move(outputs)));
  out->ctx_ = log::prometheus::Wrap(log::adapter::Wrap(out->logger_));
  log::Set(out->ctx_);
  log::grpclog::Install(log::grpclog::Wrap(out->ctx_));
  return out;
}

Logging::~Logging() = default;

void Logging::Close() {
  logger_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (file_) file_->Close();
}

}  // namespace crv::cmd
