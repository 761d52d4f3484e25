/*
 * Builds the HTTP answer to a failed call. WriteError settles on one code and one text, the
 * error's own or those ToStatus gives it, and puts both into the JSON body. It then maps the same
 * code through HTTPStatusFromCode, so the status line and the body agree.
 */
#include "grpc/gateway/error_answer.h"

#include <string>

#include "utils/encoding/json_string.h"
#include "utils/errors/rpcstatus/rpcstatus.h"

namespace crv::rpc::gateway {

// Several codes share a status: 400 stands for kInvalidArgument, kFailedPrecondition and
// kOutOfRange. Only the number in the body tells them apart.
int HTTPStatusFromCode(errors::Code code) {
  switch (code) {
    case errors::Code::kOK:
      return 200;
    case errors::Code::kCanceled:
      return 408;
    case errors::Code::kUnknown:
      return 500;
    case errors::Code::kInvalidArgument:
      return 400;
    case errors::Code::kDeadlineExceeded:
      return 504;
    case errors::Code::kNotFound:
      return 404;
    case errors::Code::kAlreadyExists:
      return 409;
    case errors::Code::kPermissionDenied:
      return 403;
    case errors::Code::kResourceExhausted:
      return 429;
    case errors::Code::kFailedPrecondition:
      return 400;
    case errors::Code::kAborted:
      return 409;
    case errors::Code::kOutOfRange:
      return 400;
    case errors::Code::kUnimplemented:
      return 501;
    case errors::Code::kInternal:
      return 500;
    case errors::Code::kUnavailable:
      return 503;
    case errors::Code::kDataLoss:
      return 500;
    case errors::Code::kUnauthenticated:
      return 401;
  }
  // Reached by a value outside the listed codes, such as -1 or 17, which a cast from an integer
  // can produce.
  return 500;
}

void WriteError(const Error& err, Response& response) {
  // A call's status as it came; the kinds of local errors by the rules of the wire.
  errors::Code code = err.status_code();
  std::string message = err.status_message();
  if (!err.Is(errors::Type::kStatus)) {
    const ::grpc::Status st = utils::errors::rpcstatus::ToStatus(err);
    code = static_cast<errors::Code>(st.error_code());
    message = st.error_message();
  }
  std::string body = "{\"error\":";
  // AppendJSONString adds the quotes as well as the escapes.
  utils::encoding::AppendJSONString(body, message);
  body += ",\"code\":";
  body += std::to_string(int(code));
  body += ",\"message\":";
  utils::encoding::AppendJSONString(body, message);
  body += '}';
  // Headers already set on the response stay; only these three fields are replaced.
  response.status = HTTPStatusFromCode(code);
  response.content_type = "application/json";
  response.body = std::move(body);
}

}  // namespace crv::rpc::gateway
