/*
 * Derives C++ and linker names from the names and paths of a schema. The functions depend on
 * nothing but their arguments and two constant tables, so the same schema gives the same names on
 * every run. NamespaceOfPath takes a path folder by folder and asks WordOf for each replacement,
 * while CamelCase converts a declared name in one pass. IsReservedWord is a separate test that
 * callers apply to the finished name.
 */
#include "names.h"

#include <algorithm>
#include <array>

namespace crv::gen {

namespace {
// Plain ranges instead of the <cctype> functions, so the locale has no influence on generated
// names.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Folders named like a platform library and the word they take; a row with a parent applies
// only below that folder and comes first.
struct Renamed {
  std::string_view parent;  // empty: any
  std::string_view folder;
  std::string_view word;
};
constexpr Renamed kRenamed[] = {
    {"log", "grpc", "grpclog"},
    {"", "grpc", "rpc"},
};

// The first matching row wins, so the row for grpc below log must stay ahead of the general one.
// The result may point into the argument's own characters, so it is valid no longer than they are.
std::string_view WordOf(std::string_view parent, std::string_view folder) {
  for (const Renamed& r : kRenamed) {
    if (r.folder == folder && (r.parent.empty() || r.parent == parent)) return r.word;
  }
  return folder;
}

}  // namespace

std::string CamelCase(std::string_view s) {
  std::string t;
  std::size_t i = 0;
  // An underscore has no capital form, so X stands in for it and the name still starts with a
  // capital: "_private" becomes "XPrivate".
  if (!s.empty() && s[0] == '_') {
    t += 'X';
    ++i;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Only the underscore directly before a lower-case letter goes. In "a__b" the first one is
    // followed by another underscore and stays, the second is dropped, giving "A_B".
    if (c == '_' && i + 1 < s.size() && IsLower(s[i + 1])) continue;
    // Skips the copying of lower-case letters below, so a letter after a digit starts a new word:
    // "rx1dr" becomes "Rx1Dr".
    if (IsDigit(c)) {
      t += c;
      continue;
    }
    // Capitals and kept underscores pass unchanged; the loop below then copies the rest of the
    // word.
    if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
    t += c;
    while (i + 1 < s.size() && IsLower(s[i + 1])) t += s[++i];
  }
  return t;
}

std::string NamespaceOfPath(std::string_view path) {
  std::string ns = "crv";
  auto slash = path.rfind('/');
  // A file outside any folder belongs to crv itself.
  if (slash == std::string_view::npos) return ns;
  std::string_view dir = path.substr(0, slash);
  std::string_view parent;
  while (!dir.empty()) {
    auto end = dir.find('/');
    std::string_view folder = dir.substr(0, end);
    // The lookup uses the folder as spelled in the path, before characters are replaced. For
    // "log/grpc/x.proto" the first round adds "log", the second finds grpc below log and adds
    // "grpclog".
    std::string part(WordOf(parent, folder));
    std::replace(part.begin(), part.end(), '-', '_');
    std::replace(part.begin(), part.end(), '.', '_');
    ns += "::" + part;
    // Keeps the folder's own name, not its replacement, since the table's parent column holds
    // folder names.
    parent = folder;
    // The last folder has no slash after it, and removing npos characters would be undefined, so
    // the whole rest is removed instead.
    dir.remove_prefix(end == std::string_view::npos ? dir.size() : end + 1);
  }
  return ns;
}

std::string LinkSymbolOf(std::string_view path) {
  std::string s = "crv_schema_";
  // The conditional covers the whole chain of tests: "api/api.proto" gives
  // "crv_schema_api_api_proto".
  for (char c : path) s += IsLower(c) || IsDigit(c) || (c >= 'A' && c <= 'Z') ? c : '_';
  return s;
}

// The comparison is exact, case included. CamelCase never starts a name with a lower-case letter,
// so the lower-case words matter for names given by (crv.customname). Macro names are listed
// because the preprocessor would replace them even as member names.
bool IsReservedWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"alignas",       "alignof",     "and",
                                                "and_eq",        "asm",         "auto",
                                                "bitand",        "bitor",       "bool",
                                                "break",         "case",        "catch",
                                                "char",          "char8_t",     "char16_t",
                                                "char32_t",      "class",       "compl",
                                                "concept",       "const",       "consteval",
                                                "constexpr",     "constinit",   "const_cast",
                                                "continue",      "co_await",    "co_return",
                                                "co_yield",      "decltype",    "default",
                                                "delete",        "do",          "double",
                                                "dynamic_cast",  "else",        "enum",
                                                "explicit",      "export",      "extern",
                                                "false",         "float",       "for",
                                                "friend",        "goto",        "if",
                                                "inline",        "int",         "long",
                                                "mutable",       "namespace",   "new",
                                                "noexcept",      "not",         "not_eq",
                                                "nullptr",       "operator",    "or",
                                                "or_eq",         "private",     "protected",
                                                "public",        "register",    "reinterpret_cast",
                                                "requires",      "return",      "short",
                                                "signed",        "sizeof",      "static",
                                                "static_assert", "static_cast", "struct",
                                                "switch",        "template",    "this",
                                                "thread_local",  "throw",       "true",
                                                "try",           "typedef",     "typeid",
                                                "typename",      "union",       "unsigned",
                                                "using",         "virtual",     "void",
                                                "volatile",      "wchar_t",     "while",
                                                "xor",           "xor_eq",      "NULL",
                                                "EOF",           "TRUE",        "FALSE",
                                                "DOMAIN",        "OVERFLOW",    "UNDERFLOW",
                                                "linux",         "unix",        "INFINITY",
                                                "NAN",           "errno",       "stdin",
                                                "stdout",        "stderr",      "BIG_ENDIAN",
                                                "LITTLE_ENDIAN", "assert"};
  for (auto w : kWords) {
    if (w == s) return true;
  }
  return false;
}

}  // namespace crv::gen
