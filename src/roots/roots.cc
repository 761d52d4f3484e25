#include "roots/roots.h"

#include <cstdio>

// The bundle's bytes go into the object file as they are: a C array of 200 KB would cost the
// compiler far more, and a string literal would need the text escaped.
asm(".pushsection .rodata.crv_roots, \"a\"\n"
    ".global crv_roots_embedded_begin\n"
    "crv_roots_embedded_begin:\n"
    ".incbin \"" CRV_ROOTS_EMBEDDED
    "\"\n"
    ".global crv_roots_embedded_end\n"
    "crv_roots_embedded_end:\n"
    ".popsection\n");

extern "C" const char crv_roots_embedded_begin[];
extern "C" const char crv_roots_embedded_end[];

namespace crv::roots {

std::string_view SystemBundlePath() { return CRV_ROOTS_SYSTEM_BUNDLE; }

std::string_view EmbeddedPEM() {
  return std::string_view(
      crv_roots_embedded_begin,
      static_cast<std::size_t>(crv_roots_embedded_end - crv_roots_embedded_begin));
}

std::string PEM(std::string_view path) {
  // stdio rather than a stream: a stream throws when the path is a folder.
  std::string text;
  if (std::FILE* f = std::fopen(std::string(path).c_str(), "rb")) {
    char buf[16384];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (!failed && text.find("-----BEGIN CERTIFICATE-----") != std::string::npos) return text;
  }
  return std::string(EmbeddedPEM());
}

}  // namespace crv::roots
