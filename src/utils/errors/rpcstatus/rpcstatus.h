#pragma once

#include <grpcpp/support/status.h>

#include "utils/errors/errors.h"

namespace crv::utils::errors::rpcstatus {

// The status a server answers with for err (OK for no error), by BuildGRPCError's rules.
grpc::Status ToStatus(const Error& err);
// The error a client sees for a call's status: a status error, with its kind rebuilt.
Error FromStatus(const grpc::Status& status);

}  // namespace crv::utils::errors::rpcstatus
