#pragma once

// The answer to a failed call: the HTTP status of its status code and a JSON body with "error",
// "code" and "message". An error without a status code counts as Unknown with its text.

#include "grpc/gateway/exchange.h"
#include "utils/errors/result.h"

namespace crv::rpc::gateway {

int HTTPStatusFromCode(errors::Code code);

void WriteError(const Error& err, Response& response);

}  // namespace crv::rpc::gateway
