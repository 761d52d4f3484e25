/*
 * Encodes each argument while the command is being built, and puts the argument count in front
 * only when the command is copied out, because the count is not final before then.
 */
#include "core/storage/redis/command.h"

#include <charconv>

namespace crv::core::storage::redis {

namespace {

void AppendCount(std::string& out, char kind, std::size_t n) {
  char buf[24];
  buf[0] = kind;
  auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, n);
  (void)ec;  // 22 digits always fit
  out.append(buf, static_cast<std::size_t>(end - buf));
  out += "\r\n";
}

}  // namespace

Command& Command::Arg(std::string_view a) {
  // The length counts bytes, so a CR or LF inside an argument cannot end it early: GET becomes $3,
  // CR LF, GET, CR LF.
  AppendCount(args_, '$', a.size());
  args_.append(a);
  args_ += "\r\n";
  ++argc_;
  return *this;
}

Command& Command::Int(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return Arg(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void Command::AppendTo(std::string& out) const {
  AppendCount(out, '*', argc_);
  out.append(args_);
}

}  // namespace crv::core::storage::redis
