#pragma once

// The one mutation engine of the fuzz tests: from a valid input it makes the inputs that break
// decoders (cut short, bits flipped, edge bytes, random tails and edits), the same ones on every
// run for a given seed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crv::test {

struct MutationOptions {
  // The bytes, from the start, that the bit flips and edge bytes go through one by one.
  std::size_t positions = 256;
  // Written over each of those bytes and inserted before it (and at the end): the edges of
  // varints, lengths and flags.
  std::vector<std::uint8_t> edge_bytes = {0x00, 0x7F, 0x80, 0xFF};
  // Prefixes of growing length with a random tail of 1 to 40 bytes.
  int tails = 24;
  // Random edits of one kind each: bytes overwritten, a run inserted, a run dropped, a run
  // duplicated, an input spliced in, bits flipped.
  int rounds = 200;
  // The runs that edits insert, such as lengths and keys that are hostile to the format under
  // test; random bytes when empty.
  std::vector<std::string> runs = {};
  // Other valid inputs that edits splice in; slices of the input itself when empty.
  std::vector<std::string> splices = {};
};

// Calls f with every mutant of input, in this order: each strict prefix, each single bit flipped
// and each edge byte written and inserted within the first `positions` bytes, then what the
// generator seeded with seed gives: the tails and the rounds of edits. The same input, seed and
// options give the same mutants in the same order. The mutant is valid during the call only.
// Returns how many mutants f saw.
std::size_t ForEachMutation(std::string_view input, std::uint64_t seed,
                            const std::function<void(std::string_view)>& f,
                            const MutationOptions& options = {});
std::size_t ForEachMutation(std::span<const std::uint8_t> input, std::uint64_t seed,
                            const std::function<void(std::span<const std::uint8_t>)>& f,
                            const MutationOptions& options = {});

}  // namespace crv::test
