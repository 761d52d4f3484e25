/*
 * Holds the parts of the schema checks that do not depend on the message type: reading
 * descriptors, making hostile input, and keeping account of which types are fuzzed where.
 * FuzzDecoder requires its type to be in the fixed list here and notes it in a set shared by the
 * whole process. ExpectListedTypesFuzzed compares list and set, so it has to run after the
 * FuzzDecoder calls it judges.
 */
#include "testing/schema/schema.h"

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <set>

namespace crv::test::schema {

namespace {

// Every type that a FuzzDecoder call of a package test names, by full name.
constexpr std::string_view kFuzzedByPackage[] = {
    // api/api_test.cc
    "api.ComponentStats",
    "api.ComponentStats.CPUStats",
    "api.ComponentStats.MemoryStats",
    "api.Percentiles",
    "api.Rates",
    "api.SystemStats",
    "api.SystemStats.CPUStats",
    "api.SystemStats.Loadstats",
    "api.SystemStats.MemoryStats",
    // api/broker/broker_test.cc
    "broker.DeduplicatedDeviceActivationRequest",
    "broker.DeduplicatedUplinkMessage",
    "broker.Status",
    "broker.UplinkMessage",
    // api/discovery/discovery_test.cc
    "discovery.Announcement",
    "discovery.AnnouncementsResponse",
    "discovery.GetByAppEUIRequest",
    "discovery.Metadata",
    "discovery.MetadataRequest",
    // api/gateway/gateway_test.cc
    "gateway.LocationMetadata",
    "gateway.RxMetadata",
    "gateway.RxMetadata.Antenna",
    "gateway.Status",
    "gateway.Status.OSMetrics",
    "gateway.TxConfiguration",
    // api/handler/handler_test.cc
    "handler.Device",
    "handler.DeviceActivationResponse",
    "handler.DeviceList",
    "handler.DryUplinkResult",
    // api/protocol/lorawan/lorawan_test.cc
    "lorawan.ActivationMetadata",
    "lorawan.CFList",
    "lorawan.DLSettings",
    "lorawan.FCtrl",
    "lorawan.FHDR",
    "lorawan.JoinAcceptPayload",
    "lorawan.JoinRequestPayload",
    "lorawan.MACCommand",
    "lorawan.MACPayload",
    "lorawan.MHDR",
    "lorawan.Message",
    "lorawan.Metadata",
    "lorawan.TxConfiguration",
    // api/protocol/lorawan/device_test.cc
    "lorawan.Device",
    "lorawan.DeviceIdentifier",
    // api/protocol/lorawan/device_address_test.cc
    "lorawan.DevAddrRequest",
    "lorawan.DevAddrResponse",
    "lorawan.PrefixesRequest",
    "lorawan.PrefixesResponse",
    "lorawan.PrefixesResponse.PrefixMapping",
    // api/networkserver/networkserver_test.cc
    "networkserver.DevicesRequest",
    "networkserver.DevicesResponse",
    "networkserver.Status",
    // api/router/router_test.cc
    "router.DeviceActivationRequest",
    "router.GatewayStatusResponse",
    "router.Status",
    "router.UplinkMessage",
};

// Built on first use and kept for the life of the process. The transparent std::less<> lets
// count() take a string_view without making a std::string.
std::set<std::string, std::less<>>& Fuzzed() {
  static std::set<std::string, std::less<>> fuzzed;
  return fuzzed;
}

}  // namespace

google::protobuf::FileDescriptorProto ParseDescriptor(std::span<const std::uint8_t> gz) {
  // Reads gz in place, so the bytes must stay valid until the parse is done.
  google::protobuf::io::ArrayInputStream raw(gz.data(), static_cast<int>(gz.size()));
  google::protobuf::io::GzipInputStream in(&raw, google::protobuf::io::GzipInputStream::GZIP);
  google::protobuf::FileDescriptorProto file;
  // A failed parse fails the test but does not stop it; the caller still gets file, perhaps empty
  // or partly filled.
  EXPECT_TRUE(file.ParseFromZeroCopyStream(&in));
  return file;
}

std::string MessageAt(const google::protobuf::FileDescriptorProto& file,
                      const std::vector<int>& path) {
  // The first index picks a top-level message and each later one a message nested in the one
  // before: {0, 1} is the second nested type of the first message, named like "pkg.Outer.Inner".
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

bool FuzzedByPackage(std::string_view full_name) {
  // Only the exact name matches: "api.SystemStats" does not cover "api.SystemStats.CPUStats",
  // which has its own line in the list.
  return std::find(std::begin(kFuzzedByPackage), std::end(kFuzzedByPackage), full_name) !=
         std::end(kFuzzedByPackage);
}

void ExpectListedTypesFuzzed() {
  const auto& registry = api::runtime::Registry::Global();
  std::set<std::string_view> files;
  // The types fuzzed so far tell which schema files this test program answers for.
  for (const std::string& name : Fuzzed()) {
    if (const auto* type = registry.FindMessage(name)) files.insert(type->file);
  }
  // Without this check an empty set would make the loop below skip every name and pass.
  EXPECT_FALSE(files.empty()) << "no listed type was fuzzed";
  for (std::string_view name : kFuzzedByPackage) {
    const auto* type = registry.FindMessage(name);
    // A listed type that is not registered here, or whose file had no type fuzzed, is left out.
    // Once one type of a file is fuzzed, every listed type of that file must be.
    if (type == nullptr || files.count(type->file) == 0) continue;
    EXPECT_TRUE(Fuzzed().count(name))
        << name << " of " << type->file << " is listed in testing/schema/schema.cc but was not "
        << "fuzzed: fuzz it here, or take it off the list so that the schema fuzz test does";
  }
}

namespace detail {

void NoteFuzzed(std::string_view full_name) { Fuzzed().emplace(full_name); }

MutationOptions DecoderMutations(const std::vector<std::string>& seeds, int rounds) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte of "\x00"s as a string of length 1; as a plain literal it
  // would become empty. Keys are the field number shifted left by 3 plus the wire type, so field
  // 15 with type 7 gives 15 * 8 + 7 = 127, or 0x7F.
  return MutationOptions{
      .rounds = rounds,
      .runs =
          {
              "\xFF\xFF\xFF\xFF\x0F"s,                          // length -1
              "\x80\x80\x80\x80\x08"s,                          // length with bit 31 set
              "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s,  // varint of 11 bytes
              "\x7F"s,                  // field 15 of wire type 7, which does not exist
              "\x00"s,                  // field 0
              "\x0B"s,                  // a group of field 1 begun
              "\x0C"s,                  // and ended
              "\x0E"s,                  // field 1 of wire type 6
              "\x0F"s,                  // and 7
              "\xF8\xFF\xFF\xFF\x0F"s,  // the largest field number, 2^29 - 1
          },
      .splices = seeds,
  };
}

void ForEachCorruptedJSON(const std::string& json, std::mt19937_64& rng,
                          const std::function<void(const std::string&)>& f) {
  static constexpr std::string_view kJunk = "{}[]\",:0-e.\\u\x80\xFFtn";
  // An empty text has no position to pick, and the remainder by a size of 0 below would be
  // undefined.
  if (json.empty()) return;
  for (int k = 0; k < 4; ++k) {
    // Each round starts from a fresh copy, so f gets four separate texts with one fault apiece,
    // not one text with the faults piled up.
    std::string j = json;
    if (k == 0) {
      // The new length is at most size - 1, so the text really gets shorter: "{}" becomes "{" or
      // "".
      j.resize(rng() % j.size());
    } else {
      // The byte drawn may equal the one it replaces, so a text can reach f unchanged and still be
      // valid JSON.
      j[rng() % j.size()] = kJunk[rng() % kJunk.size()];
    }
    f(j);
  }
}

}  // namespace detail

}  // namespace crv::test::schema
