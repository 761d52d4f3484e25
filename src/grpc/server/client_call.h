#pragma once

// What a caller sets on a call and what a client link sees of it.

#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime/service_info.h"
#include "grpc/server/call_context.h"
#include "utils/errors/result.h"

namespace crv::rpc::server {

// Per-call settings, applied to the framework's context of the call (of each opening, for a
// stream that a link opens again).
// Cancels the unary calls made with it: one under way ends as cancelled, a later one fails at
// once. A task that gives up (its own caller went away, its deadline passed) shares one between
// its calls. Thread-safe.
class CallCancel {
 public:
  // Once; later calls do nothing.
  void Cancel();
  bool cancelled() const;
  // fn runs once on Cancel, on the cancelling thread, or at once when Cancel came first. It must
  // not block.
  void OnCancel(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> fns_;
};

struct CallOptions {
  std::optional<std::chrono::system_clock::time_point> deadline;
  bool wait_for_ready = false;
  std::shared_ptr<::grpc::CallCredentials> credentials;
  // Anything else the framework's context takes.
  std::function<void(::grpc::ClientContext&)> setup;
  // Unary calls only; none: the call cannot be cancelled.
  std::shared_ptr<CallCancel> cancel;
};

// One call a client makes, unary or stream.
class ClientCall {
 public:
  ClientCall(const api::runtime::ServiceInfo& service, const api::runtime::MethodInfo& method,
             Context context, CallOptions options)
      : service_(&service),
        method_(&method),
        context_(std::move(context)),
        options_(std::move(options)) {}
  virtual ~ClientCall() = default;

  const api::runtime::ServiceInfo& service() const { return *service_; }
  const api::runtime::MethodInfo& method() const { return *method_; }
  std::string_view path() const { return method_->path; }
  // The caller's context: its outgoing metadata goes with the call.
  const Context& context() const { return context_; }
  const CallOptions& options() const { return options_; }
  // Whether the caller cancelled the call; a link does not open a cancelled stream again.
  virtual bool cancelled() const = 0;

  // What a link that opens a stream again asks of it. Counts since the call began: openings the
  // server accepted, and messages received. An opening was accepted when the server's initial
  // metadata came, or when it had reached the server's connection and ended UNAVAILABLE before
  // them: the connection was cut under it (to a client, a server that ends a stream at once with
  // UNAVAILABLE looks the same). One that could not reach a connection, or that the server ended
  // with another status before its initial metadata, was refused. An accepted opening that ends
  // broke.
  virtual std::uint64_t openings_accepted() const { return 0; }
  virtual std::uint64_t messages_received() const { return 0; }
  // fn runs once when the caller cancels (at once when it has), so that a link waiting to open
  // the stream again stops waiting. It runs on the caller's thread and must not block.
  virtual void OnCancel(std::function<void()> fn) const { (void)fn; }
  // Operations the caller starts once the stream is over fail with err instead of its final
  // error: a link that gave the stream up says so.
  virtual void SetClosedError(Error err) const { (void)err; }
  // A send whose write fails because the opening broke goes back to the head of the queue for
  // the next opening instead of failing: a link that opens the stream again keeps it.
  virtual void KeepSendsOnBreak() const {}

 protected:
  // Puts the caller's metadata and options on a framework context about to start.
  Status Prepare(::grpc::ClientContext& ctx) const;

 private:
  const api::runtime::ServiceInfo* service_;
  const api::runtime::MethodInfo* method_;
  Context context_;
  CallOptions options_;
};

}  // namespace crv::rpc::server
