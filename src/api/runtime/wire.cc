/*
 * Builds the errors that decoders of the wire form return, and steps over single fields whose
 * content is not wanted. Errors with a fixed text are made once, per FileErrors set or as
 * function-local statics, while those naming a message, field or wire type are formatted on
 * demand. SkipField walks keys and values, turns a failed read into an error through FaultError,
 * and moves the caller's pointer only on success.
 */
#include "api/runtime/wire.h"

#include "utils/errors/errors.h"

namespace crv::api::runtime {

namespace errs = crv::utils::errors;

FileErrors MakeFileErrors() {
  return FileErrors{errs::New("proto: integer overflow"),
                    errs::New("proto: negative length found during unmarshaling"),
                    errs::New("proto: unexpected end of group")};
}

const Error& ErrUnexpectedEOF() {
  static const Error e = errs::New("unexpected EOF");
  return e;
}

const Error& ErrMaxDepth() {
  static const Error e = errs::New("proto: max nesting depth exceeded");
  return e;
}

const Error& ErrTooCostly() {
  static const Error e = errs::New("proto: message needs too much memory to decode");
  return e;
}

Error EndGroupError(std::string_view message) {
  return errs::Errorf("proto: {}: wiretype end group for non-group", message);
}

Error IllegalTagError(std::string_view message, std::int32_t field, std::uint64_t second) {
  return errs::Errorf("proto: {}: illegal tag {} (wire type {})", message, field, second);
}

Error WrongWireTypeError(std::uint32_t wire_type, std::string_view field) {
  return errs::Errorf("proto: wrong wireType = {} for field {}", wire_type, field);
}

Error IllegalWireTypeError(std::uint32_t wire_type) {
  return errs::Errorf("proto: illegal wireType {}", wire_type);
}

// Callers test for kNone first: the default branch serves kEOF but would report kNone as an end of
// input too.
Error FaultError(Fault f, const FileErrors& errs) {
  switch (f) {
    case Fault::kOverflow:
      return errs.int_overflow;
    case Fault::kInvalidLength:
      return errs.invalid_length;
    default:
      return ErrUnexpectedEOF();
  }
}

Status SkipField(const std::uint8_t*& p, const std::uint8_t* end, const FileErrors& errs) {
  // Positions are signed 64-bit offsets from p, so that a fixed-size value or a length may point
  // past the end without forming an invalid pointer; the end is checked before p moves.
  const std::uint8_t* base = p;
  const std::int64_t l = end - p;
  std::int64_t i = 0;
  int depth = 0;
  auto read_varint = [&](std::uint64_t& v) -> Status {
    // ReadVarint advances the pointer it is given even when it fails, so it works on a copy and i
    // changes only after a complete read.
    const std::uint8_t* q = base + i;
    if (auto f = ReadVarint(q, end, v); f != Fault::kNone) return FaultError(f, errs);
    i = q - base;
    return {};
  };
  while (i < l) {
    std::uint64_t key = 0;
    CRV_RETURN_IF_ERROR(read_varint(key));
    auto wire_type = static_cast<std::uint32_t>(key & 7);
    switch (wire_type) {
      case 0: {
        std::uint64_t v = 0;
        CRV_RETURN_IF_ERROR(read_varint(v));
        break;
      }
      case 1:
        i += 8;
        break;
      case 2: {
        std::uint64_t v = 0;
        CRV_RETURN_IF_ERROR(read_varint(v));
        // Only the low 32 bits count: FF FF FF FF 0F becomes -1 and is refused.
        auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        if (n < 0) return errs.invalid_length;
        i += n;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return errs.unexpected_end_of_group;
        --depth;
        break;
      case 5:
        i += 4;
        break;
      default:
        return IllegalWireTypeError(wire_type);
    }
    if (i < 0) return errs.invalid_length;
    // Inside a group the loop goes on until the matching end key: 0B 13 takes depth to 2, 14 0C
    // back to 0.
    if (depth == 0) {
      if (i > l) return ErrUnexpectedEOF();
      p = base + i;
      return {};
    }
  }
  // Reached on empty input, or when the input ends or a value runs past it inside an open group.
  return ErrUnexpectedEOF();
}

}  // namespace crv::api::runtime
