#include "utils/errors/rpcstatus/rpcstatus.h"

namespace crv::utils::errors::rpcstatus {

grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  const Error s = BuildGRPCError(err);
  return grpc::Status(static_cast<grpc::StatusCode>(s.status_code()), s.status_message());
}

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return Error();
  return FromGRPCError(NewStatus(status.error_code(), status.error_message()));
}

}  // namespace crv::utils::errors::rpcstatus
