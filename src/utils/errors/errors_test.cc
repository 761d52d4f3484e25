/*
 * Pins down how errors carry a kind and a text, how both cross to a gRPC status and back, and how
 * Result holds a value or an error. The conversion tests are tables: a row's error or status goes
 * through one conversion and is compared with the expected kind, code and text. A round-trip test
 * then joins BuildGRPCError and FromGRPCError. The last tests cover Result, its early-return macro
 * and the end of the process when the value of a failure is read.
 */
#include "utils/errors/errors.h"

#include <gtest/gtest.h>

#include "utils/errors/result.h"

namespace crv::utils::errors {
namespace {

TEST(Errors, KindsTextAndName) {
  struct Case {
    Error err;
    std::string text, kind;
  };
  // An error made without a kind reports "unknown", and so does the empty Error, so GetErrType
  // needs no check for absence first.
  const Case cases[] = {
      {NewErrAlreadyExists("Device"), "Device already exists", "already exists"},
      {NewErrInternal("boom"), "Internal error: boom", "internal"},
      {NewErrInvalidArgument("DevEUI", "too short"), "DevEUI not valid: too short",
       "invalid argument"},
      {NewErrNotFound("Device"), "Device not found", "not found"},
      {NewErrPermissionDenied("no"), "permission denied: no", "permission denied"},
      {NewErrUnavailable("down"), "unavailable: down", "unavailable"},
      {New("plain"), "plain", "unknown"},
      {Wrap(New("plain"), "ctx"), "ctx: plain", "unknown"},
      {Canceled(), "context canceled", "unknown"},
      {EndOfStream(), "EOF", "unknown"},
      {Error(), "", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(GetErrType(c.err), c.kind) << c.text;
  }
}

TEST(Errors, WrappingKeepsKindAndAbsence) {
  // Wrapping puts the new context in front, so the outermost one reads first, while the kind still
  // comes from the innermost error.
  Error e = Wrapf(Wrap(NewErrNotFound("Device"), "inner"), "outer {}", 1);
  EXPECT_EQ(e.message(), "outer 1: inner: Device not found");
  EXPECT_TRUE(IsNotFound(e));
  // No error in gives no error out, for wrapping as for both conversions, so callers can pass a
  // result through them without testing it first.
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_FALSE(Wrapf(Error(), "x {}", 2));
  EXPECT_FALSE(BuildGRPCError(Error()));
  EXPECT_FALSE(FromGRPCError(Error()));
}

TEST(Errors, BuildGRPCError) {
  struct Case {
    Error err;
    Code code;
    std::string desc;
  };
  // The kind picks the code and the whole text becomes the description. A kind survives wrapping,
  // as the first row shows, but cancellation and end of stream are recognised only when bare:
  // wrapped in "w" they fall to kUnknown.
  const Case cases[] = {
      {Wrap(NewErrNotFound("Device"), "NetworkServer did not return device"), Code::kNotFound,
       "NetworkServer did not return device: Device not found"},
      {NewErrInvalidArgument("a", "b"), Code::kInvalidArgument, "a not valid: b"},
      {NewErrAlreadyExists("x"), Code::kAlreadyExists, "x already exists"},
      {NewErrInternal("x"), Code::kInternal, "Internal error: x"},
      {NewErrPermissionDenied("x"), Code::kPermissionDenied, "permission denied: x"},
      {NewErrUnavailable("x"), Code::kUnavailable, "unavailable: x"},
      {New("plain"), Code::kUnknown, "plain"},
      {Canceled(), Code::kCanceled, "context canceled"},
      {EndOfStream(), Code::kOutOfRange, "EOF"},
      {Wrap(Canceled(), "w"), Code::kUnknown, "w: context canceled"},
      {Wrap(EndOfStream(), "w"), Code::kUnknown, "w: EOF"},
      // A wrapped status is no status: rebuilt from its full text.
      {Wrap(NewStatus(Code::kNotFound, "x not found"), "w"), Code::kUnknown,
       "w: rpc error: code = NotFound desc = x not found"},
      {NewStatus(Code::kUnknown, "odd"), Code::kUnknown, "rpc error: code = Unknown desc = odd"},
  };
  for (const auto& c : cases) {
    Error s = BuildGRPCError(c.err);
    EXPECT_EQ(s.status_code(), c.code) << c.desc;
    EXPECT_EQ(s.status_message(), c.desc);
  }
  Error st = NewStatus(Code::kNotFound, "x not found");
  EXPECT_EQ(BuildGRPCError(st), st);  // passes unchanged
}

TEST(Errors, FromGRPCError) {
  struct Case {
    Code code;
    std::string desc;
    std::string kind, text;
  };
  // The code picks the kind, and the description is then matched against that kind's wording so
  // that the words are not doubled. "permission denied: R" starts with the prefix and stays as it
  // is; "No access: permission denied: R" does not, so the prefix is put in front. "gone" lacks
  // the ending and becomes "gone not found". Two " not valid: " marks leave the split ambiguous,
  // so the text goes whole behind "Argument not valid: ". A code without a kind becomes internal,
  // with its name, or its number as in Code(42), in brackets.
  const Case cases[] = {
      {Code::kPermissionDenied, "permission denied: R", "permission denied",
       "permission denied: R"},
      {Code::kPermissionDenied, "No access: permission denied: R", "permission denied",
       "permission denied: No access: permission denied: R"},
      {Code::kInternal, "Internal error: x", "internal", "Internal error: x"},
      {Code::kUnavailable, "unavailable: x", "unavailable", "unavailable: x"},
      {Code::kUnavailable, "w: unavailable: x", "unavailable", "unavailable: w: unavailable: x"},
      {Code::kNotFound, "w: Device not found", "not found", "w: Device not found"},
      {Code::kNotFound, "gone", "not found", "gone not found"},
      {Code::kAlreadyExists, "w: x already exists", "already exists", "w: x already exists"},
      {Code::kInvalidArgument, "Invalid Device: DevEUI not valid: short", "invalid argument",
       "Invalid Device: DevEUI not valid: short"},
      {Code::kInvalidArgument, "a not valid: b not valid: c", "invalid argument",
       "Argument not valid: a not valid: b not valid: c"},
      {Code::kInvalidArgument, "plain", "invalid argument", "Argument not valid: plain"},
      {Code::kUnknown, "whatever", "unknown", "whatever"},
      {Code::kOutOfRange, "EOF", "internal", "Internal error: [OutOfRange] EOF"},
      {Code::kDeadlineExceeded, "slow", "internal", "Internal error: [DeadlineExceeded] slow"},
      {Code::kResourceExhausted, "x", "internal", "Internal error: [ResourceExhausted] x"},
      {Code::kCanceled, "context canceled", "internal",
       "Internal error: [Canceled] context canceled"},
      {static_cast<Code>(42), "x", "internal", "Internal error: [Code(42)] x"},
  };
  for (const auto& c : cases) {
    Error e = FromGRPCError(NewStatus(c.code, c.desc));
    EXPECT_EQ(GetErrType(e), c.kind) << c.desc;
    EXPECT_EQ(e.message(), c.text);
  }
  EXPECT_EQ(FromGRPCError(EndOfStream()), EndOfStream());
  // "EOF" counts as end of stream under kUnknown, but the table above expects an internal error
  // for it under kOutOfRange, the code BuildGRPCError gives. End of stream therefore does not
  // survive a round trip.
  EXPECT_EQ(FromGRPCError(NewStatus(Code::kUnknown, "EOF")), EndOfStream());
  Error kind = Wrap(NewErrNotFound("x"), "w");
  // An error that is not a status comes back equal, with its kind and context untouched.
  EXPECT_EQ(FromGRPCError(kind), kind);
  EXPECT_EQ(FromGRPCError(New("plain")).message(), "plain");
}

TEST(Errors, KindSurvivesRoundTrip) {
  for (const Error& e :
       {NewErrPermissionDenied("R"), NewErrNotFound("D"), NewErrInternal("m"),
        NewErrInvalidArgument("a", "b"), NewErrAlreadyExists("x"), NewErrUnavailable("u")}) {
    Error back = FromGRPCError(BuildGRPCError(e));
    EXPECT_EQ(GetErrType(back), GetErrType(e));
    EXPECT_EQ(back.message(), e.message());
    // Equal text alone would not show that the description was split at the right place, so the
    // separately stored parts are compared too.
    EXPECT_EQ(back.detail(), e.detail());
    EXPECT_EQ(back.invalid_argument_reason(), e.invalid_argument_reason());
  }
}

// Fails for odd n and otherwise gives the half as text, so that Twice has to hand an error from a
// Result of one type to a Result of another.
Result<std::string> Half(int n) {
  if (n % 2) return NewErrInvalidArgument("n", "odd");
  return std::to_string(n / 2);
}
// Twice(4) gets "2" from Half and returns 2 * 4 = 8; Twice(3) leaves at the macro, before the text
// is parsed.
Result<int> Twice(int n) {
  CRV_ASSIGN_OR_RETURN(std::string h, Half(n));
  return std::stoi(h) * 4;
}

TEST(Result, ValueOrError) {
  EXPECT_EQ(*Twice(4), 8);
  EXPECT_EQ(Twice(3).error().message(), "n not valid: odd");
  Result<std::string> lit = std::string("x");
  EXPECT_EQ(*lit, "x");
  // A default-made Status holds no error, which counts as success.
  Status ok;
  EXPECT_TRUE(ok.ok());
}

TEST(Result, MadeFromNoErrorIsAnInternalError) {
  // A Result<T> without a value must not report ok: no error in becomes an internal error.
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(GetErrType(r.error()), "internal");
  EXPECT_EQ(r.error().message(), "Internal error: result made from no error");
  // The fallback is used without going through the check that ends the process, so value_or may be
  // called on a failure.
  EXPECT_EQ(r.value_or(7), 7);
  // A Status made from no error is a success, as before.
  EXPECT_TRUE(Status(Error()).ok());
}

// EXPECT_DEATH runs its statement in a child process and searches that child's standard error for
// the pattern, so the abort does not end the test run. The cases take different ways to the value:
// value() on a temporary, the arrow on a const Result, the star on a moved one, and a Result made
// from no error.
TEST(ResultDeathTest, ValueOfAFailureEndsTheProcessWithTheErrorText) {
  // Checked in every build, not only where assertions are on.
  EXPECT_DEATH((void)Twice(3).value(), "value of a failed Result: n not valid: odd");
  const Result<std::string> failed = NewErrNotFound("Device");
  EXPECT_DEATH((void)failed->size(), "value of a failed Result: Device not found");
  Result<std::string> moved = NewErrUnavailable("redis");
  EXPECT_DEATH((void)std::string(*std::move(moved)), "unavailable: redis");
  EXPECT_DEATH((void)Result<int>(Error()).value(), "result made from no error");
}

}  // namespace
}  // namespace crv::utils::errors
