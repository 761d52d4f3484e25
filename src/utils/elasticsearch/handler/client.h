#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "utils/elasticsearch/handler/handler.h"

namespace crv::utils::elasticsearch::handler {

struct ClientConfig {
  // "http://host:9200", "https://host/prefix" or "host:9200" (plain HTTP). User information in the
  // address is used as basic authentication when Username is empty.
  std::string Address = "";
  std::string Username = "";  // basic authentication when not empty
  std::string Password = "";
  std::chrono::milliseconds Timeout{5000};
};

// A small HTTP client for the bulk interface: POST of the body to the address and "/_bulk".
// Concurrent calls each use a connection of their own.
class HTTPClient final : public Elasticsearch {
 public:
  static Result<std::shared_ptr<HTTPClient>> New(ClientConfig c);
  ~HTTPClient() override;

  // An answer status above 299 fails with the status line, ": " and the answer's body.
  Status Bulk(const std::string& body) override;

 private:
  struct Impl;
  explicit HTTPClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv::utils::elasticsearch::handler
