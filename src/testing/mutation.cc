/*
 * Makes damaged variants of an input, hands them one by one to a callback and counts them. A fixed
 * sweep over prefixes and single bytes comes first; a generator seeded by the caller then drives
 * the tails and the edits. Those share one stream of draws, so adding or dropping a draw changes
 * the mutants that follow it. The byte overload only casts its spans and runs the text one.
 */
#include "testing/mutation.h"

#include <algorithm>
#include <random>

namespace crv::test {

std::size_t ForEachMutation(std::string_view input, std::uint64_t seed,
                            const std::function<void(std::string_view)>& f,
                            const MutationOptions& o) {
  std::size_t fed = 0;
  auto feed = [&](std::string_view m) {
    f(m);
    ++fed;
  };
  const std::string in(input);
  const std::size_t n = in.size();
  for (std::size_t len = 0; len < n; ++len) feed(std::string_view(in).substr(0, len));

  const std::size_t positions = std::min(n, o.positions);
  for (std::size_t i = 0; i < positions; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string m = in;
      m[i] = static_cast<char>(m[i] ^ (1 << bit));
      feed(m);
    }
  }
  // Goes one past the last position so that an edge byte is also put at the end: with 3 bytes, i
  // == 3 skips the overwrite and appends. In an input longer than positions, i == positions is
  // still inside, so that byte is overwritten too.
  for (std::size_t i = 0; i <= positions; ++i) {
    for (std::uint8_t b : o.edge_bytes) {
      if (i < n) {
        std::string m = in;
        m[i] = static_cast<char>(b);
        feed(m);
      }
      std::string m = in;
      m.insert(m.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char>(b));
      feed(m);
    }
  }

  // rng() % k rather than the distributions: their results differ between standard libraries.
  std::mt19937_64 rng(seed);
  auto below = [&rng](std::size_t k) { return k == 0 ? 0 : static_cast<std::size_t>(rng() % k); };
  auto random_bytes = [&](std::size_t count) {
    std::string s;
    for (std::size_t k = 0; k < count; ++k) s.push_back(static_cast<char>(rng()));
    return s;
  };
  for (int t = 0; t < o.tails; ++t) {
    // With n == 3 the kept lengths run 0, 1, 2, 3, 0 and so on. The + 1 also keeps the divisor
    // from being zero for an empty input.
    std::string m = in.substr(0, static_cast<std::size_t>(t) % (n + 1));
    m += random_bytes(1 + below(40));
    feed(m);
  }
  for (int r = 0; r < o.rounds; ++r) {
    std::string m = in;
    // Drawn in every round, even for the edits that do not use it, so moving it into the cases
    // would change the mutants of a seed.
    const std::size_t at = below(m.size() + 1);  // where a run goes in
    switch (rng() % 6) {
      case 0:  // bytes overwritten
        for (std::size_t k = 1 + below(3); k > 0 && !m.empty(); --k) {
          m[below(m.size())] = static_cast<char>(rng());
        }
        break;
      case 1:  // a run inserted
        m.insert(at, o.runs.empty() ? random_bytes(1 + below(8)) : o.runs[below(o.runs.size())]);
        break;
      case 2:  // a run dropped
        if (!m.empty()) m.erase(below(m.size()), 1 + below(4));
        break;
      case 3:  // a run duplicated
        if (!m.empty()) m.insert(at, m.substr(below(m.size()), 1 + below(8)));
        break;
      case 4:  // an input spliced in
        if (!o.splices.empty()) {
          m.insert(at, o.splices[below(o.splices.size())]);
        } else if (!in.empty()) {
          // from is below n, so at least one byte is left to copy: n == 10 and from == 7 give a
          // slice of 1 to 3 bytes.
          const std::size_t from = below(n);
          m.insert(at, in.substr(from, 1 + below(n - from)));
        }
        break;
      default:  // bits flipped
        for (std::size_t k = 1 + below(3); k > 0 && !m.empty(); --k) {
          m[below(m.size())] ^= static_cast<char>(1 << below(8));
        }
        break;
    }
    feed(m);
  }
  return fed;
}

std::size_t ForEachMutation(std::span<const std::uint8_t> input, std::uint64_t seed,
                            const std::function<void(std::span<const std::uint8_t>)>& f,
                            const MutationOptions& o) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  return ForEachMutation(
      text, seed,
      [&f](std::string_view m) {
        f(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
      },
      o);
}

}  // namespace crv::test
