/*
 * Decodes, prints and registers a message that has no fields. Both Unmarshal overloads end in
 * MergeWire, which checks that the input is well formed and keeps none of it. The JSON path parses
 * the text and then accepts an object or null through ReadJSON.
 */
#include "api/runtime/empty.h"

#include <ostream>

#include "api/runtime/wire.h"

namespace crv::api::runtime {

namespace {

// Built on first use, so it does not depend on the order in which static objects are initialised.
const FileErrors& Errs() {
  static const FileErrors e = MakeFileErrors();
  return e;
}

constexpr std::string_view kFile = "google/protobuf/empty.proto";

// The schema file with its one message, serialized and compressed with gzip.
constexpr std::uint8_t kFileDescriptor[] = {
    0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xE3, 0x92, 0x4E, 0xCF, 0xCF, 0x4F,
    0xCF, 0x49, 0xD5, 0x2F, 0x28, 0xCA, 0x2F, 0xC9, 0x4F, 0x2A, 0x4D, 0xD3, 0x4F, 0xCD, 0x2D, 0x28,
    0xA9, 0xD4, 0x03, 0x73, 0x85, 0xF8, 0x21, 0x92, 0x7A, 0x30, 0x49, 0x25, 0x76, 0x2E, 0x56, 0x57,
    0x90, 0x7C, 0x12, 0x1B, 0x58, 0xC8, 0x18, 0x00, 0xAF, 0x9D, 0xED, 0xAB, 0x3F, 0x00, 0x00, 0x00,
};
constexpr int kPath[] = {0};

}  // namespace

Status Empty::Unmarshal(std::span<const std::uint8_t> data) {
  Decoding d(data.size());
  return MergeWire(data.data(), data.data() + data.size(), d);
}

Status Empty::Unmarshal(std::string_view data) { return Unmarshal(AsBytes(data)); }

DescriptorRef Empty::Descriptor() { return {kFileDescriptor, kPath}; }

Status Empty::MergeWire(const std::uint8_t* p, const std::uint8_t* end, Decoding& d) {
  if (d.depth > kMaxDepth) return ErrMaxDepth();
  while (p < end) {
    const std::uint8_t* start = p;
    std::uint64_t key = 0;
    if (auto f = ReadVarint(p, end, key); f != Fault::kNone) return FaultError(f, Errs());
    // Only the low 32 bits of the number are kept and read as signed, so a large key can turn
    // negative and fail the check below.
    auto field = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 3));
    auto wt = static_cast<std::uint32_t>(key & 7);
    // Tested before the field number, so the byte 04, field 0 with wire type 4, is reported as a
    // stray end of group.
    if (wt == 4) return EndGroupError(kName);
    if (field <= 0) return IllegalTagError(kName, field, wt);
    // SkipField reads the key again itself, so the position goes back to the start of the field.
    p = start;
    CRV_RETURN_IF_ERROR(SkipField(p, end, Errs()));
  }
  return {};
}

void Empty::AppendText(std::string& out, std::string_view name) const {
  out += name;
  out += "{}";
}

void Empty::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.EndObject();
}

Status Empty::ReadJSON(const Json& j, int depth) {
  if (depth > kMaxDepth) return ErrMaxDepth();
  // JSON null leaves the message as it is and counts as success.
  if (IsNull(j)) return {};
  return ExpectObject(j, kName);
}

Status Empty::UnmarshalJSON(std::string_view json) {
  JsonDocument doc;
  CRV_RETURN_IF_ERROR(doc.Parse(json));
  return ReadJSON(doc.root(), 0);
}

std::string String(const Empty* m) { return m ? m->String() : "nil"; }

std::ostream& operator<<(std::ostream& os, const Empty& m) { return os << m.String(); }

namespace {

// The initialiser runs during static initialisation, so the type and its schema file are
// registered without an explicit call.
[[maybe_unused]] const bool kRegistered = [] {
  auto& r = Registry::Global();
  r.RegisterMessage(MessageTypeOf<Empty>(kFile));
  r.RegisterFile(kFile, kFileDescriptor);
  return true;
}();

}  // namespace

}  // namespace crv::api::runtime
