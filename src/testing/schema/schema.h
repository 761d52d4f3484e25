#pragma once

// Test support of the schema packages: the contract every generated message keeps, the reading of
// its descriptor, and the one fuzz run of a message's decoder over a package's examples. It reads
// descriptors with libprotobuf, which the code under test never uses.

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime/registry.h"
#include "api/runtime/wire.h"
#include "testing/hex.h"
#include "testing/mutation.h"

namespace crv::test::schema {

// The text of a decode error, or "" on success.
template <typename T>
std::string DecodeError(std::string_view bytes) {
  T m;
  auto st = m.Unmarshal(bytes);
  return st.ok() ? std::string() : st.error().message();
}

// The schema file that a compressed descriptor holds.
google::protobuf::FileDescriptorProto ParseDescriptor(std::span<const std::uint8_t> gz);

// The full name of the message at an index path of a file; "" when there is none.
std::string MessageAt(const google::protobuf::FileDescriptorProto& file,
                      const std::vector<int>& path);

// Checks every generated operation of T on one filled message `m` whose encoding holds no NaN.
template <typename T>
void CheckOperations(const T& m, std::string_view code_name, std::vector<int> index_path) {
  using api::runtime::AsBytes;
  SCOPED_TRACE(std::string(code_name));
  const std::string wire = m.Marshal();
  EXPECT_EQ(m.Size(), wire.size());

  // MarshalTo writes at the start of a larger buffer, MarshalToSizedBuffer at its end.
  std::vector<std::uint8_t> buf(wire.size() + 3, 0xEE);
  EXPECT_EQ(m.MarshalTo(buf), wire.size());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + wire.size()), wire);
  EXPECT_EQ(buf[wire.size()], 0xEE);
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(m.MarshalToSizedBuffer(buf), wire.size());
  EXPECT_EQ(std::string(buf.end() - wire.size(), buf.end()), wire);
  EXPECT_EQ(buf[2], 0xEE);

  T back;
  ASSERT_TRUE(back.Unmarshal(AsBytes(wire)).ok());
  EXPECT_TRUE(back.Equal(m));
  EXPECT_TRUE(back.Equal(&m));
  EXPECT_TRUE(back == m);
  EXPECT_FALSE(m.Equal(static_cast<const T*>(nullptr)));
  EXPECT_EQ(back.Marshal(), wire);

  const std::string text = m.String();
  EXPECT_EQ(text.rfind("&" + std::string(code_name) + "{", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(String(&m), text);
  EXPECT_EQ(String(static_cast<const T*>(nullptr)), "nil");

  T from_json;
  const std::string json = m.MarshalJSON();
  ASSERT_TRUE(from_json.UnmarshalJSON(json).ok()) << json;
  EXPECT_TRUE(from_json.Equal(m)) << json << "\n" << from_json.String();

  T reset = m;
  reset.Reset();
  EXPECT_TRUE(reset.Equal(T{}));
  EXPECT_EQ(reset.Marshal(), T{}.Marshal());

  auto d = T::Descriptor();
  ASSERT_GE(d.file.size(), 2u);
  EXPECT_EQ(d.file[0], 0x1F);  // gzip
  EXPECT_EQ(d.file[1], 0x8B);
  EXPECT_EQ(std::vector<int>(d.path.begin(), d.path.end()), index_path);
  const auto file = ParseDescriptor(d.file);
  EXPECT_EQ(MessageAt(file, index_path), T::kFullName);

  const auto* type = api::runtime::Registry::Global().FindMessage(T::kFullName);
  ASSERT_NE(type, nullptr) << T::kFullName;
  EXPECT_EQ(type->file, file.name());
  EXPECT_EQ(api::runtime::Registry::Global().FindFile(type->file).data(), d.file.data());
  void* fresh = type->create();
  EXPECT_TRUE(type->unmarshal(fresh, AsBytes(wire)).ok());
  EXPECT_EQ(type->marshal(fresh), wire);
  type->destroy(fresh);
}

// Whether a package's own Fuzz test runs FuzzDecoder on the message type of this full name. The
// schema fuzz test, which reaches every registered type, leaves these to it: each type is fuzzed
// once, the listed ones from their package's examples.
bool FuzzedByPackage(std::string_view full_name);

// Fails the running test when a listed type of a schema file whose types it fuzzed was not fuzzed
// by it: a type dropped from a package's Fuzz test would otherwise be fuzzed by no one.
void ExpectListedTypesFuzzed();

namespace detail {
void NoteFuzzed(std::string_view full_name);
// The mutations of FuzzDecoder: the engine's, with lengths and keys hostile to the wire format as
// the runs it inserts and the seeds as what it splices in.
MutationOptions DecoderMutations(const std::vector<std::string>& seeds, int rounds);
// A JSON text cut short once and corrupted at three places with JSON's own characters.
void ForEachCorruptedJSON(const std::string& json, std::mt19937_64& rng,
                          const std::function<void(const std::string&)>& f);
}  // namespace detail

// Feeds T's decoder every mutant of every seed (cut, bits flipped, edge bytes, random tails,
// hostile runs, other seeds spliced in; `rounds` random edits per seed). A mutant that decodes must
// re-encode to a canonical form that decodes to the same bytes again, print, and write JSON that
// reads back; corrupted forms of that JSON must fail cleanly. T must be listed in FuzzedByPackage.
template <typename T>
void FuzzDecoder(const std::vector<std::string>& seeds, std::uint64_t seed, int rounds = 3000) {
  using api::runtime::AsBytes;
  ASSERT_TRUE(FuzzedByPackage(T::kFullName))
      << T::kFullName << " is not listed in testing/schema/schema.cc, so the schema fuzz test "
      << "fuzzes it as well";
  detail::NoteFuzzed(T::kFullName);
  std::mt19937_64 rng(seed);
  auto feed = [&rng](std::string_view in) {
    if (::testing::Test::HasFatalFailure()) return;  // one report, not one per mutant
    T m;
    if (!m.Unmarshal(AsBytes(in)).ok()) {
      (void)m.String();  // whatever was decoded before the fault stays usable
      return;
    }
    const std::string once = m.Marshal();
    ASSERT_EQ(once.size(), m.Size()) << ToSpacedHex(in);
    T again;
    ASSERT_TRUE(again.Unmarshal(AsBytes(once)).ok()) << ToSpacedHex(in);
    ASSERT_EQ(again.Marshal(), once) << ToSpacedHex(in);
    (void)m.String();
    T from_json;
    const std::string json = m.MarshalJSON();
    ASSERT_TRUE(from_json.UnmarshalJSON(json).ok()) << ToSpacedHex(in) << "\n" << json;
    // The JSON reader takes input from HTTP clients: cut and corrupted texts must fail cleanly.
    detail::ForEachCorruptedJSON(json, rng, [](const std::string& j) {
      T bad;
      (void)bad.UnmarshalJSON(j);
    });
  };
  const MutationOptions options = detail::DecoderMutations(seeds, rounds);
  for (const std::string& s : seeds) ForEachMutation(s, rng(), feed, options);
}

}  // namespace crv::test::schema
