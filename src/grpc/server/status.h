#pragma once

// How errors cross the framework's edge when no link has converted them, and the runtime's own
// errors. A server sends a status error with its code and description and every other error as
// UNKNOWN with its full text; a client sees a failed call as a status error. Turning error kinds
// into codes and back is the work of a link (BuildGRPCError, FromGRPCError), not done here.

#include <grpcpp/support/status.h>

#include "utils/errors/result.h"

namespace crv::rpc::server {

// OK for no error.
::grpc::Status ToGrpcStatus(const Error& err);
// No error for OK; otherwise a status error with the code and description.
Error FromGrpcStatus(const ::grpc::Status& status);

// A message that did not decode: INTERNAL with the decoder's text.
Error DecodeError(const Error& decode);
// A unary call that ended without an answer message, or a client stream without its one answer.
Error NoAnswer();
// A call whose every responder or handle went away before it was answered.
Error NotAnswered();
// Send on a stream whose send queue holds as many messages as its limit.
Error SendQueueFull();
// A stream operation that needs a second operation of its kind to finish first.
Error Busy();

}  // namespace crv::rpc::server
