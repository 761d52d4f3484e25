/*
 * Turns the two context status codes into plain errors and passes any other outcome, a null error
 * included, through unchanged.
 */
#include "grpc/streambuffer/stream.h"

namespace crv::rpc::streambuffer {

const Error& DeadlineExceeded() {
  // Built on the first call and shared afterwards; initialisation happens once even when runs end
  // concurrently.
  static const Error err = errors::New("context deadline exceeded");
  return err;
}

Error MapEnd(const Error& err, log::Interface& log) {
  if (err && err.Is(errors::Type::kStatus)) {
    if (err.status_code() == errors::Code::kCanceled) {
      log.Debug("streambuffer: context canceled");
      return errors::Canceled();
    }
    if (err.status_code() == errors::Code::kDeadlineExceeded) {
      log.Debug("streambuffer: context deadline exceeded");
      return DeadlineExceeded();
    }
  }
  return err;
}

}  // namespace crv::rpc::streambuffer
