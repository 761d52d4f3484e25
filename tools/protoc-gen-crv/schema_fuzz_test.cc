// Fuzz-style test of every registered schema message of the project: valid encodings are grown by
// mutation from the empty message, then every encoding is mutated (truncations, bit flips) into its
// decoder. Decoding must fail cleanly or give a message whose encoding is stable and whose text and
// JSON forms are producible. The types that their package's own Fuzz test fuzzes from the
// package's examples, with more mutations, are only grown here: their encodings feed the others.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/runtime/registry.h"
#include "api/runtime/wire.h"
#include "testing/mutation.h"
#include "testing/schema/schema.h"

namespace crv::api::runtime {
namespace {

struct Holder {
  const MessageType* type;
  void* m;
  explicit Holder(const MessageType* t) : type(t), m(t->create()) {}
  ~Holder() { type->destroy(m); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
};

// Returns the stable re-encoding of a successful decode, or nothing.
std::optional<std::string> Probe(const MessageType* t, std::string_view in) {
  Holder h(t);
  if (!t->unmarshal(h.m, AsBytes(in)).ok()) return std::nullopt;
  std::string once = t->marshal(h.m);
  Holder again(t);
  EXPECT_TRUE(t->unmarshal(again.m, AsBytes(once)).ok()) << t->full_name;
  EXPECT_EQ(t->marshal(again.m), once) << t->full_name;
  (void)t->text(h.m);
  Holder from_json(t);
  std::string json = t->marshal_json(h.m);
  EXPECT_TRUE(t->unmarshal_json(from_json.m, json).ok()) << t->full_name << " " << json;
  return once;
}

std::string Varint(std::uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
  return s;
}

// A random field: a small field number, any wire type, and a payload that is often another valid
// encoding (so nested messages are reached).
std::string RandomField(std::mt19937& rng, const std::vector<std::string>& pool) {
  // Mostly the small numbers that schemas use, mostly length-delimited payloads.
  std::uniform_int_distribution<int> small(1, 8), field(1, 60), wt(0, 7), byte(0, 255), len(0, 12);
  int f = rng() % 4 != 0 ? small(rng) : field(rng);
  int w = wt(rng);
  if (w == 3 || w == 4 || w >= 6) w = 2;
  std::string s = Varint(static_cast<std::uint64_t>(f) << 3 | static_cast<unsigned>(w));
  switch (w) {
    case 0:
      s += Varint(std::uniform_int_distribution<std::uint64_t>()(rng) >> (rng() % 64));
      break;
    case 1:
      for (int i = 0; i < 8; ++i) s += static_cast<char>(byte(rng));
      break;
    case 5:
      for (int i = 0; i < 4; ++i) s += static_cast<char>(byte(rng));
      break;
    default: {
      std::string payload;
      if (!pool.empty() && rng() % 2 == 0) {
        payload = pool[rng() % pool.size()];
      } else {
        int n = len(rng);
        for (int i = 0; i < n; ++i) payload += static_cast<char>(byte(rng));
      }
      s += Varint(payload.size()) + payload;
    }
  }
  return s;
}

TEST(GenSchemaFuzzTest, EveryRegisteredMessage) {
  const auto& types = Registry::Global().Messages();
  ASSERT_FALSE(types.empty());
  std::mt19937 rng(7);
  std::vector<std::string> pool;  // valid encodings of any type
  std::size_t probed = 0;
  // Valid encodings are grown in two passes, so that the second sees every type's encodings as
  // payloads of nested fields.
  std::map<std::string, std::set<std::string>> corpora;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [name, type] : types) {
      auto& corpus = corpora[name];
      corpus.insert("");
      for (int round = 0; round < 800; ++round) {
        auto it = corpus.begin();
        std::advance(it, static_cast<long>(rng() % corpus.size()));
        std::string s = *it + RandomField(rng, pool);
        if (auto enc = Probe(&type, s); enc && corpus.size() < 48 && enc->size() < 4096) {
          if (corpus.insert(*enc).second) pool.push_back(*enc);
        }
      }
    }
  }
  // Every cut, and every bit flipped in the first bytes, where the keys and lengths are.
  const test::MutationOptions cuts_and_flips{
      .positions = 64, .edge_bytes = {}, .tails = 0, .rounds = 0};
  for (const auto& [name, corpus] : corpora) {
    if (test::schema::FuzzedByPackage(name)) continue;
    const MessageType* type = Registry::Global().FindMessage(name);
    for (const std::string& valid : corpus) {
      test::ForEachMutation(
          valid, 0, [type](std::string_view m) { Probe(type, m); }, cuts_and_flips);
      ++probed;
    }
  }
  EXPECT_GT(probed, types.size());
}

}  // namespace
}  // namespace crv::api::runtime
