// Mutates valid encodings (truncations, bit flips, edge bytes, random edits) into every decoder
// of the test schemas: decoding must fail cleanly or give a message that encodes stably.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "gentest/all.crv.h"
#include "gentest/keyed/keyed.crv.h"
#include "testing/mutation.h"

namespace crv::gentest {
namespace {

namespace runtime = ::crv::api::runtime;

// Decodes one input; when it decodes, the message must re-encode to bytes that decode to the same
// encoding, and its text and JSON forms must be producible.
template <typename M>
void Probe(std::string_view in) {
  M m;
  if (!m.Unmarshal(in).ok()) return;
  std::string once = m.Marshal();
  ASSERT_EQ(once.size(), m.Size());
  M again;
  ASSERT_TRUE(again.Unmarshal(once).ok());
  ASSERT_EQ(again.Marshal(), once);
  (void)m.String();
  M from_json;
  ASSERT_TRUE(from_json.UnmarshalJSON(m.MarshalJSON()).ok()) << m.MarshalJSON();
}

// The input itself, then its mutants: every cut, every bit flip and edge byte over all of it, and
// the engine's random tails and edits.
template <typename M>
void Mutate(const std::string& valid, std::uint64_t seed) {
  Probe<M>(valid);
  test::ForEachMutation(valid, seed, Probe<M>,
                        {.positions = std::numeric_limits<std::size_t>::max()});
}

std::vector<std::string> Samples() {
  std::vector<std::string> out;
  Scalars s;
  s.F = -1.5f, s.D = 2.25, s.I32 = -1, s.I64 = -7, s.U32 = 300, s.U64 = 1ull << 40, s.S32 = -3;
  s.S64 = 9, s.Fx32 = 1, s.Fx64 = 2, s.Sfx32 = -4, s.Sfx64 = -5, s.B = true, s.S = "text";
  s.By = {1, 2, 3}, s.Color = Color::BLUE, s.Load_1 = 4, s.Uses32BitFCnt = 5, s.Far = 6;
  out.push_back(s.Marshal());
  Lists l;
  l.U32 = {1, 300, 70000}, l.I32 = {-1, 2}, l.F = {1, 2}, l.D = {3}, l.B = {true};
  l.Colors = {Color::GREEN}, l.S = {"", "a"}, l.By = {{}, {9}}, l.Msgs.push_back(s);
  l.Values.resize(2), l.S64 = {-9}, l.Fx32 = {7}, l.Unpacked = {1, 2};
  l.Nonces.emplace_back().bytes = {1, 2};
  out.push_back(l.Marshal());
  Maps mp;
  mp.Attributes = {{"a", "b"}, {"", ""}}, mp.ById[5] = s, mp.Colors["c"] = Color::GREEN;
  out.push_back(mp.Marshal());
  Frame f;
  f.Header.Kind = Color::GREEN, f.MIC = {1, 2, 3, 4};
  f.Payload = Frame_Lists{runtime::Ptr<Lists>(l)};
  f.Holder.Inner.emplace().Child.emplace().Mode = Holder_Inner_Mode::ON;
  f.Holder.Remotes.push_back({"r", 1});
  out.push_back(f.Marshal());
  Ids ids;
  ids.EUI.bytes[0] = 1, ids.Addr.emplace().bytes[3] = 2, ids.AppKey.emplace().bytes[0] = 3;
  ids.Euis.resize(2);
  out.push_back(ids.Marshal());
  keyed::Choice c;
  c.Payload.emplace() = {5}, c.Kind = keyed::Choice_Text{"t"}, c.Frame.emplace() = f;
  out.push_back(c.Marshal());
  // An unknown group with nested fields.
  out.push_back(std::string("\x9B\x06\x08\x01\x12\x00\x9B\x06\x9C\x06\x9C\x06\x28\x01", 14));
  return out;
}

TEST(GenFuzzTest, MutatedInputsNeverBreakDecoders) {
  std::uint64_t seed = 1;
  for (const std::string& valid : Samples()) {
    Mutate<Scalars>(valid, seed++);
    Mutate<Lists>(valid, seed++);
    Mutate<Maps>(valid, seed++);
    Mutate<Frame>(valid, seed++);
    Mutate<Holder>(valid, seed++);
    Mutate<Holder_Inner>(valid, seed++);
    Mutate<Ids>(valid, seed++);
    Mutate<Order>(valid, seed++);
    Mutate<Nothing>(valid, seed++);
    Mutate<keyed::Choice>(valid, seed++);
  }
}

}  // namespace
}  // namespace crv::gentest
