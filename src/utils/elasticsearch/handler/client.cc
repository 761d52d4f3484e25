#include "utils/elasticsearch/handler/client.h"

#include <fmt/format.h>
#include <httplib.h>

#include <mutex>

namespace crv::utils::elasticsearch::handler {

struct HTTPClient::Impl {
  std::string base;  // scheme, host and port
  std::string path;  // prefix + "/_bulk"
  std::mutex mu;     // the client is used by one sender at a time
  std::unique_ptr<httplib::Client> client;
};

HTTPClient::HTTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPClient::~HTTPClient() = default;

Result<std::shared_ptr<HTTPClient>> HTTPClient::New(ClientConfig c) {
  std::string address = c.Address;
  if (address.empty()) return errors::NewErrInvalidArgument("Elasticsearch address", "is empty");
  if (address.find("://") == std::string::npos) address = "http://" + address;
  size_t scheme_end = address.find("://") + 3;
  std::string scheme = address.substr(0, scheme_end - 3);
  if (scheme != "http" && scheme != "https") {
    return errors::NewErrInvalidArgument("Elasticsearch address", "scheme must be http or https");
  }
  size_t path_at = address.find('/', scheme_end);
  std::string authority = address.substr(scheme_end, path_at - scheme_end);
  std::string path = path_at == std::string::npos ? "" : address.substr(path_at);
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    std::string user_info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (c.Username.empty()) {
      size_t colon = user_info.find(':');
      c.Username = user_info.substr(0, colon);
      c.Password = colon == std::string::npos ? "" : user_info.substr(colon + 1);
    }
  }
  if (authority.empty()) return errors::NewErrInvalidArgument("Elasticsearch address", "no host");
  while (!path.empty() && path.back() == '/') path.pop_back();

  auto impl = std::make_unique<Impl>();
  impl->base = scheme + "://" + authority;
  impl->path = path + "/_bulk";
  impl->client = std::make_unique<httplib::Client>(impl->base);
  if (!impl->client->is_valid()) {
    return errors::NewErrInvalidArgument("Elasticsearch address", "not usable");
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.Timeout);
  auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(c.Timeout - secs);
  impl->client->set_connection_timeout(secs.count(), usecs.count());
  impl->client->set_read_timeout(secs.count(), usecs.count());
  impl->client->set_write_timeout(secs.count(), usecs.count());
  impl->client->set_follow_location(false);  // credentials never follow a redirect
  if (!c.Username.empty()) impl->client->set_basic_auth(c.Username, c.Password);
  return std::shared_ptr<HTTPClient>(new HTTPClient(std::move(impl)));
}

Status HTTPClient::Bulk(const std::string& body) {
  std::lock_guard lock(impl_->mu);
  httplib::Result res = impl_->client->Post(impl_->path, body, "application/json");
  if (!res) {
    return errors::Errorf("Post \"{}{}\": {}", impl_->base, impl_->path,
                          httplib::to_string(res.error()));
  }
  if (res->status > 299) {
    std::string_view reason = res->reason;
    // The answer is quoted as the server gave it, cut short: it ends up on one line of stderr.
    constexpr size_t kMax = 1024;
    std::string_view answer(res->body);
    if (answer.size() > kMax) answer = answer.substr(0, kMax);
    if (reason.empty()) return errors::Errorf("{}: {}", res->status, answer);
    return errors::Errorf("{} {}: {}", res->status, reason, answer);
  }
  return Status();
}

}  // namespace crv::utils::elasticsearch::handler
