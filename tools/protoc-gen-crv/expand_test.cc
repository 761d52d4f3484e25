/*
 * Checks Expand on one good template and on two faulty ones, comparing the filled text or the
 * exact error text.
 */
#include "expand.h"

#include <gtest/gtest.h>

namespace crv::gen {
namespace {

TEST(GenExpandTest, FillsPlaceholders) {
  // The text already in out must survive, since Expand appends to it.
  std::string out = "// ";
  std::string error;
  ASSERT_TRUE(Expand("struct $n$ { $t$ $n$_; };", {{"n", "A"}, {"t", "int"}}, out, error));
  EXPECT_EQ(out, "// struct A { int A_; };");
}

// A template fault fails the generation instead of reaching the generated code.
TEST(GenExpandTest, RefusesPlaceholdersWithoutValue) {
  struct Case {
    const char* tmpl;
    const char* error;
  } cases[] = {
      {"int $x$;", "template placeholder $x$ has no value"},
      {"int $n$ = $;", "template has an unclosed placeholder: $;"},
  };
  for (const auto& c : cases) {
    // Both strings are fresh for each row, so no error text carries over.
    std::string out, error;
    EXPECT_FALSE(Expand(c.tmpl, {{"n", "a"}}, out, error)) << c.tmpl;
    EXPECT_EQ(error, c.error) << c.tmpl;
  }
}

}  // namespace
}  // namespace crv::gen
