/*
 * Pins down the behaviour of the API's statistics messages: their wire bytes, decode errors,
 * merging, equality, text form, JSON and null-tolerant getters. Most tests compare with literal
 * bytes or strings, so a change in the encoding or in an error text shows up here even if encoder
 * and decoder still agree with each other. The last two tests pass every message type through
 * shared schema helpers, once with set fields and once as fuzzed input.
 */
#include <cmath>
#include <limits>

#include "api/api.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

TEST(ApiSchemaTest, Encodings) {
  // A key is the field number shifted left by 3, plus the wire type. Rate15 is field 3 as fixed32,
  // so 3 * 8 + 5 = 29 = 0x1D, followed by 1.0f (0x3F800000) with its lowest byte first.
  Rates rate15;
  rate15.Rate15 = 1.0f;
  // Heap is field 10, not 3 as its place in the struct suggests: 10 * 8 + 0 = 0x50.
  ComponentStats_MemoryStats heap;
  heap.Heap = 1;
  SystemStats empty_load;
  // A nested message that is present but empty is still written, as its key and a length of 0; an
  // absent one leaves no bytes. Presence thus survives a round trip.
  empty_load.Load.emplace();
  ComponentStats uptime;
  // 300 takes two varint bytes: the low seven bits, 0x2C, with the continuation bit make AC, and
  // 300 >> 7 = 2 follows.
  uptime.Uptime = 300;
  Percentiles p99;
  p99.Percentile99 = 2.0f;
  Rates negative_zero;
  // Negative zero compares equal to zero and is left out like it, so its sign is lost in encoding.
  negative_zero.Rate1 = -0.0f;

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"zero Rates", Rates{}.Marshal(), ""},
      {"Rate15", rate15.Marshal(), "1D 00 00 80 3F"},
      {"Heap", heap.Marshal(), "50 01"},
      {"empty Load", empty_load.Marshal(), "0A 00"},
      {"no Load", SystemStats{}.Marshal(), ""},
      {"zero ComponentStats", ComponentStats{}.Marshal(), ""},
      {"Uptime", uptime.Marshal(), "08 AC 02"},
      {"Percentile99", p99.Marshal(), "4D 00 00 00 40"},
      {"negative zero left out", negative_zero.Marshal(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSpacedHex(c.got), c.want) << c.name;
}

// Checks the exact text for each kind of malformed input. The messages name the innermost message
// by its short name, so a fault in either MemoryStats reads the same. For example "1A 01 00" is
// field 3 with a length of 1, and the single byte 00 inside it is the illegal tag.
TEST(ApiSchemaTest, DecodeErrors) {
  static constexpr struct Case {
    const char* name;
    // DecodeError gives the error's text, so one table can hold cases for different message types.
    std::string (*decode)(std::string_view);
    // For the negative tag, 80 80 80 80 40 is 0x40 << 28 = 2^34; shifted right by 3 it is 2^31,
    // which as a signed 32-bit number is -2147483648. Lengths wrap the same way: 80 80 80 80 08 is
    // 2^31 and FF FF FF FF 0F is -1.
    const char* hex;
    const char* want;
  } cases[] = {
      {"tag 0", DecodeError<Rates>, "00", "proto: Rates: illegal tag 0 (wire type 0)"},
      {"tag 0 wire type 2", DecodeError<Rates>, "02", "proto: Rates: illegal tag 0 (wire type 2)"},
      // The field number keeps the low 32 bits of key >> 3, so this one is negative.
      {"negative tag", DecodeError<Rates>, "80 80 80 80 40",
       "proto: Rates: illegal tag -2147483648 (wire type 0)"},
      {"fixed32 cut", DecodeError<Rates>, "0D 00", "unexpected EOF"},
      {"wrong wire type", DecodeError<Rates>, "08 00", "proto: wrong wireType = 0 for field Rate1"},
      {"end group", DecodeError<Rates>, "0C", "proto: Rates: wiretype end group for non-group"},
      {"key overflow", DecodeError<Rates>, "FF FF FF FF FF FF FF FF FF FF 01",
       "proto: integer overflow"},
      {"key cut", DecodeError<Rates>, "80", "unexpected EOF"},
      {"unknown varint cut", DecodeError<Rates>, "50 FF", "unexpected EOF"},
      {"unknown span past end", DecodeError<Rates>, "52 05 00", "unexpected EOF"},
      {"unknown negative length", DecodeError<Rates>, "52 80 80 80 80 08",
       "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", DecodeError<Rates>, "56", "proto: illegal wireType 6"},
      {"unknown wire type 7", DecodeError<Rates>, "57 00", "proto: illegal wireType 7"},
      {"unknown group left open", DecodeError<Rates>, "53 08 01", "unexpected EOF"},
      {"nested negative length", DecodeError<SystemStats>, "0A FF FF FF FF 0F",
       "proto: negative length found during unmarshaling"},
      {"nested length past end", DecodeError<SystemStats>, "0A 05 0D 00", "unexpected EOF"},
      {"GcCpuFraction as varint", DecodeError<ComponentStats>, "28 00",
       "proto: wrong wireType = 0 for field GcCpuFraction"},
      {"illegal tag in nested memory", DecodeError<ComponentStats>, "1A 01 00",
       "proto: MemoryStats: illegal tag 0 (wire type 0)"},
      {"same text for both MemoryStats", DecodeError<SystemStats>, "1A 01 00",
       "proto: MemoryStats: illegal tag 0 (wire type 0)"},
      {"Loadstats end group", DecodeError<SystemStats>, "0A 01 0C",
       "proto: Loadstats: wiretype end group for non-group"},
      {"CPUStats wrong wire type", DecodeError<ComponentStats>, "12 01 08",
       "proto: wrong wireType = 0 for field User"},
      {"Memory wrong wire type", DecodeError<ComponentStats_MemoryStats>, "55 00 00 00 00",
       "proto: wrong wireType = 5 for field Heap"},
      {"nested message as varint", DecodeError<SystemStats>, "10 00",
       "proto: wrong wireType = 0 for field Cpu"},
      // End group is checked before the field number, the field number before the wire type.
      {"end group of field 0", DecodeError<Rates>, "04",
       "proto: Rates: wiretype end group for non-group"},
      {"tag 0 with wire type 6", DecodeError<Rates>, "06",
       "proto: Rates: illegal tag 0 (wire type 6)"},
      {"Percentiles name", DecodeError<Percentiles>, "00",
       "proto: Percentiles: illegal tag 0 (wire type 0)"},
  };
  // The case's name is printed on failure, since several cases share the same wanted text.
  for (const auto& c : cases) EXPECT_EQ(c.decode(FromHexString(c.hex)), c.want) << c.name;
}

TEST(ApiSchemaTest, ErrorValuesAreTheFileOwn) {
  EXPECT_EQ(ErrIntOverflowApi().message(), "proto: integer overflow");
  EXPECT_EQ(ErrInvalidLengthApi().message(), "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrUnexpectedEndOfGroupApi().message(), "proto: unexpected end of group");
  Rates r;
  // Compares the error values and not just their texts, so a caller can tell the faults apart by
  // comparing. The input is a varint of eleven bytes, while 64 bits fit in ten.
  EXPECT_EQ(r.Unmarshal(FromHexString("FF FF FF FF FF FF FF FF FF FF 01")).error(),
            ErrIntOverflowApi());
  // 0x52 is field 10 with a length, unknown to Rates; the length decodes to -1.
  EXPECT_EQ(r.Unmarshal(FromHexString("52 FF FF FF FF 0F")).error(), ErrInvalidLengthApi());
  // Truncated input gives the runtime's shared error, not one of the API's own.
  EXPECT_EQ(r.Unmarshal(FromHexString("0D 00")).error(), runtime::ErrUnexpectedEOF());
}

TEST(ApiSchemaTest, DecodeSkipsUnknownFieldsAndGroups) {
  // Field 3 of the memory message is unknown: dropped, and gone after encoding again.
  ComponentStats_MemoryStats mem;
  // 18 05 is field 3 as a varint, 50 07 is Heap.
  ASSERT_TRUE(mem.Unmarshal(FromHexString("18 05 50 07")).ok());
  EXPECT_EQ(mem.Heap, 7u);
  EXPECT_EQ(ToSpacedHex(mem.Marshal()), "50 07");

  // An unknown group with a nested group inside, then a known field.
  Rates r;
  // 53 opens group 10 and 5B group 11; 5C and 54 close them. The 08 01 inside must be skipped as
  // group content: read as a field of Rates it would fail with a wrong wire type for Rate1. 0D
  // then sets Rate1 to 1.
  ASSERT_TRUE(r.Unmarshal(FromHexString("53 5B 08 01 5C 0A 00 54 0D 00 00 80 3F")).ok());
  EXPECT_EQ(r.Rate1, 1.0f);
  EXPECT_EQ(ToSpacedHex(r.Marshal()), "0D 00 00 80 3F");

  // Every other wire type of an unknown field.
  ASSERT_TRUE(
      r.Unmarshal(FromHexString("51 01 02 03 04 05 06 07 08 5D 01 02 03 04 62 02 AA BB")).ok());

  // Hostile nesting of groups neither exhausts the stack nor loses the field after it.
  std::string deep(100000, '\x53');
  // 0x53 opens and 0x54 closes a group of field 10, so this is 100000 balanced levels.
  deep += std::string(100000, '\x54');
  const std::string err = DecodeError<Rates>(deep + FromHexString("0D 00 00 80 3F"));
  // Both outcomes are accepted: the groups are skipped, or the decoder refuses at a depth limit.
  EXPECT_TRUE(err.empty() || err == "proto: max nesting depth exceeded") << err;
  // Without the closing bytes the input ends inside a group, which must read like any other cut
  // input.
  EXPECT_EQ(DecodeError<Rates>(std::string(100000, '\x53')), "unexpected EOF");
}

TEST(ApiSchemaTest, DecodeMergesIntoExistingValues) {
  SystemStats s;
  // Field 1 comes twice, first with Load1 = 1 and then with Load5 = 2. The second occurrence is
  // merged into the first, so both values remain.
  ASSERT_TRUE(s.Unmarshal(FromHexString("0A 05 0D 00 00 80 3F 0A 05 15 00 00 00 40")).ok());
  ASSERT_TRUE(s.Load);
  EXPECT_EQ(s.Load->Load1, 1.0f);
  EXPECT_EQ(s.Load->Load5, 2.0f);

  Rates r;
  r.Rate1 = 1;
  r.Rate5 = 2;
  // Unmarshal does not reset the message: Rate1 is overwritten with 3 (0x40400000), and Rate5,
  // which is not in the input, keeps its 2. A caller who wants just the decoded values has to
  // start from a fresh message.
  ASSERT_TRUE(r.Unmarshal(FromHexString("0D 00 00 40 40")).ok());
  EXPECT_EQ(r.Rate1, 3.0f);
  EXPECT_EQ(r.Rate5, 2.0f);

  // A fault keeps what came before it.
  Rates partial;
  // Rate1 is complete, then Rate5 has one byte of its four.
  EXPECT_FALSE(partial.Unmarshal(FromHexString("0D 00 00 80 3F 15 00")).ok());
  EXPECT_EQ(partial.Rate1, 1.0f);

  Rates empty;
  // No bytes at all are a valid message with every field at zero.
  ASSERT_TRUE(empty.Unmarshal(std::string_view()).ok());
  EXPECT_TRUE(empty.Equal(Rates{}));
}

TEST(ApiSchemaTest, FloatEquality) {
  Rates nan;
  nan.Rate5 = std::numeric_limits<float>::quiet_NaN();
  // One key byte and four value bytes. NaN is unequal to zero, so it is not left out.
  EXPECT_EQ(nan.Size(), 5u);  // written
  // Fields compare as floats do, so a message holding NaN is unequal even to itself; Equal cannot
  // be used to check a round trip of such a message.
  EXPECT_FALSE(nan.Equal(nan));
  Percentiles pnan;
  pnan.Percentile50 = std::nanf("");
  EXPECT_FALSE(pnan.Equal(pnan));

  Rates neg;
  neg.Rate1 = -0.0f;
  EXPECT_TRUE(neg.Equal(Rates{}));

  SystemStats a, b;
  EXPECT_TRUE(a.Equal(b));
  // Presence counts: an empty Cpu differs from an absent one, whichever side has it.
  a.Cpu.emplace();
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
  b.Cpu.emplace();
  EXPECT_TRUE(a.Equal(b));

  const Rates* none = nullptr;
  // A null message is unequal even to one with all fields at zero.
  EXPECT_FALSE(Rates{}.Equal(none));
}

TEST(ApiSchemaTest, TextForm) {
  auto rate1 = [](float v) {
    Rates r;
    r.Rate1 = v;
    return r.String();
  };
  // Numbers from 0.0001 to below 1e6 are written plainly, others with an exponent of at least two
  // digits. The digits are the fewest that give the same float back, hence 0.1 and not
  // 0.10000000149.
  EXPECT_EQ(rate1(0.5f), "&Rates{Rate1:0.5,Rate5:0,Rate15:0,}");
  EXPECT_EQ(rate1(1e6f), "&Rates{Rate1:1e+06,Rate5:0,Rate15:0,}");
  EXPECT_EQ(rate1(123456.f), "&Rates{Rate1:123456,Rate5:0,Rate15:0,}");
  EXPECT_EQ(rate1(0.0001f), "&Rates{Rate1:0.0001,Rate5:0,Rate15:0,}");
  EXPECT_EQ(rate1(1e-05f), "&Rates{Rate1:1e-05,Rate5:0,Rate15:0,}");
  EXPECT_EQ(rate1(0.1f), "&Rates{Rate1:0.1,Rate5:0,Rate15:0,}");
  EXPECT_EQ(rate1(-2.5f), "&Rates{Rate1:-2.5,Rate5:0,Rate15:0,}");
  // Covers both sides of the switch to exponents, the largest finite float, the smallest
  // subnormal, 2^24 and the values that are no finite number.
  const std::pair<float, const char*> floats[] = {
      {100000.f, "100000"},
      {1234567.f, "1.234567e+06"},
      {0.00012345f, "0.00012345"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {16777216.f, "1.6777216e+07"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : floats) {
    EXPECT_EQ(rate1(v), std::string("&Rates{Rate1:") + want + ",Rate5:0,Rate15:0,}") << want;
  }
  // The free function takes a pointer, and null prints as "nil", the same word that stands for an
  // absent nested message.
  EXPECT_EQ(String(static_cast<const Rates*>(nullptr)), "nil");

  ComponentStats_MemoryStats heap;
  heap.Heap = 1;
  EXPECT_EQ(heap.String(), "&ComponentStats_MemoryStats{Memory:0,Swap:0,Heap:1,Stack:0,}");
  EXPECT_EQ(SystemStats{}.String(), "&SystemStats{Load:nil,Cpu:nil,Memory:nil,}");

  SystemStats s;
  s.Load.emplace().Load1 = 1.5f;
  // A nested message prints under its full type name, SystemStats_Loadstats, whereas error texts
  // say just Loadstats.
  EXPECT_EQ(s.String(),
            "&SystemStats{Load:&SystemStats_Loadstats{Load1:1.5,Load5:0,Load15:0,},Cpu:nil,"
            "Memory:nil,}");
  ComponentStats c;
  c.Goroutines = 12;
  c.GcCpuFraction = 0.25f;
  EXPECT_EQ(c.String(),
            "&ComponentStats{Uptime:0,Cpu:nil,Memory:nil,Goroutines:12,GcCpuFraction:0.25,}");
}

TEST(ApiSchemaTest, Json) {
  ComponentStats c;
  c.Uptime = 5;
  c.GcCpuFraction = 0.25f;
  c.Memory.emplace().Heap = 3;
  // Declared names, zero values left out, 64-bit integers as strings.
  EXPECT_EQ(c.MarshalJSON(), R"({"uptime":"5","memory":{"heap":"3"},"gc_cpu_fraction":0.25})");
  // An all-zero message is still an object, not null or empty text.
  EXPECT_EQ(Rates{}.MarshalJSON(), "{}");

  // Both the declared and the JSON name are read; unknown keys are ignored.
  for (const char* json :
       {R"({"gc_cpu_fraction":0.5,"other":[1,{"x":2}]})", R"({"gcCpuFraction":0.5})"}) {
    ComponentStats in;
    ASSERT_TRUE(in.UnmarshalJSON(json).ok()) << json;
    EXPECT_EQ(in.GcCpuFraction, 0.5f) << json;
  }
  // Where both names come, the JSON name wins whatever the order.
  for (const char* json : {R"({"gc_cpu_fraction":0.5,"gcCpuFraction":0.25})",
                           R"({"gcCpuFraction":0.25,"gc_cpu_fraction":0.5})"}) {
    ComponentStats both;
    ASSERT_TRUE(both.UnmarshalJSON(json).ok()) << json;
    EXPECT_EQ(both.GcCpuFraction, 0.25f) << json;
  }
  // Floats that are no numbers travel as strings.
  Rates special;
  special.Rate1 = std::numeric_limits<float>::quiet_NaN();
  special.Rate5 = std::numeric_limits<float>::infinity();
  special.Rate15 = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(special.MarshalJSON(), R"({"rate1":"NaN","rate5":"Infinity","rate15":"-Infinity"})");
  Rates special_in;
  ASSERT_TRUE(special_in.UnmarshalJSON(special.MarshalJSON()).ok());
  // NaN needs isnan, as comparing it for equality would fail even after a correct round trip.
  EXPECT_TRUE(std::isnan(special_in.Rate1));
  EXPECT_EQ(special_in.Rate5, std::numeric_limits<float>::infinity());
  EXPECT_EQ(special_in.Rate15, -std::numeric_limits<float>::infinity());

  ComponentStats in;
  // 64-bit integers are read both as numbers and as strings, although they are written as strings.
  ASSERT_TRUE(in.UnmarshalJSON(R"({"uptime":7,"goroutines":"9"})").ok());
  EXPECT_EQ(in.Uptime, 7u);
  EXPECT_EQ(in.Goroutines, 9u);
  EXPECT_FALSE(in.UnmarshalJSON("{").ok());
  EXPECT_FALSE(in.UnmarshalJSON(R"({"uptime":"x"})").ok());
}

// A float at either end of its range makes the trip through JSON; one beyond it is refused.
TEST(ApiSchemaTest, JsonKeepsTheFloatRange) {
  // 0x15 is the key of Rate5; the value is 0x7F7FFFFF, the largest finite float, and then the same
  // with the sign bit set. Starting from wire bytes fixes the exact bits before JSON is involved.
  for (const char* hex : {"15 FF FF 7F 7F", "15 FF FF 7F FF"}) {
    Rates m;
    ASSERT_TRUE(m.Unmarshal(FromHexString(hex)).ok()) << hex;
    ASSERT_EQ(std::fabs(m.Rate5), std::numeric_limits<float>::max()) << hex;
    Rates back;
    ASSERT_TRUE(back.UnmarshalJSON(m.MarshalJSON()).ok()) << m.MarshalJSON();
    EXPECT_TRUE(back.Equal(m)) << m.MarshalJSON();
  }
  // 3.5e38 is a valid double but lies beyond the largest float, about 3.4028235e38. It must fail
  // and not turn into infinity.
  for (const char* json : {R"({"rate5":3.5e38})", R"({"rate5":-3.5e38})"}) {
    Rates m;
    EXPECT_FALSE(m.UnmarshalJSON(json).ok()) << json;
  }
}

TEST(ApiSchemaTest, GettersOnAbsentMessages) {
  // The free getters accept a null message and give zero for numbers and null for nested messages,
  // so a chain of them needs no checks in between.
  const ComponentStats* none = nullptr;
  EXPECT_EQ(GetUptime(none), 0u);
  EXPECT_EQ(GetCpu(none), nullptr);
  EXPECT_EQ(GetGoroutines(none), 0u);
  EXPECT_EQ(GetGcCpuFraction(none), 0.0f);
  EXPECT_EQ(GetLoad(static_cast<const SystemStats*>(nullptr)), nullptr);
  EXPECT_EQ(GetRate15(static_cast<const Rates*>(nullptr)), 0.0f);
  EXPECT_EQ(GetPercentile99(static_cast<const Percentiles*>(nullptr)), 0.0f);
  EXPECT_EQ(GetHeap(static_cast<const ComponentStats_MemoryStats*>(nullptr)), 0u);
  EXPECT_EQ(GetTotal(static_cast<const SystemStats_MemoryStats*>(nullptr)), 0u);

  SystemStats s;
  // The member getter gives a pointer into the message, null while the nested message is absent.
  // It is valid only as long as that nested message stays in place.
  EXPECT_EQ(s.GetMemory(), nullptr);
  s.Memory.emplace().Used = 4;
  ASSERT_NE(s.GetMemory(), nullptr);
  EXPECT_EQ(s.GetMemory()->GetUsed(), 4u);
}

TEST(ApiSchemaTest, EveryMessageOperation) {
  Percentiles p;
  p.Percentile1 = 1;
  p.Percentile50 = 0.5f;
  p.Percentile99 = 99;
  // The list is the message's position among the declared types: {0} is the first, and {2, 1}
  // below is the second one nested in the third.
  test::schema::CheckOperations(p, "Percentiles", {0});

  Rates r;
  r.Rate1 = 1;
  r.Rate5 = 5;
  r.Rate15 = 15;
  test::schema::CheckOperations(r, "Rates", {1});

  SystemStats s;
  // The fractions used here, such as 0.75, 12.5 and 0.125, are exact in binary, so no rounding
  // enters the comparisons.
  s.Load.emplace().Load15 = 0.75f;
  s.Cpu.emplace().Percentage = 12.5f;
  s.Memory.emplace().Available = 1u << 30;
  test::schema::CheckOperations(s, "SystemStats", {2});
  test::schema::CheckOperations(*s.Load, "SystemStats_Loadstats", {2, 0});
  test::schema::CheckOperations(*s.Cpu, "SystemStats_CPUStats", {2, 1});
  test::schema::CheckOperations(*s.Memory, "SystemStats_MemoryStats", {2, 2});

  ComponentStats c;
  c.Uptime = 1;
  c.Cpu.emplace().User = 2;
  // 2^40 does not fit in 32 bits, so a Stack value cut to that width would be noticed.
  c.Memory.emplace().Stack = 1ull << 40;
  c.Goroutines = 3;
  c.GcCpuFraction = 0.125f;
  test::schema::CheckOperations(c, "ComponentStats", {3});
  test::schema::CheckOperations(*c.Cpu, "ComponentStats_CPUStats", {3, 0});
  test::schema::CheckOperations(*c.Memory, "ComponentStats_MemoryStats", {3, 1});

  // The full name joins nested messages with dots, where the C++ type has an underscore; kName
  // keeps the last part alone.
  EXPECT_EQ(Rates::kFullName, "api.Rates");
  EXPECT_EQ(SystemStats_Loadstats::kFullName, "api.SystemStats.Loadstats");
  EXPECT_EQ(SystemStats_Loadstats::kName, "Loadstats");
}

TEST(ApiSchemaTest, Fuzz) {
  SystemStats s;
  s.Load.emplace().Load1 = 1;
  s.Cpu.emplace().Idle = 2;
  s.Memory.emplace().Total = 300;
  ComponentStats c;
  c.Uptime = 99;
  c.Cpu.emplace().System = 1;
  c.Memory.emplace().Heap = 1 << 20;
  c.GcCpuFraction = 0.5f;
  Percentiles p;
  p.Percentile5 = 5;
  Rates r;
  r.Rate1 = 1;
  // Every decoder gets the encodings of all four messages, so each one also starts from bytes
  // meant for another type, with field numbers and wire types it does not expect.
  const std::vector<std::string> seeds = {s.Marshal(), c.Marshal(), p.Marshal(), r.Marshal()};
  test::schema::FuzzDecoder<Percentiles>(seeds, 1);
  test::schema::FuzzDecoder<Rates>(seeds, 2);
  test::schema::FuzzDecoder<SystemStats>(seeds, 3);
  test::schema::FuzzDecoder<SystemStats_Loadstats>(seeds, 4, 500);
  test::schema::FuzzDecoder<SystemStats_CPUStats>(seeds, 5, 500);
  test::schema::FuzzDecoder<SystemStats_MemoryStats>(seeds, 6, 500);
  test::schema::FuzzDecoder<ComponentStats>(seeds, 7);
  test::schema::FuzzDecoder<ComponentStats_CPUStats>(seeds, 8, 500);
  test::schema::FuzzDecoder<ComponentStats_MemoryStats>(seeds, 9, 500);
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api
