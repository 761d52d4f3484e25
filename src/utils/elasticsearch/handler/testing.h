#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Helpers for the Elasticsearch output's tests.
namespace crv::utils::elasticsearch::handler::test {

// A stand-in for the Elasticsearch server on loopback that records the bulk requests.
class BulkServer {
 public:
  struct Request {
    std::string path, content_type, authorization, body;
  };

  // threads: requests answered at once; delay: how long each answer takes.
  explicit BulkServer(int threads = 2, std::chrono::milliseconds delay = {}) : delay_(delay) {
    srv_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(delay_);
      std::unique_lock lock(mu_);
      got_.push_back({req.path, req.get_header_value("Content-Type"),
                      req.get_header_value("Authorization"), req.body});
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~BulkServer() {
    Release();
    srv_.stop();
    thread_.join();
  }

  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The requests so far, once there are n of them or the time is up.
  std::vector<Request> WaitFor(size_t n,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  const std::chrono::milliseconds delay_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> got_;
  int status_ = 200;
  std::string answer_ = "{\"errors\":false}";
  bool hold_ = false;
};

}  // namespace crv::utils::elasticsearch::handler::test
