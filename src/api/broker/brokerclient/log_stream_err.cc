/*
 * Sorts a stream's end by testing the error's root against the expected ends in turn; the first
 * match picks the wording.
 */
#include "api/broker/brokerclient/log_stream_err.h"

namespace crv::api::broker::brokerclient {

namespace errors = utils::errors;

namespace {

// The type is checked first, so status_code() is read only from a status error.
bool HasCode(const Error& err, errors::Code code) {
  return err.Is(errors::Type::kStatus) && err.status_code() == code;
}

}  // namespace

void LogStreamErr(log::Interface& log, std::string_view name, const Error& err) {
  if (!err) {
    log.Debugf("{} stream closed", name);
    return;
  }
  // Only the tests use the root; the log entry carries err itself.
  const Error root = err.root();
  auto l = log.WithError(err);
  if (root.Is(errors::Type::kEOF)) {
    l->Debugf("{} stream ended", name);
  } else if (root.Is(errors::Type::kCanceled) || HasCode(root, errors::Code::kCanceled)) {
    l->Debugf("{} stream canceled", name);
  } else if (HasCode(root, errors::Code::kDeadlineExceeded)) {
    l->Debugf("{} stream deadline exceeded", name);
  } else if (root.status_message() == kClientConnClosing) {
    // The whole text must match: a root message with anything added ends in the warning below.
    l->Debugf("{} stream connection closed", name);
  } else {
    l->Warnf("{} stream closed unexpectedly", name);
  }
}

}  // namespace crv::api::broker::brokerclient
