/*
 * Builds error values and carries their kinds across gRPC. Make creates each node and renders its
 * text once, so the accessors merely read shared, immutable data; a wrapper holds its cause, which
 * forms a chain that root() walks down. BuildGRPCError maps the root's kind to a status code with
 * the full text as description, and FromGRPCError reverses this by stripping the words that TextOf
 * added, which ties it to TextOf's exact wording.
 */
#include "utils/errors/errors.h"

#include <array>

namespace crv::utils::errors {

// Which fields hold something depends on type: f2 is set only for an invalid argument, cause only
// for a wrapper.
struct Error::Node {
  Type type;
  std::string f1, f2;  // kind fields; wrapper message; status description
  Error cause;
  Code code = Code::kUnknown;
  std::string text;
};

namespace {
// The accessors return references, so an Error without a node needs a string that outlives the
// call.
const std::string kEmpty;

std::string TextOf(Type t, const std::string& f1, const std::string& f2, const Error& cause,
                   Code code) {
  switch (t) {
    case Type::kAlreadyExists:
      return f1 + " already exists";
    case Type::kInternal:
      return "Internal error: " + f1;
    case Type::kInvalidArgument:
      return f1 + " not valid: " + f2;
    case Type::kNotFound:
      return f1 + " not found";
    case Type::kPermissionDenied:
      return "permission denied: " + f1;
    case Type::kUnavailable:
      return "unavailable: " + f1;
    case Type::kPlain:
      return f1;
    case Type::kWrapper:
      return f1 + ": " + cause.message();
    case Type::kStatus:
      return "rpc error: code = " + CodeName(code) + " desc = " + f1;
    case Type::kCanceled:
      return "context canceled";
    case Type::kEOF:
      return "EOF";
  }
  return f1;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
std::string TrimPrefix(std::string_view s, std::string_view p) {
  return std::string(HasPrefix(s, p) ? s.substr(p.size()) : s);
}
std::string TrimSuffix(std::string_view s, std::string_view p) {
  return std::string(HasSuffix(s, p) ? s.substr(0, s.size() - p.size()) : s);
}
}  // namespace

Error Make(Type t, std::string f1, std::string f2, Error cause, Code code) {
  auto n = std::make_shared<Error::Node>();
  // Must come before the moves below, after which f1, f2 and cause can no longer be relied on.
  n->text = TextOf(t, f1, f2, cause, code);
  n->type = t;
  n->f1 = std::move(f1);
  n->f2 = std::move(f2);
  n->cause = std::move(cause);
  n->code = code;
  return Error(std::move(n));
}

const std::string& Error::message() const { return node_ ? node_->text : kEmpty; }
Type Error::type() const { return node_ ? node_->type : Type::kPlain; }
Error Error::cause() const { return node_ ? node_->cause : Error(); }
Error Error::root() const {
  // Copies only the pointer; the walk stops at the first node that is no wrapper, or at once for
  // no error.
  Error e = *this;
  while (e.node_ && e.node_->type == Type::kWrapper) e = e.node_->cause;
  return e;
}
const std::string& Error::detail() const { return node_ ? node_->f1 : kEmpty; }
const std::string& Error::invalid_argument_reason() const { return node_ ? node_->f2 : kEmpty; }
Code Error::status_code() const { return Is(Type::kStatus) ? node_->code : Code::kUnknown; }
const std::string& Error::status_message() const {
  return Is(Type::kStatus) ? node_->f1 : message();
}

Error NewErrAlreadyExists(std::string entity) {
  return Make(Type::kAlreadyExists, std::move(entity), {}, {}, Code::kUnknown);
}
Error NewErrInternal(std::string message) {
  return Make(Type::kInternal, std::move(message), {}, {}, Code::kUnknown);
}
Error NewErrInvalidArgument(std::string argument, std::string reason) {
  return Make(Type::kInvalidArgument, std::move(argument), std::move(reason), {}, Code::kUnknown);
}
Error NewErrNotFound(std::string entity) {
  return Make(Type::kNotFound, std::move(entity), {}, {}, Code::kUnknown);
}
Error NewErrPermissionDenied(std::string reason) {
  return Make(Type::kPermissionDenied, std::move(reason), {}, {}, Code::kUnknown);
}
Error NewErrUnavailable(std::string reason) {
  return Make(Type::kUnavailable, std::move(reason), {}, {}, Code::kUnknown);
}
Error New(std::string text) { return Make(Type::kPlain, std::move(text), {}, {}, Code::kUnknown); }

Error Wrap(const Error& err, std::string message) {
  if (!err) return Error();
  return Make(Type::kWrapper, std::move(message), {}, err, Code::kUnknown);
}

Error NewStatus(Code code, std::string description) {
  return Make(Type::kStatus, std::move(description), {}, {}, code);
}
Error Canceled() { return Make(Type::kCanceled, {}, {}, {}, Code::kCanceled); }
const Error& EndOfStream() {
  // Equality compares node pointers, so returning one shared node makes the results equal to each
  // other; Canceled() makes a new node per call and is recognised by Is().
  static const Error eof = Make(Type::kEOF, {}, {}, {}, Code::kUnknown);
  return eof;
}

std::string_view GetErrType(const Error& err) {
  switch (err.root().type()) {
    case Type::kAlreadyExists:
      return "already exists";
    case Type::kInternal:
      return "internal";
    case Type::kInvalidArgument:
      return "invalid argument";
    case Type::kNotFound:
      return "not found";
    case Type::kPermissionDenied:
      return "permission denied";
    case Type::kUnavailable:
      return "unavailable";
    default:
      return "unknown";
  }
}

bool IsNotFound(const Error& err) { return GetErrType(err) == "not found"; }

std::string CodeName(Code code) {
  // Indexed by the numeric code, so the order must follow Code's values: 5 gives NotFound.
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return kNames[static_cast<std::size_t>(n)];
  return "Code(" + std::to_string(n) + ")";
}

Error BuildGRPCError(const Error& err) {
  if (!err) return Error();
  // A status that already has a definite code goes out unchanged; rendering it again would nest
  // "rpc error: ..." in the description.
  if (err.Is(Type::kStatus) && err.status_code() != Code::kUnknown) return err;
  Code code = Code::kUnknown;
  switch (err.root().type()) {
    case Type::kAlreadyExists:
      code = Code::kAlreadyExists;
      break;
    case Type::kInternal:
      code = Code::kInternal;
      break;
    case Type::kInvalidArgument:
      code = Code::kInvalidArgument;
      break;
    case Type::kNotFound:
      code = Code::kNotFound;
      break;
    case Type::kPermissionDenied:
      code = Code::kPermissionDenied;
      break;
    case Type::kUnavailable:
      code = Code::kUnavailable;
      break;
    default:
      break;
  }
  // Is() looks at the outer node only, so a wrapped cancellation keeps Unknown while a bare one
  // becomes Canceled.
  if (err.Is(Type::kCanceled)) {
    code = Code::kCanceled;
  } else if (err.Is(Type::kEOF)) {
    code = Code::kOutOfRange;
  }
  return NewStatus(code, err.message());
}

Error FromGRPCError(const Error& err) {
  if (!err) return Error();
  // An error that already has a kind is returned with its wrappers intact.
  if (GetErrType(err) != "unknown") return err;
  // For an error that is no status these two give Unknown and the full text, so it ends up as a
  // plain error, or as the end of stream for "EOF".
  const Code code = err.status_code();
  const std::string& desc = err.status_message();
  switch (code) {
    case Code::kUnknown:
      if (desc == "EOF") return EndOfStream();
      return New(desc);
    case Code::kInvalidArgument: {
      constexpr std::string_view kSep = " not valid: ";
      const auto first = desc.find(kSep);
      // Split only when the separator occurs exactly once: "DevEUI not valid: too short" gives
      // "DevEUI" and "too short". With two, the boundary is ambiguous and the whole text becomes
      // the reason.
      if (first != std::string::npos && desc.find(kSep, first + kSep.size()) == std::string::npos) {
        return NewErrInvalidArgument(desc.substr(0, first), desc.substr(first + kSep.size()));
      }
      return NewErrInvalidArgument("Argument", desc);
    }
    case Code::kNotFound:
      // The constructor adds the words again, so they are cut here: "Device not found" passes on
      // "Device", and the new message reads "Device not found" once more.
      return NewErrNotFound(TrimSuffix(desc, " not found"));
    case Code::kAlreadyExists:
      return NewErrAlreadyExists(TrimSuffix(desc, " already exists"));
    case Code::kPermissionDenied:
      return NewErrPermissionDenied(TrimPrefix(desc, "permission denied: "));
    case Code::kInternal:
      return NewErrInternal(TrimPrefix(desc, "Internal error: "));
    case Code::kUnavailable:
      return NewErrUnavailable(TrimPrefix(desc, "unavailable: "));
    default:
      // Codes without a kind of their own keep their name in the text: DeadlineExceeded with
      // "slow" becomes "Internal error: [DeadlineExceeded] slow".
      return NewErrInternal(fmt::format("[{}] {}", CodeName(code), desc));
  }
}

}  // namespace crv::utils::errors
