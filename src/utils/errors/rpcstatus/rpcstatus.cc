/*
 * Converts between the program's errors and grpc::Status, in both directions. ToStatus lets
 * BuildGRPCError choose code and text; FromStatus packs the received code and text into a status
 * error and lets FromGRPCError rebuild the kind. Both cast the code by its number, which a
 * compile-time comparison of the two enums backs.
 */
#include "utils/errors/rpcstatus/rpcstatus.h"

namespace crv::utils::errors::rpcstatus {

namespace {
// Codes cross by their numbers, so the two lists must agree number by number.
constexpr bool SameNumbers() {
  // A code without a row here is not compared, so a new code needs one.
  constexpr std::pair<Code, grpc::StatusCode> kPairs[] = {
      {Code::kOK, grpc::StatusCode::OK},
      {Code::kCanceled, grpc::StatusCode::CANCELLED},
      {Code::kUnknown, grpc::StatusCode::UNKNOWN},
      {Code::kInvalidArgument, grpc::StatusCode::INVALID_ARGUMENT},
      {Code::kDeadlineExceeded, grpc::StatusCode::DEADLINE_EXCEEDED},
      {Code::kNotFound, grpc::StatusCode::NOT_FOUND},
      {Code::kAlreadyExists, grpc::StatusCode::ALREADY_EXISTS},
      {Code::kPermissionDenied, grpc::StatusCode::PERMISSION_DENIED},
      {Code::kResourceExhausted, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {Code::kFailedPrecondition, grpc::StatusCode::FAILED_PRECONDITION},
      {Code::kAborted, grpc::StatusCode::ABORTED},
      {Code::kOutOfRange, grpc::StatusCode::OUT_OF_RANGE},
      {Code::kUnimplemented, grpc::StatusCode::UNIMPLEMENTED},
      {Code::kInternal, grpc::StatusCode::INTERNAL},
      {Code::kUnavailable, grpc::StatusCode::UNAVAILABLE},
      {Code::kDataLoss, grpc::StatusCode::DATA_LOSS},
      {Code::kUnauthenticated, grpc::StatusCode::UNAUTHENTICATED},
  };
  for (const auto& [ours, theirs] : kPairs) {
    if (static_cast<int>(ours) != static_cast<int>(theirs)) return false;
  }
  return true;
}
static_assert(SameNumbers());
}  // namespace

grpc::Status ToStatus(const Error& err) {
  // BuildGRPCError gives no error for no error, which would leave no failure code to send, so
  // success is answered here.
  if (!err) return grpc::Status::OK;
  const Error s = BuildGRPCError(err);
  return grpc::Status(static_cast<grpc::StatusCode>(s.status_code()), s.status_message());
}

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return Error();
  // Just the code and the message are taken over; the status's binary error details are not read.
  return FromGRPCError(NewStatus(static_cast<Code>(status.error_code()), status.error_message()));
}

}  // namespace crv::utils::errors::rpcstatus
