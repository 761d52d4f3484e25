#pragma once

// Helpers shared by the tests of the schema packages: hex input, the contract that every generated
// message keeps, and a mutation run over its decoder.

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime/registry.h"
#include "api/runtime/wire.h"

namespace crv::api::testing {

// "0A 08 00" -> bytes; blanks and commas are ignored.
inline std::string Hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::span<const std::uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The text of a decode error, or "" on success.
template <typename T>
std::string DecodeError(std::string_view bytes) {
  T m;
  auto st = m.Unmarshal(bytes);
  return st.ok() ? std::string() : st.error().message();
}

// The schema file that a compressed descriptor holds (tests only: the code under test never uses
// libprotobuf).
inline google::protobuf::FileDescriptorProto ParseDescriptor(std::span<const std::uint8_t> gz) {
  google::protobuf::io::ArrayInputStream raw(gz.data(), static_cast<int>(gz.size()));
  google::protobuf::io::GzipInputStream in(&raw, google::protobuf::io::GzipInputStream::GZIP);
  google::protobuf::FileDescriptorProto file;
  EXPECT_TRUE(file.ParseFromZeroCopyStream(&in));
  return file;
}

// The full name of the message at an index path of a file.
inline std::string MessageAt(const google::protobuf::FileDescriptorProto& file,
                             const std::vector<int>& path) {
  if (path.empty() || path[0] >= file.message_type_size()) return "";
  const google::protobuf::DescriptorProto* m = &file.message_type(path[0]);
  std::string name = file.package() + "." + m->name();
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] >= m->nested_type_size()) return "";
    m = &m->nested_type(path[i]);
    name += "." + m->name();
  }
  return name;
}

// Checks every generated operation of T on one filled message `m` whose encoding holds no NaN.
template <typename T>
void CheckOperations(const T& m, std::string_view code_name, std::vector<int> index_path) {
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
  ASSERT_TRUE(back.Unmarshal(Span(wire)).ok());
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

  const auto* type = runtime::Registry::Global().FindMessage(T::kFullName);
  ASSERT_NE(type, nullptr) << T::kFullName;
  EXPECT_EQ(type->file, file.name());
  EXPECT_EQ(runtime::Registry::Global().FindFile(type->file).data(), d.file.data());
  void* fresh = type->create();
  EXPECT_TRUE(type->unmarshal(fresh, Span(wire)).ok());
  EXPECT_EQ(type->marshal(fresh), wire);
  type->destroy(fresh);
}

// Mutates valid encodings (truncations, bit flips, corrupted lengths and keys, spliced runs) and
// feeds every mutant to T's decoder. A mutant that decodes must re-encode to a canonical form that
// decodes to the same bytes again, and print and write JSON without fault.
template <typename T>
void FuzzDecoder(const std::vector<std::string>& seeds, std::uint64_t seed, int rounds = 3000) {
  std::mt19937_64 rng(seed);
  // The JSON reader takes input from HTTP clients: cut and corrupted texts must fail cleanly.
  auto feed_json = [&rng](const std::string& json) {
    static const char kJunk[] = "{}[]\",:0-e.\\u\x80\xFFtn";
    for (int k = 0; k < 4 && !json.empty(); ++k) {
      std::string j = json;
      if (k == 0) {
        j.resize(rng() % j.size());
      } else {
        j[rng() % j.size()] = kJunk[rng() % (sizeof(kJunk) - 1)];
      }
      T m;
      (void)m.UnmarshalJSON(j);
    }
  };
  auto feed = [&feed_json](const std::string& in) {
    T m;
    if (!m.Unmarshal(Span(in)).ok()) {
      (void)m.String();  // whatever was decoded before the fault stays usable
      return;
    }
    const std::string once = m.Marshal();
    ASSERT_EQ(once.size(), m.Size());
    T again;
    ASSERT_TRUE(again.Unmarshal(Span(once)).ok()) << ToHex(in);
    ASSERT_EQ(again.Marshal(), once) << ToHex(in);
    (void)m.String();
    T from_json;
    const std::string json = m.MarshalJSON();
    (void)from_json.UnmarshalJSON(json);
    feed_json(json);
  };
  static const char* const kHostile[] = {
      "\xFF\xFF\xFF\xFF\x0F",                          // length -1
      "\x80\x80\x80\x80\x08",                          // length with bit 31 set
      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01",  // varint of 11 bytes
      "\x7F",
      "\x00",
      "\x0B",
      "\x0C",
      "\x0E",
      "\x0F",
      "\xF8\xFF\xFF\xFF\x0F"};
  for (const auto& s : seeds) {
    for (std::size_t n = 0; n < s.size(); ++n) feed(s.substr(0, n));
    for (std::size_t bit = 0; bit < s.size() * 8 && bit < 2048; ++bit) {
      std::string m = s;
      m[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      feed(m);
    }
    for (int r = 0; r < rounds; ++r) {
      std::string m = s;
      const std::size_t pos = m.empty() ? 0 : rng() % (m.size() + 1);
      switch (rng() % 6) {
        case 0:  // overwrite a byte
          if (!m.empty()) m[rng() % m.size()] = static_cast<char>(rng());
          break;
        case 1: {  // insert a hostile run (corrupt length or key)
          const char* h = kHostile[rng() % std::size(kHostile)];
          m.insert(pos, h, std::char_traits<char>::length(h) + (h[0] == 0 ? 1 : 0));
          break;
        }
        case 2:  // drop a run
          if (!m.empty()) m.erase(rng() % m.size(), 1 + rng() % 4);
          break;
        case 3:  // duplicate a run
          if (!m.empty()) {
            const std::size_t at = rng() % m.size();
            m.insert(pos, m.substr(at, 1 + rng() % 8));
          }
          break;
        case 4:  // splice another seed
          m.insert(pos, seeds[rng() % seeds.size()]);
          break;
        default:  // several bit flips
          for (int k = 0; k < 3 && !m.empty(); ++k) m[rng() % m.size()] ^= 1 << (rng() % 8);
          break;
      }
      feed(m);
    }
  }
}

}  // namespace crv::api::testing
