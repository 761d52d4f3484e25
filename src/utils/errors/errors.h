#pragma once

// The error values every module returns: six kinds (already exists, internal, invalid argument,
// not found, permission denied, unavailable), plain and wrapped texts, and the status errors of
// RPC peers. A server answers with the status code of the root cause's kind and a client rebuilds
// the kind from the code and text it gets, so kinds survive a gRPC hop (rpcstatus/ converts to and
// from the framework's status).
//
//   return errors::Wrap(errors::NewErrNotFound("Device"), "NetworkServer did not return device");
//   if (errors::IsNotFound(err)) ...

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace crv::utils::errors {

// What an error node is. The six kinds first; everything else has the kind name "unknown".
enum class Type {
  kAlreadyExists,
  kInternal,
  kInvalidArgument,
  kNotFound,
  kPermissionDenied,
  kUnavailable,
  kPlain,
  kWrapper,
  kStatus,    // an RPC status received from or sent to a peer
  kCanceled,  // the cancellation error of a call context
  kEOF,       // the end-of-stream error
};

// The gRPC status codes, by their numbers on the wire. A peer may send a number outside the list;
// it is kept as it came.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// An immutable error value, cheap to copy (shared). A default-constructed Error is "no error".
class Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text: wrapper messages, ": ", then the cause's text.
  const std::string& message() const;
  Type type() const;
  // The error behind all wrappers; the error itself when it is no wrapper.
  Error root() const;
  // The wrapped cause of a wrapper; no error otherwise.
  Error cause() const;

  // What the error was made from, without the kind's own words: the entity (already exists, not
  // found), the message (internal), the argument (invalid argument) or the reason (permission
  // denied, unavailable); a plain error's text, a wrapper's own message, a status's description.
  const std::string& detail() const;
  // The reason of an invalid-argument error; empty for every other error.
  const std::string& invalid_argument_reason() const;
  // Status code of a kStatus error; Unknown for every other error.
  Code status_code() const;
  // Description of a kStatus error; the text of every other error.
  const std::string& status_message() const;

  // True when this very error (not through wrappers) is of the type.
  bool Is(Type t) const { return node_ && type() == t; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;

  friend Error Make(Type, std::string, std::string, Error, Code);
};

Error NewErrAlreadyExists(std::string entity);
Error NewErrInternal(std::string message);
Error NewErrInvalidArgument(std::string argument, std::string reason);
Error NewErrNotFound(std::string entity);
Error NewErrPermissionDenied(std::string reason);
Error NewErrUnavailable(std::string reason);

// A plain error with the text and no kind.
Error New(std::string text);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// Puts the message and ": " in front of err. No error in, no error out.
Error Wrap(const Error& err, std::string message);

template <typename... Args>
Error Wrapf(const Error& err, fmt::format_string<Args...> f, Args&&... args) {
  if (!err) return Error();
  return Wrap(err, fmt::format(f, std::forward<Args>(args)...));
}

// An RPC status error as the peer's framework renders it: "rpc error: code = %s desc = %s".
Error NewStatus(Code code, std::string description);
// The cancellation error of a call context ("context canceled").
Error Canceled();
// The end-of-stream error ("EOF"); the same value every call.
const Error& EndOfStream();

// The kind name of the root cause: "already exists", "internal", "invalid argument", "not found",
// "permission denied", "unavailable", or "unknown" (also for no error).
std::string_view GetErrType(const Error& err);
bool IsNotFound(const Error& err);

// Standard gRPC code name ("NotFound", "DeadlineExceeded", "Code(17)").
std::string CodeName(Code code);

// The status a server sends for err (code from the kind, message the full text).
Error BuildGRPCError(const Error& err);
// The kind rebuilt from a status a client received.
Error FromGRPCError(const Error& err);

}  // namespace crv::utils::errors

template <>
struct fmt::formatter<crv::utils::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const crv::utils::errors::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>",
                                                    ctx);
  }
};
