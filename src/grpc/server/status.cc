/*
 * Turns the runtime's errors into gRPC statuses and back, and builds the fixed errors that calls
 * and streams fail with.
 */
#include "grpc/server/status.h"

namespace crv::rpc::server {

namespace errors = ::crv::utils::errors;

::grpc::Status ToGrpcStatus(const Error& err) {
  if (!err) return ::grpc::Status::OK;
  // Codes 1 to 16 are gRPC's codes other than OK. A zero code must not pass, or a failed call
  // would be reported as a success; it goes out as UNKNOWN instead.
  if (err.Is(errors::Type::kStatus) && static_cast<int>(err.status_code()) > 0 &&
      static_cast<int>(err.status_code()) <= 16) {
    return ::grpc::Status(static_cast<::grpc::StatusCode>(err.status_code()), err.status_message());
  }
  return ::grpc::Status(::grpc::StatusCode::UNKNOWN, err.message());
}

Error FromGrpcStatus(const ::grpc::Status& status) {
  if (status.ok()) return Error();
  return errors::NewStatus(static_cast<errors::Code>(status.error_code()), status.error_message());
}

Error DecodeError(const Error& decode) {
  return errors::NewStatus(errors::Code::kInternal, decode.message());
}

Error NoAnswer() {
  return errors::NewStatus(errors::Code::kInternal, "rpc: the call ended without an answer");
}

Error NotAnswered() {
  return errors::NewStatus(errors::Code::kInternal, "rpc: the call was not answered");
}

// Carries no status code, so ToGrpcStatus would send it as UNKNOWN.
Error SendQueueFull() { return errors::New("rpc: the send queue is full"); }

Error Busy() { return errors::New("rpc: an operation of this kind is already waiting"); }

}  // namespace crv::rpc::server
