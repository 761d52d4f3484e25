// The payload runner beside bare Duktape doing the same run, and the LPP format's Decode beside a
// hand-written loop filling the same field map.
#include <benchmark/benchmark.h>
#include <duktape.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/handler/cayennelpp/cayennelpp.h"
#include "core/handler/functions/runner.h"

namespace {

using crv::core::types::JSONValue;
namespace functions = crv::core::handler::functions;

// Under kScript these decode to temperature 0x09c4 = 2500 / 100 = 25, humidity 0x1770 = 6000 / 100
// = 60, battery 37 / 10 = 3.7 and counter 0x00012c = 300; low is false because 3.7 is not below 3.
const std::vector<std::uint8_t> kBytes = {0x09, 0xc4, 0x17, 0x70, 0x25, 0x00, 0x01, 0x2c};

// A ten-line Decoder in the frame the uplink chain runs it in.
const std::string kScript =
    "\n\t\t"
    "function Decoder(bytes, port) {\n"
    "  var decoded = {};\n"
    "  decoded.temperature = ((bytes[0] << 8) | bytes[1]) / 100;\n"
    "  decoded.humidity = ((bytes[2] << 8) | bytes[3]) / 100;\n"
    "  decoded.battery = bytes[4] / 10;\n"
    "  decoded.counter = (bytes[5] << 16) | (bytes[6] << 8) | bytes[7];\n"
    "  decoded.port = port;\n"
    "  decoded.low = decoded.battery < 3;\n"
    "  return decoded;\n"
    "}"
    ";\n\t\tDecoder(payload.slice(0), port);\n\t";

// Default heap, the two globals, the same script, the result read into fields, heap destroyed.
void BM_BareDuktape(benchmark::State& state) {
  for (auto _ : state) {
    // A new heap for each iteration keeps globals of one run from reaching the next, and puts the
    // cost of creating and destroying it inside the measured time.
    duk_context* ctx = duk_create_heap_default();
    duk_push_array(ctx);
    for (std::size_t i = 0; i < kBytes.size(); ++i) {
      duk_push_number(ctx, kBytes[i]);
      // The array sits at -2 because the number was just pushed above it; the call pops the
      // number, leaving the array on top for the next round.
      duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    duk_put_global_string(ctx, "payload");
    duk_push_number(ctx, 1);
    duk_put_global_string(ctx, "port");
    // On success the value of the script's last expression, the decoded object, is left on top of
    // the stack, where duk_enum reads it.
    if (duk_peval_lstring(ctx, kScript.data(), kScript.size()) != 0) std::abort();
    JSONValue::Object fields;
    duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);
    // Passing 1 asks for the value as well: each step pushes the key at -2 and the value at -1,
    // and the last one pushes nothing.
    while (duk_next(ctx, -1, 1)) {
      JSONValue& v = fields[duk_get_string(ctx, -2)];
      // The script returns only numbers and one boolean, low, so two branches cover every field. A
      // field of another type added to kScript would need its own branch, as duk_get_number gives
      // NaN for a non-number.
      if (duk_is_boolean(ctx, -1)) {
        v = static_cast<bool>(duk_get_boolean(ctx, -1));
      } else {
        v = duk_get_number(ctx, -1);
      }
      // Key and value must both go, so that the enumerator is back at -1 for the next duk_next.
      duk_pop_2(ctx);
    }
    benchmark::DoNotOptimize(fields);
    // Also frees the result object and the enumerator, which are still on the stack.
    duk_destroy_heap(ctx);
  }
}
BENCHMARK(BM_BareDuktape);

void BM_RunCode(benchmark::State& state) {
  // Built once before the loop, so converting the bytes to a JSON array is not part of the
  // measured time.
  const functions::Values values{{"payload", JSONValue::Array(kBytes.begin(), kBytes.end())},
                                 {"port", 1}};
  for (auto _ : state) {
    crv::Result<JSONValue> r =
        functions::RunCode("Decoder", kScript, values, std::chrono::milliseconds(100));
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // kIsRate divides the count by the elapsed time, which is CPU time here because the benchmark
  // does not ask for real time.
  state.counters["runs_per_s_per_core"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("vs BM_BareDuktape goal <= 1.2");
}
BENCHMARK(BM_RunCode);

// One record of every type.
const std::vector<std::uint8_t> kLPP = {
    0x01, 0x00, 0x01,                                            // digital input
    0x02, 0x01, 0x00,                                            // digital output
    0x03, 0x02, 0xff, 0xfe,                                      // analog input
    0x04, 0x03, 0x00, 0x39,                                      // analog output
    0x05, 0x65, 0x01, 0x02,                                      // luminosity
    0x06, 0x66, 0x01,                                            // presence
    0x07, 0x67, 0x01, 0x10,                                      // temperature
    0x08, 0x68, 0x61,                                            // relative humidity
    0x09, 0x71, 0x04, 0xd2, 0xfb, 0x2e, 0x00, 0x00,              // accelerometer
    0x0a, 0x73, 0x27, 0xc4,                                      // barometric pressure
    0x0b, 0x86, 0xff, 0x9c, 0x00, 0x64, 0x00, 0x00,              // gyrometer
    0x0c, 0x88, 0x06, 0x76, 0x5f, 0xf2, 0x96, 0x0a, 0x00, 0x03, 0xe8,  // GPS
};

// Reads two bytes, high byte first; the cast to int16_t brings in the sign, so ff fe gives -2.
std::int32_t S16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
}
// No 24-bit type exists to cast to, so values with the top bit set have 2^24 subtracted: f2 96 0a
// is 15898122, which becomes -879094, a longitude of -87.9094.
std::int32_t S24(const std::uint8_t* p) {
  std::int32_t v = p[0] << 16 | p[1] << 8 | p[2];
  return v >= 0x800000 ? v - 0x1000000 : v;
}

// The key joins name and channel, as in temperature_7, so equal types on different channels stay
// apart, while a repeated pair overwrites the earlier value.
void Put(JSONValue::Object& f, const char* name, std::uint8_t channel, JSONValue v) {
  f.insert_or_assign(std::string(name) + "_" + std::to_string(channel), std::move(v));
}

// Takes six bytes, two for each axis. With div 1000, 04 d2 fb 2e 00 00 gives x 1.234, y -1.234 and
// z 0.
JSONValue XYZ(const std::uint8_t* p, float div) {
  return JSONValue::Object{{"x", static_cast<float>(S16(p)) / div},
                           {"y", static_cast<float>(S16(p + 2)) / div},
                           {"z", static_cast<float>(S16(p + 4)) / div}};
}

void BM_HandWrittenLPP(benchmark::State& state) {
  for (auto _ : state) {
    JSONValue::Object f;
    const std::uint8_t* p = kLPP.data();
    const std::uint8_t* end = p + kLPP.size();
    // A record starts with its channel and type bytes. Only these two are compared with the end,
    // so kLPP has to hold whole records.
    while (p + 2 <= end) {
      const std::uint8_t ch = p[0];
      const std::uint8_t* v = p + 2;
      // Records carry no length, so each case must move p past exactly the value bytes it read, or
      // the next header is read from the wrong place.
      switch (p[1]) {
        case 0: Put(f, "digital_in", ch, std::int64_t{v[0]}); p = v + 1; break;
        case 1: Put(f, "digital_out", ch, std::int64_t{v[0]}); p = v + 1; break;
        case 2: Put(f, "analog_in", ch, static_cast<float>(S16(v)) / 100); p = v + 2; break;
        case 3: Put(f, "analog_out", ch, static_cast<float>(S16(v)) / 100); p = v + 2; break;
        case 101: Put(f, "luminosity", ch, std::int64_t{v[0] << 8 | v[1]}); p = v + 2; break;
        case 102: Put(f, "presence", ch, std::int64_t{v[0]}); p = v + 1; break;
        case 103: Put(f, "temperature", ch, static_cast<float>(S16(v)) / 10); p = v + 2; break;
        case 104: Put(f, "relative_humidity", ch, static_cast<float>(v[0]) * 0.5f); p = v + 1; break;
        case 113: Put(f, "accelerometer", ch, XYZ(v, 1000)); p = v + 6; break;
        case 115:
          // Pressure is unsigned, unlike the temperature, and so does not go through S16: 27 c4 is
          // 10180, or 1018.0.
          Put(f, "barometric_pressure", ch, static_cast<float>(v[0] << 8 | v[1]) / 10);
          p = v + 2;
          break;
        case 134: Put(f, "gyrometer", ch, XYZ(v, 100)); p = v + 6; break;
        case 136:
          Put(f, "gps", ch,
              JSONValue::Object{{"latitude", static_cast<float>(S24(v)) / 10000},
                                {"longitude", static_cast<float>(S24(v + 3)) / 10000},
                                {"altitude", static_cast<float>(S24(v + 6)) / 100}});
          p = v + 9;
          break;
        // Without a known type the size of the value is unknown too, and the next record cannot be
        // found.
        default: std::abort();
      }
    }
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_HandWrittenLPP);

void BM_LPPDecode(benchmark::State& state) {
  for (auto _ : state) {
    crv::core::handler::cayennelpp::Decoder d;
    auto r = d.Decode(kLPP, 1);
    // kLPP has twelve records with distinct channels, and the three-axis and GPS records count as
    // one field each, hence 12.
    if (!r.ok() || r->fields.size() != 12) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("vs BM_HandWrittenLPP goal <= 1.3");
}
BENCHMARK(BM_LPPDecode);

}  // namespace

BENCHMARK_MAIN();
