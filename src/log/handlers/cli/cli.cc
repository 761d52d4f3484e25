/*
 * Turns a log entry into one console line and writes it to a stdio stream. Message and field text
 * is cleaned and escaped first, then laid out in columns, with colour codes added around the level
 * word and field names if wanted. Formatting needs no shared state; the mutex covers only the
 * write and the flush. Whether to colour is settled when the handler is built.
 */
#include "log/handlers/cli/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "utils/encoding/hex.h"
#include "utils/encoding/terminal_text.h"

namespace crv::log::handlers::cli {

namespace {

using utils::encoding::AppendTerminalText;

// Bytes in upper-case hex, the way identifiers and keys print.
void AppendHex(std::string& out, std::span<const std::uint8_t> b) {
  utils::encoding::AppendHex(out, b, utils::encoding::HexCase::kUpper);
}

// Text from anywhere (a peer's, too) goes out without user information and with its control
// characters escaped, so that it can neither fake a line nor drive the terminal.
void AppendSafe(std::string& out, std::string_view s, std::string& scratch) {
  // Without an '@' the text skips the removal of user information and the extra copy through
  // scratch.
  if (s.find('@') == std::string_view::npos) return AppendTerminalText(out, s);
  scratch.clear();
  AppendWithoutUserInfo(scratch, s);
  AppendTerminalText(out, scratch);
}

// Strings, maps and byte kinds get a console form of their own here; the remaining kinds fall
// through to the shared text form at the end.
void AppendFieldValue(std::string& out, const Value& v, std::string& scratch) {
  if (v.kind() == Value::Kind::kString) return AppendSafe(out, v.text(), scratch);
  if (v.kind() == Value::Kind::kStringMap) {
    out += "map[";
    bool first = true;
    for (auto& [k, val] : v.map()) {
      if (!first) out += ' ';
      first = false;
      AppendTerminalText(out, k);
      out += ':';
      AppendSafe(out, val, scratch);
    }
    out += ']';
    return;
  }
  if (v.kind() == Value::Kind::kBytes) return AppendHex(out, v.bytes());
  if (v.kind() == Value::Kind::kByteArray) {
    auto b = v.bytes();
    // A 21-byte array prints as four hex groups of 1, 8, 8 and 4 bytes. The first byte has no
    // leading zero: 5 gives "5-", while the other groups keep two digits per byte. Arrays of other
    // sizes print as decimal numbers, such as [1 2].
    if (b.size() == 21) {
      fmt::format_to(std::back_inserter(out), "{:X}-", b[0]);
      AppendHex(out, b.subspan(1, 8));
      out += '-';
      AppendHex(out, b.subspan(9, 8));
      out += '-';
      AppendHex(out, b.subspan(17, 4));
      return;
    }
    out += '[';
    for (size_t i = 0; i < b.size(); ++i) {
      if (i > 0) out += ' ';
      fmt::format_to(std::back_inserter(out), "{}", b[i]);
    }
    out += ']';
    return;
  }
  AppendText(out, v);
}

}  // namespace

bool ColorFromEnvironment(const char* colorterm, const char* term) {
  if (colorterm && *colorterm) return true;
  if (!term) return false;
  return std::strstr(term, "color") || std::strstr(term, "xterm");
}

std::shared_ptr<Handler> Handler::New(std::FILE* writer) {
  // The null check comes first because fileno needs a real stream.
  bool tty = writer && isatty(fileno(writer));
  bool env = ColorFromEnvironment(std::getenv("COLORTERM"), std::getenv("TERM"));
  return std::make_shared<Handler>(writer, tty && env);
}

void Handler::Format(std::string& out, const Entry& e, bool color) {
  auto i = static_cast<size_t>(e.level);
  // The level is checked against the table size, so a value outside the enum prints "?" with
  // colour 0 instead of reading past the arrays.
  std::string_view word = i < kStrings.size() ? kStrings[i] : "?";
  int colour = i < kColors.size() ? kColors[i] : 0;
  std::string message, scratch;
  // The message is escaped into its own string before padding, so the 40 columns count what is
  // really printed. A longer message is not cut; it just gets no padding.
  AppendSafe(message, e.message, scratch);
  auto it = std::back_inserter(out);
  if (color) {
    // The width of 6 applies to the word inside the colour codes, so the codes do not upset the
    // alignment.
    fmt::format_to(it, "\x1b[{}m{:>6}\x1b[0m {:<40}", colour, word, message);
  } else {
    fmt::format_to(it, "{:>6} {:<40}", word, message);
  }
  for (const Field& f : e.fields) {  // already ordered by name
    if (color) {
      // The inserter refers to the string itself, not to a position in it, so it can be mixed with
      // direct appends to out.
      fmt::format_to(it, " \x1b[{}m", colour);
      AppendTerminalText(out, f.name().view());
      out += "\x1b[0m=";
    } else {
      out += ' ';
      AppendTerminalText(out, f.name().view());
      out += '=';
    }
    AppendFieldValue(out, f.value(), scratch);
  }
  out += '\n';
}

Status Handler::HandleLog(const Entry& e) {
  std::string line;
  // Formatting happens before the lock is taken, so threads wait for each other only during the
  // write. One fwrite under the lock keeps lines from mixing.
  Format(line, e, use_color_);
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), writer_);
  std::fflush(writer_);
  return Status();
}

void Handler::Flush(Deadline) {
  std::lock_guard lock(mu_);
  std::fflush(writer_);
}

}  // namespace crv::log::handlers::cli
