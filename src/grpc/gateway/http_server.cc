#include "grpc/gateway/http_server.h"

#include <httplib.h>

#include <utility>

#include "grpc/gateway/error_answer.h"
#include "utils/errors/errors.h"

namespace crv::rpc::gateway {

struct HttpServer::Impl {
  Handler handler;
  HttpServerOptions options;
  std::unique_ptr<httplib::Server> server;

  Request From(const httplib::Request& in) const {
    Request out;
    out.method = in.method;
    out.target = in.target;
    out.path = in.path;
    out.headers.assign(in.headers.begin(), in.headers.end());
    out.query.assign(in.params.begin(), in.params.end());
    out.remote_address = in.remote_addr + ":" + std::to_string(in.remote_port);
    return out;
  }

  static void To(Response& in, httplib::Response& out) {
    out.status = in.status;
    for (auto& [k, v] : in.headers) out.set_header(k, v);
    out.set_content(std::move(in.body),
                    in.content_type.empty() ? "text/plain; charset=utf-8" : in.content_type);
  }

  void Serve(const httplib::Request& in, httplib::Response& out) const {
    Request req = From(in);
    Response resp;
    handler(req, resp);
    To(resp, out);
  }

  void ServeWithBody(const httplib::Request& in, httplib::Response& out,
                     const httplib::ContentReader& reader) const {
    Response resp;
    if (in.is_multipart_form_data()) {
      // The server would parse it as a form; the routes take one JSON value.
      WriteError(
          errors::NewStatus(errors::Code::kInvalidArgument, "multipart bodies are not accepted"),
          resp);
      out.set_header("Connection", "close");
      To(resp, out);
      return;
    }
    Request req = From(in);
    // The server refuses a declared length over its cap before any byte is read.
    bool too_large = false;
    if (in.has_header("Content-Length")) {
      const std::string length = in.get_header_value("Content-Length");
      too_large = length.size() > 19 || std::stoull("0" + length) > options.max_body;
    }
    const bool read = too_large || reader([&](const char* data, std::size_t n) {
                        if (n > options.max_body - req.body.size()) {
                          too_large = true;
                          return false;
                        }
                        req.body.append(data, n);
                        return true;
                      });
    if (too_large) {
      resp.Text(413, "Request Entity Too Large");
      // The rest of the body is still on the connection.
      out.set_header("Connection", "close");
    } else if (!read) {
      WriteError(errors::NewStatus(errors::Code::kInvalidArgument, "unexpected EOF"), resp);
      out.set_header("Connection", "close");
    } else {
      handler(req, resp);
    }
    To(resp, out);
  }
};

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

HttpServer::~HttpServer() { Stop(); }

Result<int> HttpServer::Listen(const std::string& host, int port) {
  if (impl_->server) return Result<int>(errors::New("http: the server is already listening"));
  const HttpServerOptions& o = impl_->options;
  std::unique_ptr<httplib::Server> s;
  if (!o.cert_file.empty() || !o.key_file.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(o.cert_file.c_str(), o.key_file.c_str());
    if (!tls->is_valid())
      return Result<int>(errors::New("http: can not load the TLS certificate or key"));
    s = std::move(tls);
  } else {
    s = std::make_unique<httplib::Server>();
  }
  const std::size_t threads = o.threads == 0 ? 1 : o.threads;
  s->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s->set_payload_max_length(o.max_body);
  s->set_read_timeout(o.read_timeout);
  s->set_write_timeout(o.write_timeout);
  s->set_keep_alive_timeout(o.keep_alive_timeout.count());

  Impl* impl = impl_.get();
  auto plain = [impl](const httplib::Request& q, httplib::Response& r) { impl->Serve(q, r); };
  auto body = [impl](const httplib::Request& q, httplib::Response& r,
                     const httplib::ContentReader& reader) { impl->ServeWithBody(q, r, reader); };
  s->Get(".*", plain);  // HEAD too
  s->Options(".*", plain);
  s->Post(".*", body);
  s->Put(".*", body);
  s->Patch(".*", body);
  s->Delete(".*", body);

  const int bound =
      port == 0 ? s->bind_to_any_port(host) : (s->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return Result<int>(errors::Errorf("http: can not listen on {}:{}", host, port));
  impl_->server = std::move(s);
  httplib::Server* raw = impl_->server.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  return bound;
}

void HttpServer::Stop() {
  if (impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace crv::rpc::gateway
