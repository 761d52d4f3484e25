#include "grpc/gateway/http_server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "grpc/gateway/error_answer.h"
#include "utils/errors/errors.h"

namespace crv::rpc::gateway {
namespace {

using Clock = std::chrono::steady_clock;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; a malformed escape stays as it is. In a query "+" is a blank.
std::string Unescape(std::string_view in, bool query) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && Hex(in[i + 1]) >= 0 && Hex(in[i + 2]) >= 0) {
      out += static_cast<char>(Hex(in[i + 1]) * 16 + Hex(in[i + 2]));
      i += 2;
    } else if (query && in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return out;
}

Pairs ParseQuery(std::string_view q) {
  Pairs out;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    out.emplace_back(Unescape(item.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : Unescape(item.substr(eq + 1), true));
  }
  return out;
}

std::string Address(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  char port[8] = {0};
  const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "";
  }
  if (sa->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

struct HttpServer::Impl {
  // One request, from its request line to the end of its answer; MHD hands it back to every call.
  struct Exchange {
    MHD_Connection* connection = nullptr;
    Request request;
    Response response;
    bool started = false;
    bool suspended = false;
    std::atomic<bool> answered{false};  // by a handler thread, read by the loop after the resume
    bool close = false;
    bool queued = false;
  };
  // What the loop knows of a connection, for the deadline of the stretch it is in.
  struct Conn {
    int fd = -1;
    Clock::time_point deadline;
    bool handling = false;  // suspended while the handler runs: the client paces nothing
  };

  Handler handler;
  HttpServerOptions options;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1, wake_fd = -1, epoll_fd = -1;
  std::thread loop;
  std::atomic<bool> stopping{false};

  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<Exchange*> jobs;
  bool jobs_closed = false;
  std::vector<std::thread> workers;

  // The loop's own: every MHD callback runs on the loop thread.
  std::unordered_map<MHD_Connection*, Conn> conns;
  Clock::time_point next_reap = Clock::time_point::max();
  bool draining = false;       // stopping: no new connection, no new request, answers still go out
  std::size_t handed_out = 0;  // requests given to a handler and not yet answered
  bool listen_given_back = false;

  ~Impl() {
    for (int fd : {listen_fd, wake_fd, epoll_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Clock::duration Stretch() const { return options.request_timeout; }

  void Restart(MHD_Connection* c) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    it->second.deadline = Clock::now() + Stretch();
    it->second.handling = false;
  }

  // MHD callbacks.
  static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* c) {
    Impl* self = static_cast<Impl*>(cls);
    auto* x = new Exchange;
    x->connection = c;
    x->request.target = uri;
    self->Restart(c);
    return x;
  }

  static void OnCompleted(void* cls, MHD_Connection* c, void** ctx, MHD_RequestTerminationCode) {
    auto* x = static_cast<Exchange*>(*ctx);
    if (x != nullptr && x->suspended) --static_cast<Impl*>(cls)->handed_out;
    delete x;
    *ctx = nullptr;
    static_cast<Impl*>(cls)->Restart(c);
  }

  static void OnConnection(void* cls, MHD_Connection* c, void**,
                           MHD_ConnectionNotificationCode code) {
    Impl* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      // Called before MHD closes the socket, so a deadline never hits a reused descriptor.
      self->conns.erase(c);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    self->conns[c] = Conn{info->connect_fd, Clock::now() + self->Stretch(), false};
    self->next_reap = std::min(self->next_reap, Clock::now() + self->Stretch());
  }

  static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char*, const char* method,
                             const char*, const char* data, size_t* size, void** ctx) {
    Impl* self = static_cast<Impl*>(cls);
    auto* x = static_cast<Exchange*>(*ctx);
    if (x == nullptr) return MHD_NO;
    if (!x->started) {
      x->started = true;
      return self->Begin(*x, method);
    }
    if (x->queued) {
      *size = 0;
      return MHD_YES;
    }
    if (x->answered.load(std::memory_order_acquire)) {
      self->Restart(c);
      return self->Answer(*x);
    }
    if (*size > 0) {
      if (*size > self->options.max_body - x->request.body.size()) {
        self->RefuseMidBody(c);
        return MHD_NO;
      }
      x->request.body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    if (self->draining) {
      x->close = true;
      x->response.Text(503, "Service Unavailable");
      return self->Answer(*x);
    }
    // The whole request is in: a handler thread takes it while the loop goes on.
    MHD_suspend_connection(c);
    x->suspended = true;
    ++self->handed_out;
    if (auto it = self->conns.find(c); it != self->conns.end()) it->second.handling = true;
    {
      std::lock_guard l(self->jobs_mu);
      self->jobs.push_back(x);
    }
    self->jobs_cv.notify_one();
    return MHD_YES;
  }

  MHD_Result Begin(Exchange& x, const char* method) {
    Request& q = x.request;
    q.method = method;
    const std::string_view target = q.target;
    const std::size_t mark = target.find('?');
    q.path = Unescape(target.substr(0, mark), false);
    if (mark != std::string_view::npos) q.query = ParseQuery(target.substr(mark + 1));
    MHD_get_connection_values(
        x.connection, MHD_HEADER_KIND,
        [](void* out, MHD_ValueKind, const char* k, const char* v) {
          static_cast<Pairs*>(out)->emplace_back(k, v == nullptr ? "" : v);
          return MHD_YES;
        },
        &q.headers);
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(x.connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      q.remote_address = Address(info->client_addr);
    }

    // Two lengths frame the body two ways; behind a proxy that takes the other one, the rest of
    // this request would be read as the next.
    int lengths = 0;
    for (const auto& [k, v] : q.headers) lengths += EqualFold(k, "Content-Length") ? 1 : 0;
    if (lengths > 1) return Refuse(x, 400, "Bad Request");
    // MHD frames by the chunks and would read the next request where a proxy sees the body.
    if (lengths == 1 && q.Header("Transfer-Encoding") != nullptr) {
      return Refuse(x, 400, "Bad Request");
    }
    if (const std::string* length = q.Header("Content-Length")) {
      std::uint64_t n = 0;
      const char* end = length->data() + length->size();
      auto [at, ec] = std::from_chars(length->data(), end, n);
      if (length->empty() || at != end) return Refuse(x, 400, "Bad Request");
      if (ec != std::errc() || n > options.max_body) {
        return Refuse(x, 413, "Request Entity Too Large");
      }
    }
    const std::string_view m = q.method;
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
      if (const std::string* type = q.Header("Content-Type");
          type != nullptr && StartsWithFold(*type, "multipart/form-data")) {
        // The routes take one JSON value.
        WriteError(
            errors::NewStatus(errors::Code::kInvalidArgument, "multipart bodies are not accepted"),
            x.response);
        x.close = true;
        return Answer(x);
      }
    }
    return MHD_YES;
  }

  // Answered before its body is read: the connection ends after the answer, so that no byte of
  // the body is ever read as a request.
  MHD_Result Refuse(Exchange& x, int status, std::string text) {
    x.response = Response();
    x.response.Text(status, std::move(text));
    x.close = true;
    return Answer(x);
  }

  // MHD takes an answer only before the body or after all of it: one that grows over the cap
  // on the way (chunked) is answered straight on the socket, which nothing else writes to while
  // a body comes in, and MHD then drops the connection.
  void RefuseMidBody(MHD_Connection* c) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n\r\n"
        "Request Entity Too Large";
    [[maybe_unused]] ssize_t n =
        ::send(it->second.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::shutdown(it->second.fd, SHUT_WR);
  }

  MHD_Result Answer(Exchange& x) {
    Response& r = x.response;
    // The body lives in the exchange, which goes when MHD is done with the answer.
    MHD_Response* out =
        MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_PERSISTENT);
    if (out == nullptr) return MHD_NO;
    MHD_add_response_header(
        out, "Content-Type",
        r.content_type.empty() ? "text/plain; charset=utf-8" : r.content_type.c_str());
    for (const auto& [k, v] : r.headers) MHD_add_response_header(out, k.c_str(), v.c_str());
    if (x.close) MHD_add_response_header(out, "Connection", "close");
    const MHD_Result queued =
        MHD_queue_response(x.connection, static_cast<unsigned>(r.status), out);
    MHD_destroy_response(out);
    x.queued = queued == MHD_YES;
    return queued;
  }

  void Work() {
    for (;;) {
      Exchange* x = nullptr;
      bool serve = true;
      {
        std::unique_lock l(jobs_mu);
        jobs_cv.wait(l, [&] { return !jobs.empty() || jobs_closed; });
        if (jobs.empty()) return;
        x = jobs.front();
        jobs.pop_front();
        serve = !jobs_closed;
      }
      if (serve) {
        try {
          handler(x->request, x->response);
        } catch (...) {
          // A throwing library must not end the process from a thread of ours.
          x->response = Response();
          x->response.Text(500, "Internal Server Error");
        }
      } else {
        x->response = Response();
        x->response.Text(503, "Service Unavailable");
        x->close = true;
      }
      x->answered.store(true, std::memory_order_release);
      MHD_resume_connection(x->connection);
      // MHD's own signal does not wake a loop run from outside.
      Wake();
    }
  }

  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd, &one, sizeof one);
  }

  // Closes the connections over their stretch's deadline; MHD sees the socket end and cleans up.
  void Reap() {
    const Clock::time_point now = Clock::now();
    if (now < next_reap) return;
    next_reap = now + Stretch();
    for (auto& [c, conn] : conns) {
      if (conn.handling) continue;
      if (conn.deadline <= now) {
        ::shutdown(conn.fd, SHUT_RDWR);
        conn.deadline = Clock::time_point::max();
      } else {
        next_reap = std::min(next_reap, conn.deadline);
      }
    }
  }

  void Fail(errors::Error e) {
    if (options.on_failure) options.on_failure(e);
  }

  void Serve() {
    epoll_event events[16];
    bool again = false;
    for (;;) {
      if (stopping.load() && !draining) {
        // MHD gives the socket back, so no connection comes in while the answers go out.
        draining = true;
        if (MHD_quiesce_daemon(daemon) == listen_fd) {
          listen_given_back = true;
          ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
        }
      }
      // A request that a handler has is answered, or cut by its deadline, before the loop ends.
      if (draining && handed_out == 0) return;
      int wait_ms = -1;
      MHD_UNSIGNED_LONG_LONG mhd_ms = 0;
      if (MHD_get_timeout(daemon, &mhd_ms) == MHD_YES) {
        wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_ms, INT_MAX));
      }
      if (next_reap != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_reap - Clock::now());
        const int reap_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        wait_ms = wait_ms < 0 ? reap_ms : std::min(wait_ms, reap_ms);
      }
      if (again) wait_ms = 0;
      const int n = epoll_wait(epoll_fd, events, 16, wait_ms);
      if (n < 0 && errno != EINTR) {
        return Fail(errors::Errorf("http: waiting for connections: {}", std::strerror(errno)));
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_fd) {
          std::uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
        } else if (events[i].data.fd == listen_fd && !draining) {
          return Fail(errors::New("http: the listening socket failed"));
        }
      }
      const bool full = conns.size() >= options.max_connections;
      if (MHD_run(daemon) != MHD_YES) return Fail(errors::New("http: serving failed"));
      // Under its limit again, MHD watches the listening socket from its next run on; a
      // connection already waiting would not wake the loop.
      again = full && conns.size() < options.max_connections;
      Reap();
    }
  }

  Result<int> Bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    auto refused = [&](std::string why) {
      return Result<int>(errors::Errorf("http: can not listen on {}:{}: {}", host, port, why));
    };
    if (int rc =
            getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
        rc != 0) {
      return refused(gai_strerror(rc));
    }
    std::string why = "no address";
    for (addrinfo* a = found; a != nullptr && listen_fd < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
        listen_fd = fd;
      } else {
        why = std::strerror(errno);
        ::close(fd);
      }
    }
    freeaddrinfo(found);
    if (listen_fd < 0) return refused(why);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    const auto* sa = reinterpret_cast<const sockaddr*>(&bound);
    return static_cast<int>(ntohs(sa->sa_family == AF_INET6
                                      ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                      : reinterpret_cast<const sockaddr_in*>(sa)->sin_port));
  }
};

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

HttpServer::~HttpServer() { Stop(); }

Result<int> HttpServer::Listen(const std::string& host, int port) {
  Impl& s = *impl_;
  if (s.daemon != nullptr || s.listen_fd >= 0) {
    return Result<int>(errors::New("http: the server is already listening"));
  }
  Result<int> bound = s.Bind(host, port);
  if (!bound.ok()) return bound;
  s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);

  s.options.max_connections = std::max<std::size_t>(s.options.max_connections, 1);
  const HttpServerOptions& o = s.options;
  s.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Impl::OnAccess, &s,
      MHD_OPTION_LISTEN_SOCKET, s.listen_fd, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(o.max_connections), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(o.idle_timeout.count()), MHD_OPTION_URI_LOG_CALLBACK,
      &Impl::OnRequestLine, &s, MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, &s,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &s, MHD_OPTION_END);
  const MHD_DaemonInfo* loop_fd =
      s.daemon == nullptr ? nullptr : MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (loop_fd == nullptr || s.wake_fd < 0 || s.epoll_fd < 0) {
    if (s.daemon != nullptr) {
      MHD_stop_daemon(s.daemon);
      s.listen_fd = -1;
    }
    s.daemon = nullptr;
    return Result<int>(errors::Errorf("http: can not serve on {}:{}", host, port));
  }
  // MHD's own epoll set, the wake-up and the listening socket's failure in one wait.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = loop_fd->epoll_fd;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, loop_fd->epoll_fd, &ev);
  ev.data.fd = s.wake_fd;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev);
  ev.events = 0;  // errors and hang-ups only
  ev.data.fd = s.listen_fd;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listen_fd, &ev);

  for (std::size_t i = 0; i < std::max<std::size_t>(o.threads, 1); ++i) {
    s.workers.emplace_back([&s] { s.Work(); });
  }
  s.loop = std::thread([&s] { s.Serve(); });
  return bound;
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  s.stopping.store(true);
  if (s.loop.joinable() && s.loop.get_id() == std::this_thread::get_id()) return;
  {
    std::lock_guard l(s.jobs_mu);
    s.jobs_closed = true;
  }
  s.jobs_cv.notify_all();
  if (s.wake_fd >= 0) s.Wake();
  if (s.loop.joinable()) s.loop.join();
  for (std::thread& t : s.workers) t.join();
  s.workers.clear();
  // Every suspended connection has been resumed: MHD may close them all now, and the listening
  // socket unless it gave it back.
  if (s.daemon != nullptr) {
    MHD_stop_daemon(s.daemon);
    if (!s.listen_given_back) s.listen_fd = -1;
  }
  s.daemon = nullptr;
}

}  // namespace crv::rpc::gateway
