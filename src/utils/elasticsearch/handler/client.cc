/*
 * Posts bulk bodies over HTTP through a pool of reusable connections. New splits the address into
 * a base and a path, moves its user information into the credentials and puts a first connection
 * in the pool. Bulk takes a pooled connection or makes one, sends without holding the pool's lock
 * and gives the connection back whether or not the send worked.
 */
#include "utils/elasticsearch/handler/client.h"

#include <fmt/format.h>
#include <httplib.h>

#include <mutex>
#include <vector>

namespace crv::utils::elasticsearch::handler {

struct HTTPClient::Impl {
  std::string base;  // scheme, host and port
  std::string path;  // prefix + "/_bulk"
  ClientConfig config;

  // A connection sends one request at a time; concurrent sends each take one of their own.
  std::mutex mu;  // guards idle
  // Used as a stack: the connection given back last is taken first. It grows to the highest number
  // of concurrent sends.
  std::vector<std::unique_ptr<httplib::Client>> idle;

  std::unique_ptr<httplib::Client> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    // The lock is released by now, so making a connection does not hold up other senders.
    return Make();
  }
  void Give(std::unique_ptr<httplib::Client> c) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(c));
  }
  std::unique_ptr<httplib::Client> Make() const {
    auto c = std::make_unique<httplib::Client>(base);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(config.Timeout);
    // The setters take whole seconds and the remaining microseconds: 5000 ms gives 5 and 0, 200 ms
    // gives 0 and 200000.
    auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(config.Timeout - secs);
    c->set_connection_timeout(secs.count(), usecs.count());
    c->set_read_timeout(secs.count(), usecs.count());
    c->set_write_timeout(secs.count(), usecs.count());
    c->set_follow_location(false);  // credentials never follow a redirect
    if (!config.Username.empty()) c->set_basic_auth(config.Username, config.Password);
    return c;
  }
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
  // Without a slash path_at is npos, and the difference is still large enough for substr to take
  // the whole rest.
  std::string authority = address.substr(scheme_end, path_at - scheme_end);
  std::string path = path_at == std::string::npos ? "" : address.substr(path_at);
  // The last @ ends the user information, so a password may hold one: u:p@q@host gives the
  // password p@q and the host after it.
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    std::string user_info = authority.substr(0, at);
    // Cut off even when Username is set, which keeps it out of base, a string that Bulk quotes in
    // its errors.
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
  // Trailing slashes are gone here: /logs/ becomes /logs/_bulk and a lone / becomes /_bulk.
  impl->path = path + "/_bulk";
  impl->config = std::move(c);
  // An unusable base fails here rather than at the first send.
  auto first = impl->Make();
  if (!first->is_valid()) {
    return errors::NewErrInvalidArgument("Elasticsearch address", "not usable");
  }
  impl->Give(std::move(first));
  return std::shared_ptr<HTTPClient>(new HTTPClient(std::move(impl)));
}

Status HTTPClient::Bulk(const std::string& body) {
  auto client = impl_->Take();
  httplib::Result res = client->Post(impl_->path, body, "application/json");
  impl_->Give(std::move(client));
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
