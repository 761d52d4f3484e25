// Tests of the generated code on the test schemas: every field kind through every operation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "api/runtime/registry.h"
#include "api/runtime/wire.h"
#include "gentest/all.crv.h"
#include "gentest/keyed/keyed.crv.h"
#include "gentest/other/other.crv.h"
#include "testing/hex.h"

namespace crv::gentest {
namespace {

namespace runtime = ::crv::api::runtime;

using test::FromHexString;
using test::ToSpacedHex;

// Decodes into a fresh M and gives "ok" or the error text, so one table column can state success
// as well as failure.
template <typename M>
std::string ErrorOf(std::string_view hex) {
  M m;
  auto st = m.Unmarshal(FromHexString(hex));
  return st.ok() ? "ok" : st.error().message();
}

// Encoding, decoding back, equality and a second encoding agree.
template <typename M>
void ExpectWire(const M& m, std::string_view hex) {
  // The expected hex is compared as text, so it must be written the way ToSpacedHex prints it:
  // upper-case pairs with one space between them. The second encoding is checked against the same
  // text, which shows that decoding kept what the bytes carry.
  std::string b = m.Marshal();
  EXPECT_EQ(ToSpacedHex(b), hex) << m.String();
  EXPECT_EQ(m.Size(), b.size());
  M back;
  ASSERT_TRUE(back.Unmarshal(b).ok()) << hex;
  EXPECT_EQ(ToSpacedHex(back.Marshal()), hex);
}

TEST(GenWireTest, ScalarsEncodeByTheirRules) {
  struct Case {
    Scalars m;
    const char* hex;
  };
  std::vector<Case> cases;
  // Each row starts from a default Scalars and changes only what its setter names, so the expected
  // bytes also prove that the untouched fields write nothing.
  auto add = [&](auto set, const char* hex) {
    Scalars m;
    set(m);
    cases.push_back({m, hex});
  };
  add([](Scalars&) {}, "");
  add([](Scalars& m) { m.F = 1.5f; }, "0D 00 00 C0 3F");
  // Minus zero compares equal to zero, so it counts as the default and is left out.
  add([](Scalars& m) { m.F = -0.0f; }, "");
  add([](Scalars& m) { m.D = 1; }, "11 00 00 00 00 00 00 F0 3F");
  // A negative int32 is widened to 64 bits before encoding, so -1 takes ten varint bytes: nine FF
  // and a final 01. The enumeration value -1 below does the same.
  add([](Scalars& m) { m.I32 = -1; }, "18 FF FF FF FF FF FF FF FF FF 01");
  add([](Scalars& m) { m.I64 = -2; }, "20 FE FF FF FF FF FF FF FF FF 01");
  add([](Scalars& m) { m.U64 = 300; }, "30 AC 02");
  // Zigzag maps -1 to 1 and -2 to 3, so small negative numbers stay one byte long.
  add([](Scalars& m) { m.S32 = -1; }, "38 01");
  add([](Scalars& m) { m.S64 = -2; }, "40 03");
  add([](Scalars& m) { m.Fx32 = 1; }, "4D 01 00 00 00");
  add([](Scalars& m) { m.Sfx64 = -1; }, "61 FF FF FF FF FF FF FF FF");
  add([](Scalars& m) { m.B = true; }, "68 01");
  add([](Scalars& m) { m.S = "hi"; }, "72 02 68 69");
  add([](Scalars& m) { m.By = {1, 2}; }, "7A 02 01 02");
  // Field 16 is the first whose key needs two bytes: 16 << 3 is 128, written 80 01. BLUE is 61,
  // hex 3D.
  add([](Scalars& m) { m.Color = Color::BLUE; }, "80 01 3D");
  add([](Scalars& m) { m.Color = static_cast<Color>(-1); }, "80 01 FF FF FF FF FF FF FF FF FF 01");
  add([](Scalars& m) { m.Load_1 = 1; }, "A8 01 01");
  add([](Scalars& m) { m.Uses32BitFCnt = 1; }, "F8 7F 01");
  // The key is FFFFFFF8, which shifted right by 3 gives 536870911, the largest field number
  // protobuf allows; it fills five key bytes.
  add([](Scalars& m) { m.Far = 1; }, "F8 FF FF FF 0F 01");
  // Far is set first, yet F goes out first because its field number is lower.
  add([](Scalars& m) { m.Far = 2, m.F = 1; }, "0D 00 00 80 3F F8 FF FF FF 0F 02");
  for (const auto& c : cases) ExpectWire(c.m, c.hex);

  Scalars nan;
  // NaN differs from zero, so it is written. It also differs from itself, so a message holding it
  // is not equal even to itself.
  nan.F = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ToSpacedHex(nan.Marshal()), "0D 00 00 C0 7F");
  EXPECT_FALSE(nan.Equal(nan));
  Scalars negzero;
  negzero.F = -0.0f;
  EXPECT_TRUE(negzero.Equal(Scalars{}));
}

TEST(GenWireTest, ListsMapsAndFixedValues) {
  Lists l;
  l.U32 = {1, 300};
  // A numeric list is packed: one key, the byte length 3, then 01 for 1 and AC 02 for 300 (44 + 2
  // * 128).
  ExpectWire(l, "0A 03 01 AC 02");
  l = {};
  l.F = {1};
  l.B = {true, false};
  ExpectWire(l, "1A 04 00 00 80 3F 2A 02 01 00");
  l = {};
  l.S = {"", "a"};
  l.Msgs.emplace_back();
  l.Values.emplace_back();
  // Elements of a list are written even when empty, since dropping one would change the length of
  // the decoded list.
  ExpectWire(l, "3A 00 3A 01 61 4A 00 52 00");
  l = {};
  l.Unpacked = {1, 2};
  l.Nonces.emplace_back().bytes = {1, 2};
  // Unpacked repeats its key 68 before each number, while a nonce goes out as a length and its two
  // raw bytes.
  ExpectWire(l, "68 01 68 02 72 02 01 02");

  Maps mp;
  mp.Attributes["a"] = "";
  // Indexing creates an empty message under key 1. Its entry still writes both halves: 08 01 for
  // the key and 12 00 for the value.
  mp.ById[1];
  ExpectWire(mp, "0A 05 0A 01 61 12 00 12 04 08 01 12 00");

  // By-value identifiers and messages are always written; optional ones only when present.
  ExpectWire(Ids{},
             "0A 08 00 00 00 00 00 00 00 00 22 10 00 00 00 00 00 00 00 00 00 00 00 00 00 "
             "00 00 00");
  Ids ids;
  ids.Addr.emplace();
  // The two by-value fields take 28 bytes (2 + 8 and 2 + 16); the address, present though zero,
  // adds 6 (2 + 4).
  EXPECT_EQ(ids.Size(), 34u);
  // 0A 00 is the empty Header; 32 04 opens Holder, whose two by-value messages add 12 00 and 22
  // 00. MIC and Payload write nothing.
  ExpectWire(Frame{}, "0A 00 32 04 12 00 22 00");
  Frame f;
  f.Payload = Frame_Scalars{runtime::Ptr<Scalars>(Scalars{})};
  ExpectWire(f, "0A 00 1A 00 32 04 12 00 22 00");
  f.Payload = Frame_Scalars{};  // a case holding no message writes nothing
  EXPECT_EQ(ToSpacedHex(f.Marshal()), "0A 00 32 04 12 00 22 00");

  // Declaration order does not matter: fields go out by number.
  Order o;
  o.A = 1, o.B = 2, o.C = 3;
  ExpectWire(o, "08 01 10 02 18 03");
}

TEST(GenWireTest, MarshalToSizedBufferEndsAtTheEnd) {
  Scalars m;
  m.U32 = 5;
  // The buffer is larger than the two bytes needed and filled with EE, so the untouched bytes show
  // where each call wrote: MarshalToSizedBuffer at the end, MarshalTo at the front. Both return
  // the number of bytes written.
  std::vector<std::uint8_t> buf(6, 0xEE);
  EXPECT_EQ(m.MarshalToSizedBuffer(buf), 2u);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0xEE, 0xEE, 0xEE, 0xEE, 0x28, 0x05}));
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(m.MarshalTo(buf), 2u);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0x28, 0x05, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// The rows fix which check speaks first. 04 has field number 0 and wire type 4 and is reported as
// a stray end group, so that check goes before the one for number 0. A varint may take ten bytes;
// an eleventh is an overflow. The length 80 80 80 80 08 is 2^31, and nine FF with a final 01 give
// 2^64 - 1; both are refused as negative. Keys 98 06 to 9F 06 are field 99, unknown to Scalars,
// and exercise skipping by wire type.
TEST(GenDecodeTest, ErrorsAndTheirOrder) {
  struct Case {
    const char* hex;
    const char* want;
  } cases[] = {
      {"00", "proto: Scalars: illegal tag 0 (wire type 0)"},
      {"80 80 80 80 40", "proto: Scalars: illegal tag -2147483648 (wire type 0)"},
      {"0C", "proto: Scalars: wiretype end group for non-group"},
      {"04", "proto: Scalars: wiretype end group for non-group"},
      {"08 01", "proto: wrong wireType = 0 for field F"},
      {"0D 00", "unexpected EOF"},
      {"11 00 00", "unexpected EOF"},
      {"18", "unexpected EOF"},
      {"18 FF", "unexpected EOF"},
      {"18 FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"72 05 61", "unexpected EOF"},
      {"72 80 80 80 80 08", "proto: negative length found during unmarshaling"},
      {"72 FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"72 FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"9E 06", "proto: illegal wireType 6"},
      {"9F 06", "proto: illegal wireType 7"},
      {"99 06 01 02", "unexpected EOF"},
      {"9A 06 03 01", "unexpected EOF"},
      {"9A 06 80 80 80 80 08", "proto: negative length found during unmarshaling"},
      {"9B 06 08 01", "unexpected EOF"},
      {"A8 01 01 9B 06 9B 06 9C 06 9C 06 28 01", "ok"},
      {"9B 06 08 01 12 00 A4 01 28 07", "ok"},  // a group ends at any end-group key
      {"9D 06 01 02 03 04 98 06 01", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf<Scalars>(c.hex), c.want) << c.hex;

  // The keyed package names the whole key as the second number.
  EXPECT_EQ(ErrorOf<keyed::Choice>("02"), "proto: Choice: illegal tag 0 (wire type 2)");
  // The key is 2^34. Shifted right by 3 it is 2^31, which wraps to -2147483648 as a signed 32-bit
  // field number, while the whole key prints as 17179869184.
  EXPECT_EQ(ErrorOf<keyed::Choice>("80 80 80 80 40"),
            "proto: Choice: illegal tag -2147483648 (wire type 17179869184)");
  // Errors of nested messages come back unchanged.
  EXPECT_EQ(ErrorOf<Frame>("1A 01 00"), "proto: Scalars: illegal tag 0 (wire type 0)");
  // Kind is a varint field, but 0D is field 1 with wire type 5. The text names the field alone,
  // not the message or the path to it.
  EXPECT_EQ(ErrorOf<Frame>("0A 01 0D"), "proto: wrong wireType = 5 for field Kind");
  // The packed run is two bytes long and its last byte, 80, asks for another, so the run ends
  // inside a number.
  EXPECT_EQ(ErrorOf<Lists>("0A 02 01 80"), "unexpected EOF");
  // A run of three bytes ends inside its first four-byte float.
  EXPECT_EQ(ErrorOf<Lists>("1A 03 00 00 80"), "unexpected EOF");
  // U32 takes a single varint or a packed run, but not a fixed 32-bit value.
  EXPECT_EQ(ErrorOf<Lists>("0D 00 00 00 00"), "proto: wrong wireType = 5 for field U32");
  // Fixed-size identifiers insist on their own length: 2 bytes for DevNonce, 8 for EUI64 and 4 for
  // DevAddr.
  EXPECT_EQ(ErrorOf<Lists>("72 01 00"), "crv/core: Invalid length for DevNonce");
  EXPECT_EQ(ErrorOf<Ids>("0A 07 00 00 00 00 00 00 00"), "crv/core: Invalid length for EUI64");
  EXPECT_EQ(ErrorOf<Ids>("12 05 01 02 03 04 05"), "crv/core: Invalid length for DevAddr");

  // The three per-file values are the very errors returned.
  Scalars s;
  EXPECT_EQ(s.Unmarshal(FromHexString("FF FF FF FF FF FF FF FF FF FF 01")).error(),
            ErrIntOverflowAll());
  EXPECT_EQ(s.Unmarshal(FromHexString("72 80 80 80 80 08")).error(), ErrInvalidLengthAll());
  EXPECT_EQ(s.Unmarshal(FromHexString("0D")).error(), runtime::ErrUnexpectedEOF());
  // The overflow errors of two schema files are distinct values, so comparing with the value of
  // another file does not match.
  EXPECT_FALSE(ErrIntOverflowAll() == other::ErrIntOverflowOther());
}

TEST(GenDecodeTest, MergesIntoWhatIsHeld) {
  // Scalars: the last occurrence wins; optional and by-value messages merge; lists append.
  Holder h;
  // Inner arrives as {Mode 1} and then as {empty Child}, Remote as {Count 5} and then as {Name
  // "x"}. The checks below find both halves of each, so the second occurrence did not replace the
  // first.
  ASSERT_TRUE(
      h.Unmarshal(FromHexString("0A 02 08 01 0A 02 12 00 1A 02 10 05 1A 03 0A 01 78")).ok());
  ASSERT_TRUE(h.Inner);
  EXPECT_EQ(h.Inner->Mode, Holder_Inner_Mode::ON);
  EXPECT_TRUE(h.Inner->Child);
  EXPECT_EQ(h.Remote->Count, 5u);
  EXPECT_EQ(h.Remote->Name, "x");

  // A oneof keeps only its last occurrence, whatever the case, without merging.
  Frame f;
  // The input holds Scalars with U32 = 1, then Lists, then Scalars with U64 = 2. U32 reads 0
  // afterwards because the last occurrence started from a new message.
  ASSERT_TRUE(f.Unmarshal(FromHexString("1A 02 28 01 22 02 08 07 1A 02 30 02")).ok());
  ASSERT_TRUE(f.GetScalars());
  EXPECT_EQ(f.GetScalars()->U32, 0u);
  EXPECT_EQ(f.GetScalars()->U64, 2u);
  EXPECT_EQ(f.GetLists(), nullptr);

  // Packed and unpacked occurrences mix; the existing list grows.
  Lists l;
  l.U32 = {9};
  // 0A 02 01 02 is a packed run of 1 and 2, 08 03 a single 3, and 0A 00 an empty run that adds
  // nothing. The 9 stays in front because Unmarshal does not clear the message first.
  ASSERT_TRUE(l.Unmarshal(FromHexString("0A 02 01 02 08 03 0A 00")).ok());
  EXPECT_EQ(l.U32, (std::vector<std::uint32_t>{9, 1, 2, 3}));
  // Unpacked is written one number at a time, yet a packed run is accepted for it as well.
  ASSERT_TRUE(l.Unmarshal(FromHexString("6A 02 04 05")).ok());
  EXPECT_EQ(l.Unpacked, (std::vector<std::uint32_t>{4, 5}));

  // Unknown fields are dropped; decoding stops at the first fault keeping what came before.
  Scalars s;
  // A0 06 is field 100, unknown here; it is skipped by its wire type and does not come back in the
  // new encoding.
  ASSERT_TRUE(s.Unmarshal(FromHexString("28 07 A0 06 05 28 08")).ok());
  EXPECT_EQ(s.U32, 8u);
  EXPECT_EQ(ToSpacedHex(s.Marshal()), "28 08");
  Scalars partial;
  EXPECT_FALSE(partial.Unmarshal(FromHexString("28 07 30 01 0D 00")).ok());
  EXPECT_EQ(partial.U32, 7u);
  EXPECT_EQ(partial.U64, 1u);

  // Map entries: missing key or value is empty, other fields are skipped, a key repeats.
  Maps mp;
  // The first entry is empty and gives "" under the key "". The second has the key a and an
  // unknown field 3, and the third repeats a, so two keys remain.
  ASSERT_TRUE(
      mp.Unmarshal(FromHexString("0A 00 0A 07 0A 01 61 18 05 12 00 0A 05 0A 01 61 12 00")).ok());
  // The size is checked before the lookups, since operator[] inserts a missing key and would
  // change the count.
  EXPECT_EQ(mp.Attributes.size(), 2u);
  EXPECT_EQ(mp.Attributes[""], "");
  EXPECT_EQ(mp.Attributes["a"], "");
  // An entry's field number is its key shifted right by 3, cut to 32 bits: this over-long key
  // carries bits beyond them and still names field 1.
  Maps wide;
  // The six key bytes give 2^35 + 10. Shifted right by 3 that is 2^32 + 1, which cut to 32 bits is
  // 1; the low three bits give wire type 2.
  ASSERT_TRUE(wide.Unmarshal(FromHexString("0A 0B 8A 80 80 80 80 01 01 62 12 01 76")).ok());
  EXPECT_EQ(wide.Attributes, (std::map<std::string, std::string>{{"b", "v"}}));

  // An optional identifier becomes present, with a fresh value, even when its length is wrong.
  Ids ids;
  // The address starts filled so that a leftover of the old value would show after the failed
  // decode.
  ids.Addr.emplace().bytes = {1, 2, 3, 4};
  EXPECT_FALSE(ids.Unmarshal(FromHexString("12 03 05 06 07")).ok());
  ASSERT_TRUE(ids.Addr);
  EXPECT_TRUE(ids.Addr->IsEmpty());
}

TEST(GenDecodeTest, NestingDepthIsBounded) {
  // Builds the input from the inside out: each round wraps what is there in one more field 2, the
  // Child of a Holder_Inner, so n rounds give n levels below the outermost message.
  auto nested = [](int n) {
    std::string b;
    for (int i = 0; i < n; ++i) {
      std::string len;
      std::size_t v = b.size();
      while (v >= 0x80) {
        // The cast keeps the low eight bits: seven of the length and the continuation bit. From
        // the 65th round on the content is at least 128 bytes long, and 128 itself becomes 80 01.
        len += static_cast<char>(v | 0x80);
        v >>= 7;
      }
      len += static_cast<char>(v);
      b = "\x12" + len + b;
    }
    return b;
  };
  Holder_Inner ok;
  // Depth 100 is still accepted and 101 is refused, which pins the limit exactly.
  EXPECT_TRUE(ok.Unmarshal(nested(100)).ok());
  Holder_Inner deep;
  auto st = deep.Unmarshal(nested(101));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "proto: max nesting depth exceeded");
  Holder_Inner hostile;
  EXPECT_FALSE(hostile.Unmarshal(nested(1000)).ok());
}

// A decode may take from the heap a small multiple of its input: many entries that cost two
// bytes each on the wire and a whole struct decoded are refused, the same count carrying what such
// entries carry is not.
TEST(GenDecodeTest, HeapTakenIsBoundedByTheInputSize) {
  constexpr int kEntries = 100000;
  // kEntries times the field's key and a length-delimited value.
  const auto repeat = [](char key, const std::string& value) {
    std::string one(1, key);
    // The length is written as a single byte, which is a valid varint only below 128, so the
    // values passed in must stay shorter than that.
    one += static_cast<char>(value.size());
    one += value;
    std::string all;
    all.reserve(one.size() * kEntries);
    for (int i = 0; i < kEntries; ++i) all += one;
    return all;
  };
  // A Scalars message holding a text of n bytes (field 14).
  const auto text = [](std::size_t n) {
    return "\x72" + std::string(1, static_cast<char>(n)) + std::string(n, 'x');
  };
  // The length bytes 80 80 80 01 are 1 << 21, matching the run that follows. Each one-byte number
  // becomes a four-byte integer, so 2 MiB of input grows to at least 8 MiB and must still pass.
  std::string packed = "\x0A\x80\x80\x80\x01" + std::string(1 << 21, '\x01');  // 2 Mi of 1
  struct Case {
    const char* name;
    std::string bytes;
    bool map;  // Maps, else Lists
    bool ok;
  };
  // The refused rows spend two bytes an entry, 200000 in all, on entries that each decode to a
  // whole struct, map node or string. The text length in the fourth row follows sizeof(Scalars),
  // so input and decoded size stay in proportion when the struct grows.
  const Case cases[] = {
      {"empty messages", repeat('\x4A', ""), false, false},
      {"empty map entries", repeat('\x0A', ""), true, false},
      {"empty texts", repeat('\x3A', ""), false, false},
      {"messages with a text", repeat('\x4A', text(sizeof(Scalars) / 4)), false, true},
      {"short texts", repeat('\x3A', "abcd"), false, true},
      {"map entries with a key", repeat('\x0A', "\x0A\x0Ctwelve-bytes"), true, true},
      {"packed one-byte numbers", packed, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lists lists;
    Maps maps;
    const Status st = c.map ? maps.Unmarshal(c.bytes) : lists.Unmarshal(c.bytes);
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), runtime::ErrTooCostly());
      EXPECT_EQ(st.error().message(), "proto: message needs too much memory to decode");
    }
  }
  // The budget grows with the input: a few such entries decode.
  Lists few;
  // The length 6 is given because the bytes contain zeros, at which a plain literal would end.
  // Each entry is as cheap as in the refused row of empty messages; just the count is smaller.
  EXPECT_TRUE(few.Unmarshal(std::string("\x4A\x00\x4A\x00\x4A\x00", 6)).ok());
  EXPECT_EQ(few.Msgs.size(), 3u);
}

TEST(GenBytesPresenceTest, EmptyButSetDiffersFromUnset) {
  keyed::Choice c;
  ASSERT_TRUE(c.Unmarshal(FromHexString("0A 00")).ok());
  ASSERT_TRUE(c.Payload.has_value());
  EXPECT_TRUE(c.Payload->empty());
  // The empty value is not written, so its presence does not survive encoding and decoding again.
  EXPECT_EQ(c.Marshal(), "");
  EXPECT_TRUE(c.Equal(keyed::Choice{}));  // an absent byte string equals an empty one

  // A scalar case is written whenever it is set, also when it holds the zero value.
  c.Kind = keyed::Choice_Number{0};
  EXPECT_EQ(ToSpacedHex(c.Marshal()), "28 00");
  c.Kind = keyed::Choice_Text{""};
  EXPECT_EQ(ToSpacedHex(c.Marshal()), "12 00");
  keyed::Choice back;
  // The case tag alone carries the information here: 12 00 brings back the text case with an empty
  // string, which differs from a Choice with no case set.
  ASSERT_TRUE(back.Unmarshal(c.Marshal()).ok());
  EXPECT_TRUE(std::holds_alternative<keyed::Choice_Text>(back.Kind));
  EXPECT_FALSE(back.Equal(keyed::Choice{}));
}

// Cases of every shape of value: an enumeration (also a number without a name) and a fixed-width
// number travel through the wire, text and JSON forms and back.
TEST(GenChoiceTest, EnumAndFixedCasesThroughEveryForm) {
  struct Case {
    keyed::Choice m;
    const char* hex;
    const char* text;
    const char* json;
  };
  auto with = [](auto kind) {
    keyed::Choice c;
    c.Kind = kind;
    return c;
  };
  // BLUE has a name and appears by it in text and JSON. The value 5 has none, so both forms fall
  // back to the number, unquoted in JSON. In the last row 45 is field 8 with wire type 5, followed
  // by 0.5 in little-endian order.
  Case cases[] = {
      {with(keyed::Choice_Color{Color::BLUE}), "38 3D",
       "&Choice{Payload:[],Kind:&Choice_Color{Color:BLUE,},Frame:nil,}", R"({"color":"BLUE"})"},
      {with(keyed::Choice_Color{static_cast<Color>(5)}), "38 05",
       "&Choice{Payload:[],Kind:&Choice_Color{Color:5,},Frame:nil,}", R"({"color":5})"},
      {with(keyed::Choice_Ratio{0.5f}), "45 00 00 00 3F",
       "&Choice{Payload:[],Kind:&Choice_Ratio{Ratio:0.5,},Frame:nil,}", R"({"ratio":0.5})"},
  };
  for (const auto& c : cases) {
    ExpectWire(c.m, c.hex);
    EXPECT_EQ(c.m.String(), c.text);
    EXPECT_EQ(c.m.MarshalJSON(), c.json);
    keyed::Choice back;
    ASSERT_TRUE(back.UnmarshalJSON(c.json).ok()) << c.json;
    EXPECT_TRUE(back.Equal(c.m)) << c.json;
  }
  // An enumeration case reads by number too.
  keyed::Choice n;
  ASSERT_TRUE(n.UnmarshalJSON(R"({"color":61})").ok());
  EXPECT_EQ(n.GetColor(), Color::BLUE);
}

TEST(GenEqualTest, FieldByField) {
  Ids a, b;
  EXPECT_TRUE(a.Equal(b));
  // Presence alone makes the two differ, since the new address is still zero.
  b.Addr.emplace();
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
  a.Addr.emplace();
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.Equal(nullptr));
  // The typed pointer tells the free functions which message type is meant, which a bare nullptr
  // would not do.
  const Ids* none = nullptr;
  EXPECT_TRUE(Equal(none, none));  // an absent message equals only an absent one
  EXPECT_FALSE(Equal(none, &a));
  EXPECT_FALSE(Equal(&a, none));
  EXPECT_EQ(Size(none), 0u);

  Frame f, g;
  // Neither case holds a message, yet they differ by their kind. Further down, two empty-handed
  // Lists cases are equal, while one without a message differs from one holding an empty message.
  f.Payload = Frame_Lists{};
  g.Payload = Frame_Scalars{};
  EXPECT_FALSE(f.Equal(g));
  g.Payload = Frame_Lists{};
  EXPECT_TRUE(f.Equal(g));
  g.Payload = Frame_Lists{runtime::Ptr<Lists>(Lists{})};
  EXPECT_FALSE(f.Equal(g));

  // Map values are compared under each key of the receiver, a missing key counting as empty.
  Maps m1, m2;
  m1.Attributes = {{"a", ""}};
  m2.Attributes = {{"b", ""}};
  // m2 has no key a, which reads as empty and so matches the empty value in m1. With the value x
  // below it no longer does.
  EXPECT_TRUE(m1.Equal(m2));
  m1.Attributes = {{"a", "x"}};
  m2.Attributes = {{"b", "x"}};
  EXPECT_FALSE(m1.Equal(m2));
}

TEST(GenTextTest, Forms) {
  Scalars s;
  s.F = 0.5f;
  // The text form of Scalars prints defaults too, where the wire and JSON forms leave them out.
  EXPECT_EQ(s.String(),
            "&Scalars{F:0.5,D:0,I32:0,I64:0,U32:0,U64:0,S32:0,S64:0,Fx32:0,Fx64:0,Sfx32:0,"
            "Sfx64:0,B:false,S:,By:[],Color:RED,Load_1:0,Uses32BitFCnt:0,Far:0,}");
  EXPECT_EQ(String(static_cast<const Scalars*>(nullptr)), "nil");
  EXPECT_EQ(Nothing{}.String(), "&Nothing{}");

  // An absent message prints nil, an unset oneof <nil>. By-value messages print in full without
  // the leading &, and a message of another package carries its package name.
  EXPECT_EQ(Frame{}.String(),
            "&Frame{Header:Header{Kind:RED,Major:0,},MIC:[],Payload:<nil>,Holder:Holder{Inner:nil,"
            "Value:Holder_Inner{Mode:OFF,Child:nil,},Remote:nil,RemoteValue:other.Remote{Name:,"
            "Count:0,},Remotes:[]*Remote{},RemoteValues:[]Remote{},},}");
  Frame f;
  f.MIC = {1, 2, 3};
  f.Payload = Frame_Remote{runtime::Ptr<other::Remote>(other::Remote{"x", 2})};
  f.Holder.Remotes.push_back({"a", 1});
  f.Holder.RemoteValues.push_back({"b", 0});
  f.Header.Kind = static_cast<Color>(7);
  EXPECT_EQ(
      f.String(),
      "&Frame{Header:Header{Kind:7,Major:0,},MIC:[1 2 3],Payload:&Frame_Remote{Remote:"
      "&other.Remote{Name:x,Count:2,},},Holder:Holder{Inner:nil,Value:Holder_Inner{Mode:OFF,"
      "Child:nil,},Remote:nil,RemoteValue:other.Remote{Name:,Count:0,},Remotes:[]*Remote{"
      "&other.Remote{Name:a,Count:1,},},RemoteValues:[]Remote{other.Remote{Name:b,Count:0,},},"
      "},}");
  f.Payload = Frame_Lists{};
  EXPECT_NE(f.String().find("Payload:&Frame_Lists{Lists:nil,},"), std::string::npos);

  // Keys never show; identifiers print their text; declaration order yields to number order.
  Ids ids;
  ids.EUI.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  ids.AppKey.emplace().bytes[0] = 9;
  // The first of the two identifiers stays zero and prints as empty text, so the list shows just
  // the separating space before the second.
  ids.Euis.resize(2);
  ids.Euis[1].bytes[7] = 1;
  EXPECT_EQ(ids.String(), "&Ids{EUI:0102030405060708,Addr:<nil>,Euis:[ 0000000000000001],}");
  Order o;
  o.C = 3;
  EXPECT_EQ(o.String(), "&Order{A:0,B:0,C:3,}");

  Lists l;
  l.U32 = {1, 300};
  // The empty string in the middle leaves two spaces between a and b in the printed list.
  l.S = {"a", "", "b"};
  l.By = {{1}, {}};
  l.Colors = {Color::GREEN, static_cast<Color>(5)};
  l.Values.emplace_back().U32 = 1;
  std::string t = l.String();
  EXPECT_NE(t.find("U32:[1 300],"), std::string::npos) << t;
  EXPECT_NE(t.find("Colors:[GREEN 5],S:[a  b],By:[[1] []],"), std::string::npos) << t;
  EXPECT_NE(t.find("Msgs:[]*Scalars{},Values:[]Scalars{Scalars{F:0,"), std::string::npos) << t;

  Maps mp;
  // The entries are given with b first but must print in key order, so the text does not depend on
  // how the map was filled.
  mp.Attributes = {{"b", "2"}, {"a", "1"}};
  mp.ById[3].U32 = 1;
  t = mp.String();
  EXPECT_NE(t.find("Attributes:map[string]string{a: 1,b: 2,},ById:map[int32]*Scalars{3: "
                   "&Scalars{F:0,"),
            std::string::npos)
      << t;
}

TEST(GenTextTest, Floats) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {1e6f, "1e+06"},
      {123456, "123456"},
      {0.0001f, "0.0001"},
      {0.00001f, "1e-05"},
      {-100, "-100"},
      {7.25f, "7.25"},
      {0.1f, "0.1"},
      {1.5e10f, "1.5e+10"},
      {1234567, "1.234567e+06"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) {
    Lists l;
    l.F = {c.v};
    EXPECT_NE(l.String().find(std::string("F:[") + c.want + "]"), std::string::npos) << l.String();
  }
}

TEST(GenJsonTest, WritesDeclaredNamesAndLeavesDefaultsOut) {
  Scalars s;
  s.F = 1.5f;
  s.I64 = 5;
  s.U32 = 7;
  s.S = "x\"";
  s.By = {1, 2, 3};
  s.Color = Color::BLUE;
  s.Load_1 = -3;
  // The 64-bit number is quoted and the 32-bit one is not, since many JSON readers hold numbers as
  // doubles and would round large ones. AQID is the base64 form of the bytes 1, 2, 3.
  EXPECT_EQ(s.MarshalJSON(),
            R"({"f":1.5,"i64":"5","u32":7,"s":"x\"","by":"AQID","color":"BLUE","load_1":-3})");
  // By-value messages are written even when empty, as on the wire, while absent optional ones and
  // the unset oneof are left out.
  EXPECT_EQ(Frame{}.MarshalJSON(), R"({"hdr":{},"holder":{"value":{},"remote_value":{}}})");
  EXPECT_EQ(Ids{}.MarshalJSON(), R"({"eui":"","nwk_key":""})");

  Frame f;
  f.Payload = Frame_Scalars{runtime::Ptr<Scalars>(Scalars{})};
  f.Header.Kind = static_cast<Color>(9);
  EXPECT_EQ(f.MarshalJSON(),
            R"({"hdr":{"kind":9},"scalars":{},"holder":{"value":{},"remote_value":{}}})");
  f.Payload = Frame_Scalars{};  // a case holding no message is left out, as on the wire
  EXPECT_EQ(f.MarshalJSON(), R"({"hdr":{"kind":9},"holder":{"value":{},"remote_value":{}}})");
  Maps mp;
  // JSON object keys are strings, so the integer key -1 is quoted.
  mp.ById[-1].B = true;
  mp.Colors["z"] = Color::GREEN;
  EXPECT_EQ(mp.MarshalJSON(), R"({"by_id":{"-1":{"b":true}},"colors":{"z":"GREEN"}})");
  Lists l;
  // JSON has no number for NaN, so it goes out as a string. Exponents have no leading zero here,
  // 1e-7, unlike the text form, which writes 1e-05.
  l.F = {std::numeric_limits<float>::quiet_NaN(), 1e-7f, 1e21f};
  EXPECT_EQ(l.MarshalJSON(), R"({"f":["NaN",1e-7,1e+21]})");
}

TEST(GenJsonTest, ReadsBothNames) {
  Scalars s;
  // Besides both spellings of a name, the input has a 32-bit number in quotes, a float given as
  // "NaN", an unknown field with nested content to skip and a null; none of them may fail the
  // read.
  ASSERT_TRUE(s.UnmarshalJSON(R"({"load_1": 4, "load1": 3, "uses32BitFCnt": "2", "i64": "-9",
      "color": "GREEN", "by": "AQID", "f": "NaN", "unknown": {"x": [1]}, "s": null})")
                  .ok());
  EXPECT_EQ(s.Load_1, 3);  // the JSON name wins when both come
  EXPECT_EQ(s.Uses32BitFCnt, 2u);
  EXPECT_EQ(s.I64, -9);
  EXPECT_EQ(s.Color, Color::GREEN);
  EXPECT_EQ(s.By, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(std::isnan(s.F));
  ASSERT_TRUE(s.UnmarshalJSON(R"({"color": 61})").ok());
  EXPECT_EQ(s.Color, Color::BLUE);

  // In order: an unknown enumeration name, a negative and a fractional value for an unsigned
  // field, a number for a string, an array at the top level, text that is not base64, and an
  // unfinished object.
  for (const char* bad : {R"({"color": "PURPLE"})", R"({"u32": -1})", R"({"u32": 1.5})",
                          R"({"s": 1})", R"([1])", R"({"by": "*"})", "{"}) {
    Scalars x;
    EXPECT_FALSE(x.UnmarshalJSON(bad).ok()) << bad;
  }
  Ids ids;
  // The text is too short for an eight-byte identifier.
  EXPECT_FALSE(ids.UnmarshalJSON(R"({"eui": "0102"})").ok());

  // A populated message goes through JSON and back unchanged.
  Frame f;
  // The message mixes a by-value header, raw bytes, a oneof case, lists and nested optional
  // messages, so one round trip covers many ways of holding data.
  f.Header.Major = 2;
  f.MIC = {0xFF, 0};
  f.Payload = Frame_Lists{runtime::Ptr<Lists>(Lists{})};
  f.GetLists();
  std::get<Frame_Lists>(f.Payload).Lists->Values.resize(2);
  std::get<Frame_Lists>(f.Payload).Lists->Nonces.emplace_back().bytes = {0xAB, 0xCD};
  f.Holder.Inner = runtime::Ptr<Holder_Inner>(Holder_Inner{});
  f.Holder.Inner->Child.emplace().Mode = Holder_Inner_Mode::ON;
  Frame back;
  ASSERT_TRUE(back.UnmarshalJSON(f.MarshalJSON()).ok()) << f.MarshalJSON();
  EXPECT_TRUE(back.Equal(f)) << back.String() << "\n" << f.String();
  Ids id2;
  id2.EUI.bytes[0] = 0xA0;
  id2.Addr.emplace().bytes = {1, 2, 3, 4};
  Ids id2back;
  ASSERT_TRUE(id2back.UnmarshalJSON(id2.MarshalJSON()).ok());
  EXPECT_TRUE(id2back.Equal(id2)) << id2.MarshalJSON();
}

TEST(GenAccessorTest, GettersWorkOnAbsentMessages) {
  // The free getters accept a null message and answer with the field's default, so callers need no
  // check of their own.
  const Frame* none = nullptr;
  EXPECT_EQ(GetKind(none), Color::RED);
  EXPECT_EQ(GetScalars(none), nullptr);
  EXPECT_TRUE(GetMIC(none).empty());
  EXPECT_EQ(GetHolder(none).String(), Holder{}.String());
  Frame f;
  f.Header.Kind = Color::GREEN;
  // Frame has no Kind of its own; the getter reads it from the by-value Header.
  EXPECT_EQ(f.GetKind(), Color::GREEN);
  EXPECT_EQ(GetKind(&f), Color::GREEN);
  EXPECT_EQ(GetRemote(&f.Holder), nullptr);
  // Getters chain through an absent message: GetRemote gives null, and GetCount turns that null
  // into 0.
  EXPECT_EQ(GetCount(GetRemote(&f.Holder)), 0u);
  f.MutableLists().U32 = {1};
  f.MutableLists().U32.push_back(2);  // the held case is kept
  EXPECT_EQ(f.GetLists()->U32.size(), 2u);
  f.MutableScalars();  // another case replaces it
  EXPECT_EQ(f.GetLists(), nullptr);
  ASSERT_NE(f.GetScalars(), nullptr);
  f.Reset();
  EXPECT_TRUE(f.Equal(Frame{}));
}

TEST(GenEnumTest, NamesAndTables) {
  EXPECT_EQ(String(Color::BLUE), "BLUE");
  EXPECT_EQ(String(static_cast<Color>(10)), "10");
  EXPECT_EQ(String(static_cast<Color>(-1)), "-1");
  EXPECT_EQ(Color_value.find("BLUE"), 61);
  // Lookup by name is case-sensitive, and an unknown name gives an empty result.
  EXPECT_FALSE(Color_value.find("blue"));
  EXPECT_EQ(Color_name.find(1), "GREEN");
}

TEST(GenRegistryTest, FilesMessagesAndEnums) {
  const auto& r = runtime::Registry::Global();
  auto file = r.FindFile("gentest/all.proto");
  // Stops the test when fewer than two bytes are there, as the next lines index them.
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file[0], 0x1F);
  EXPECT_EQ(file[1], 0x8B);
  const auto* inner = r.FindMessage("gentest.Holder.Inner");
  ASSERT_NE(inner, nullptr);
  // A path holds the index at each nesting level: 5 is the sixth top-level message of the file and
  // 0 its first nested one. The enumeration below adds one more 0 for its place inside Inner.
  EXPECT_EQ(std::vector<int>(inner->path.begin(), inner->path.end()), (std::vector<int>{5, 0}));
  auto d = Holder_Inner::Descriptor();
  // Comparing the pointers shows that the message's descriptor and the registry share one copy of
  // the file bytes.
  EXPECT_EQ(d.file.data(), file.data());
  const auto* mode = r.FindEnum("gentest.Holder_Inner_Mode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(std::vector<int>(mode->path.begin(), mode->path.end()), (std::vector<int>{5, 0, 0}));

  // Map entry types are found by name and work like any message; key and value are always
  // written, as the map writes them.
  struct EntryCase {
    const char* name;
    std::vector<int> path;
    const char* wire;
    const char* json;
  } entries[] = {
      {"gentest.Maps.AttributesEntry", {2, 0}, "0A 01 6B 12 01 76", R"({"key":"k","value":"v"})"},
      {"gentest.Maps.ByIdEntry", {2, 1}, "08 00 12 00", R"({"key":0,"value":{}})"},
  };
  for (const auto& c : entries) {
    const auto* e = r.FindMessage(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    ASSERT_NE(e->create, nullptr) << c.name;
    EXPECT_EQ(std::vector<int>(e->path.begin(), e->path.end()), c.path) << c.name;
    // The object comes back as void*, so it must be handled and finally destroyed through the
    // functions of the same registry entry, which know its real type.
    void* m = e->create();
    ASSERT_TRUE(e->unmarshal(m, runtime::AsBytes(FromHexString(c.wire))).ok()) << c.name;
    EXPECT_EQ(ToSpacedHex(e->marshal(m)), c.wire) << c.name;
    EXPECT_EQ(e->marshal_json(m), c.json) << c.name;
    e->destroy(m);
  }

  // A message found by name works through its type-erased operations.
  const auto* t = r.FindMessage("gentest.Scalars");
  ASSERT_NE(t, nullptr);
  void* m = t->create();
  ASSERT_TRUE(t->unmarshal(m, runtime::AsBytes(FromHexString("28 05"))).ok());
  EXPECT_EQ(t->marshal_json(m), R"({"u32":5})");
  t->destroy(m);
}

}  // namespace
}  // namespace crv::gentest
