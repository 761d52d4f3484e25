#pragma once

// Field values of log entries. A value either borrows the caller's text or bytes (valid for the
// call that logs it) or owns them; loggers that keep fields own them. Values of key types are
// secrets and are never written, and so are fields whose names say they hold one.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/errors/errors.h"

namespace crv::log {

// Text that is borrowed or owned. Owned text is shared by copies and never changes.
class Str {
 public:
  Str() = default;
  Str(const char* s) : view_(s ? s : "") {}  // NOLINT: implicit by design
  Str(std::string_view s) : view_(s) {}      // NOLINT
  Str(const std::string& s) : view_(s) {}    // NOLINT
  Str(std::string&& s)                       // NOLINT
      : owned_(std::make_shared<const std::string>(std::move(s))), view_(*owned_) {}

  std::string_view view() const { return view_; }
  bool owned() const { return owned_ != nullptr; }
  // Takes a copy of borrowed text.
  void Own();
  // A borrowed view of this text.
  Str Borrow() const { return Str(view_); }

 private:
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
};

// Key types say so themselves, with a static member kSecret that is true: every AES-128 key of
// the identifiers and of the codec. Specialise IsSecret for a secret type that cannot carry it.
template <class T>
concept DeclaredSecret = T::kSecret;
template <class T>
struct IsSecret : std::bool_constant<DeclaredSecret<T>> {};

template <class T>
concept HasTextForm = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kBytes,      // a byte sequence
    kByteArray,  // a fixed-size array of bytes
    kDuration,   // nanoseconds
    kTime,       // nanoseconds since the Unix epoch, UTC
    kStringMap,
    kRedacted,
  };
  using StringMap = std::map<std::string, std::string, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}                            // NOLINT
  Value(bool b) : kind_(Kind::kBool) { num_.b = b; }  // NOLINT
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : kind_(Kind::kInt) {  // NOLINT
    num_.i = v;
  }
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, char>) Value(T v)
      : kind_(Kind::kUint) {  // NOLINT
    num_.u = v;
  }
  template <std::floating_point T>
  Value(T v) : kind_(Kind::kFloat) {  // NOLINT
    num_.f = static_cast<double>(v);
  }
  Value(const char* s) : kind_(Kind::kString), text_(s) {}                      // NOLINT
  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}                 // NOLINT
  Value(const std::string& s) : kind_(Kind::kString), text_(s) {}               // NOLINT
  Value(std::string&& s) : kind_(Kind::kString), text_(std::move(s)) {}         // NOLINT
  Value(std::span<const uint8_t> b) : kind_(Kind::kBytes), text_(AsText(b)) {}  // NOLINT
  Value(const std::vector<uint8_t>& b) : Value(std::span<const uint8_t>(b)) {}  // NOLINT
  Value(std::vector<uint8_t>&& b)                                               // NOLINT
      : kind_(Kind::kBytes), text_(std::string(b.begin(), b.end())) {}
  template <size_t N>
  Value(const std::array<uint8_t, N>& a)  // NOLINT
      : kind_(Kind::kByteArray), text_(AsText(a)) {}
  template <size_t N>
  Value(std::array<uint8_t, N>&& a)  // NOLINT: a temporary is copied, not borrowed
      : kind_(Kind::kByteArray), text_(std::string(AsText(a))) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : kind_(Kind::kDuration) {  // NOLINT
    num_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  template <class D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t) : kind_(Kind::kTime) {  // NOLINT
    num_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  Value(const utils::errors::Error& e)  // NOLINT
      : kind_(Kind::kString), text_(e ? std::string(e.message()) : std::string("<nil>")) {}
  // Values under secret names ({"password": ...}) are redacted here.
  Value(StringMap m);  // NOLINT
  template <class T>
  requires IsSecret<std::remove_cvref_t<T>>::value Value(const T&)
      : kind_(Kind::kRedacted) {}  // NOLINT
  template <class T>
  requires(HasTextForm<T> && !IsSecret<std::remove_cvref_t<T>>::value) Value(const T& v)
      : kind_(Kind::kString), text_(std::string(v.String())) {}  // NOLINT

  // A value that must never be written: a token, a password.
  static Value Secret() { return Value(Kind::kRedacted); }

  Kind kind() const { return kind_; }
  bool AsBool() const { return num_.b; }
  int64_t AsInt() const { return num_.i; }
  uint64_t AsUint() const { return num_.u; }
  double AsFloat() const { return num_.f; }
  std::chrono::nanoseconds AsDuration() const { return std::chrono::nanoseconds(num_.i); }
  std::chrono::sys_time<std::chrono::nanoseconds> AsTime() const {
    return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(num_.i));
  }
  // Text of a string, the bytes of a byte sequence or array.
  std::string_view text() const { return text_.view(); }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(text_.view().data()), text_.view().size()};
  }
  const StringMap& map() const;

  void Own() { text_.Own(); }
  Value Borrow() const;

 private:
  explicit Value(Kind k) : kind_(k) {}
  static std::string_view AsText(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

  Kind kind_ = Kind::kNull;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } num_{};
  Str text_;
  std::shared_ptr<const StringMap> map_;
};

// One named value. A name that says it holds a secret ("token", "password", ...) gets its value
// redacted here, so no output ever sees it; the members are read-only so nothing gets past that.
class Field {
 public:
  Field() = default;
  Field(Str n, Value v);

  const Str& name() const { return name_; }
  const Value& value() const { return value_; }

  void Own() {
    name_.Own();
    value_.Own();
  }
  Field Borrow() const;

 private:
  Str name_;
  Value value_;
};

// A set of fields; when a name comes twice, the later value wins.
using Fields = std::vector<Field>;

// True for field names that hold secrets. Case and the separators "-", "_", "." and " " do not
// count (so "accessKey", "access_key" and "Access-Key" are one name): names ending in "token",
// "password", "passwd", "pwd", "secret", "jwt", "credential(s)", "authorization", or in the key
// names "AppKey", "AppSKey", "NwkSKey", "AccessKey", "APIKey", "PrivateKey", "SecretKey"; and the
// name "key" itself (the call metadata's access key). Other names ending in "key" ("store_key")
// are not secret.
bool IsSecretName(std::string_view name);

inline constexpr std::string_view kRedacted = "<redacted>";

// Appends text with the user information of every URL in it removed
// ("https://user:pw@host/x" → "https://host/x"), also of addresses without a scheme that carry a
// password ("user:pw@host:1883" → "host:1883"; "user@host" stays).
void AppendWithoutUserInfo(std::string& out, std::string_view text);

// Appends the plain text form of a value (numbers in decimal, durations as "1.5ms", times in RFC
// 3339, bytes in upper-case hexadecimal, maps as "map[a:1 b:2]").
void AppendText(std::string& out, const Value& v);

}  // namespace crv::log
