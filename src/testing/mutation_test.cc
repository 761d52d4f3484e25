/*
 * Checks the mutation engine by gathering its mutants into a list and searching that list. The
 * fixed passes are checked mutant by mutant, the random ones by the traces they leave, such as an
 * inserted marker or a greater length.
 */
#include "testing/mutation.h"

#include <gtest/gtest.h>

#include <set>

namespace crv::test {
namespace {

// Copies each mutant, since the view dies with the callback, and checks the returned count against
// the number of calls.
std::vector<std::string> All(std::string_view input, std::uint64_t seed,
                             const MutationOptions& o = {}) {
  std::vector<std::string> out;
  const std::size_t n = ForEachMutation(
      input, seed, [&](std::string_view m) { out.emplace_back(m); }, o);
  EXPECT_EQ(n, out.size());
  return out;
}

bool Has(const std::vector<std::string>& all, const std::string& m) {
  return std::find(all.begin(), all.end(), m) != all.end();
}

TEST(ForEachMutation, CoversEveryCutFlipAndEdgeByte) {
  const std::string in("\x08\x96\x01\x12\x02hi", 7);
  const auto all = All(in, 1);
  for (std::size_t len = 0; len < in.size(); ++len) EXPECT_TRUE(Has(all, in.substr(0, len))) << len;
  for (std::size_t i = 0; i < in.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string m = in;
      m[i] = static_cast<char>(m[i] ^ (1 << bit));
      EXPECT_TRUE(Has(all, m)) << i << " " << bit;
    }
    std::string over = in, before = in;
    // 0x80 and 0xFF are among the default edge_bytes; other values would not be sure to turn up.
    over[i] = '\x80';
    before.insert(i, 1, '\xFF');
    EXPECT_TRUE(Has(all, over)) << i;
    EXPECT_TRUE(Has(all, before)) << i;
  }
  // Comes from the edge byte pass at i == 7, one past the last byte, where there is only an
  // insert.
  EXPECT_TRUE(Has(all, in + '\x00'));
  // Random tails reach past the end.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [&](const std::string& m) { return m.size() > in.size() + 8; }));
}

TEST(ForEachMutation, SameSeedSameMutants) {
  const std::string in = "valid input";
  EXPECT_EQ(All(in, 7), All(in, 7));
  EXPECT_NE(All(in, 7), All(in, 8));
  // The byte view sees the same mutants as the text view.
  const std::vector<std::uint8_t> bytes(in.begin(), in.end());
  std::vector<std::string> from_bytes;
  ForEachMutation(std::span<const std::uint8_t>(bytes), 7, [&](std::span<const std::uint8_t> m) {
    from_bytes.emplace_back(m.begin(), m.end());
  });
  EXPECT_EQ(from_bytes, All(in, 7));
}

TEST(ForEachMutation, OptionsBoundThePassesAndFeedTheEdits) {
  const std::string in(100, 'a');
  MutationOptions o{.positions = 10,
                    .edge_bytes = {},
                    .tails = 0,
                    .rounds = 300,
                    .runs = {"<RUN>"},
                    .splices = {"{SPLICE}"}};
  // 100 bytes give 100 prefixes, and 10 positions of 8 bits give 80 flips. Empty edge_bytes and
  // zero tails add nothing, which leaves the 300 rounds.
  const auto all = All(in, 3, o);
  std::string late = in;
  late[50] ^= 1;
  EXPECT_FALSE(Has(all, late));  // bit flips stop after ten bytes
  auto contains = [&](std::string_view part) {
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& m) { return m.find(part) != std::string::npos; });
  };
  // 300 rounds over six kinds of edit come to about 50 of each, so 10 is a loose bound. A round
  // makes one edit, so the marker stays whole.
  EXPECT_GT(contains("<RUN>"), 10);
  EXPECT_GT(contains("{SPLICE}"), 10);
  // Cuts, flips and the rounds; nothing else.
  EXPECT_EQ(all.size(), 100u + 80u + 300u);

  // An empty input still gives inputs to decode.
  const auto from_empty = All("", 1);
  // With no bytes to cut or flip, the mutants come from the four inserted edge bytes, the random
  // tails and the rounds that insert a run; the other edits leave an empty input as it is.
  EXPECT_TRUE(Has(from_empty, std::string(1, '\0')));
  EXPECT_GT(std::set<std::string>(from_empty.begin(), from_empty.end()).size(), 20u);
}

}  // namespace
}  // namespace crv::test
