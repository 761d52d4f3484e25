// Tests of the recorded services, of a file that declares no message, of a choice named like its
// message, and of the well-known empty message as a field and as a message of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/runtime/empty.h"
#include "api/runtime/grpc_codec.h"
#include "api/runtime/registry.h"
#include "api/runtime/wire.h"
#include "gentest/services/none.crv.h"
#include "gentest/services/services.crv.h"
#include "testing/hex.h"

namespace crv::gentest::services {
namespace {

namespace runtime = ::crv::api::runtime;

using test::FromHexString;
using test::ToSpacedHex;

// Decodes hex into a fresh M and gives the error text, or "ok", so that an unexpected success
// shows up as a plain string mismatch.
template <typename M>
std::string ErrorOf(std::string_view hex) {
  M m;
  auto st = m.Unmarshal(FromHexString(hex));
  return st.ok() ? "ok" : st.error().message();
}

TEST(GenServiceTest, RecordedInDeclarationOrder) {
  EXPECT_EQ(kStreamsService.name, "services.Streams");
  EXPECT_EQ(kStreamsService.file, "gentest/services/services.proto");
  struct Row {
    std::string_view name, path, request, response;
    bool client, server;
  } want[] = {
      {"One", "/services.Streams/One", "services.Device", "services.Device", false, false},
      {"Put", "/services.Streams/Put", "services.Device", "google.protobuf.Empty", true, false},
      {"Get", "/services.Streams/Get", "google.protobuf.Empty", "services.Device", false, true},
      {"Both", "/services.Streams/Both", "services.Device", "services.Device", true, true},
  };
  // Fatal on mismatch, because the loop below indexes methods by the size of want.
  ASSERT_EQ(kStreamsService.methods.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& m = kStreamsService.methods[i];
    EXPECT_EQ(m.name, want[i].name);
    EXPECT_EQ(m.path, want[i].path);
    EXPECT_EQ(m.request, want[i].request);
    EXPECT_EQ(m.response, want[i].response);
    EXPECT_EQ(m.client_streaming, want[i].client) << m.name;
    EXPECT_EQ(m.server_streaming, want[i].server) << m.name;
  }
  EXPECT_EQ(kNothingService.name, "services.Nothing");
  EXPECT_TRUE(kNothingService.methods.empty());
}

TEST(GenServiceTest, FileWithoutMessagesRegistersItself) {
  ASSERT_EQ(kWatchService.methods.size(), 1u);
  EXPECT_EQ(kWatchService.methods[0].path, "/none.Watch/Devices");
  EXPECT_EQ(kWatchService.file, "gentest/services/none.proto");
  // Its error values exist like any file's (and link the file's registration in).
  EXPECT_EQ(ErrIntOverflowNone().message(), "proto: integer overflow");
  auto file = runtime::Registry::Global().FindFile("gentest/services/none.proto");
  // Fatal too, so that the two byte reads below stay in range.
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file[0], 0x1F);
  EXPECT_EQ(file[1], 0x8B);
}

TEST(GenChoiceNameTest, MemberRenamedGetterAndTextKeepTheName) {
  Device d;
  d.DeviceChoice = Device_Name{"x"};
  EXPECT_EQ(d.GetName(), "x");
  EXPECT_TRUE(std::holds_alternative<Device_Name>(d.GetDevice()));
  // The free getter accepts a null message and reports the choice as unset, that is
  // std::monostate.
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(GetDevice(static_cast<const Device*>(nullptr))));
  // Key 0A is field 1 with the one byte 78 ('x'). Key 22 is field 4, Always, which is written with
  // length 0 although nothing set it.
  EXPECT_EQ(ToSpacedHex(d.Marshal()), "0A 01 78 22 00");
  EXPECT_EQ(d.String(),
            "&Device{Device:&Device_Name{Name:x,},Nothing:nil,Always:google.protobuf.Empty{},"
            "Many:[]*Empty{},}");
  EXPECT_EQ(d.MarshalJSON(), R"({"name":"x","always":{}})");

  // The last case read wins; an empty text case is written.
  Device back;
  // Field 1 carries "x", then field 2 carries a two-byte nested Device whose own field 1 is an
  // empty string. The second replaces the first in the choice.
  ASSERT_TRUE(back.Unmarshal(FromHexString("0A 01 78 12 02 0A 00")).ok());
  ASSERT_NE(back.GetInner(), nullptr);
  EXPECT_EQ(back.GetInner()->GetName(), "");
  // The nested length grows from 2 to 4 because the inner Device writes its own Always (22 00)
  // after the empty name; the final 22 00 belongs to the outer one.
  EXPECT_EQ(ToSpacedHex(back.Marshal()), "12 04 0A 00 22 00 22 00");
  Device json;
  ASSERT_TRUE(json.UnmarshalJSON(R"({"inner":{"name":""}})").ok());
  EXPECT_TRUE(json.Equal(back));
}

TEST(GenEmptyTest, AsFieldSkipsWhatItCarries) {
  Device d;
  // Field 3 holds four bytes (field 1 = 1, field 2 = 2), field 4 holds two, and field 5 adds one
  // empty element to Many. The payloads are skipped and not kept, so every length is 0 when
  // encoded again.
  ASSERT_TRUE(d.Unmarshal(FromHexString("1A 04 08 01 10 02 22 02 08 01 2A 00")).ok());
  ASSERT_NE(d.GetNothing(), nullptr);
  EXPECT_EQ(d.GetMany().size(), 1u);
  EXPECT_EQ(ToSpacedHex(d.Marshal()), "1A 00 22 00 2A 00");
  EXPECT_EQ(d.String(),
            "&Device{Device:<nil>,Nothing:&google.protobuf.Empty{},"
            "Always:google.protobuf.Empty{},Many:[]*Empty{&google.protobuf.Empty{},},}");
  EXPECT_EQ(d.MarshalJSON(), R"({"nothing":{},"always":{},"many":[{}]})");
  Device other;
  ASSERT_TRUE(other.UnmarshalJSON(d.MarshalJSON()).ok());
  EXPECT_TRUE(other.Equal(d));
  // A default Device differs by its unset Nothing and its empty Many.
  EXPECT_FALSE(Device{}.Equal(d));

  // The payload of an Empty is still checked while it is skipped. 0C is field 1 with wire type 4,
  // an end group that nothing opened; 00 is field number 0; 08 is a varint key with no value after
  // it; 0F is field 1 with wire type 7.
  EXPECT_EQ(ErrorOf<Device>("1A 01 0C"), "proto: Empty: wiretype end group for non-group");
  EXPECT_EQ(ErrorOf<Device>("22 01 00"), "proto: Empty: illegal tag 0 (wire type 0)");
  EXPECT_EQ(ErrorOf<Device>("22 02 08"), "unexpected EOF");
  EXPECT_EQ(ErrorOf<Device>("1A 00 22 01 0F"), "proto: illegal wireType 7");
}

TEST(GenEmptyTest, OneMessageOfTheRuntime) {
  static_assert(runtime::SchemaMessage<runtime::Empty>);
  runtime::Empty e;
  // Skips field 1 as varint 150 (96 01), field 2 with length 0, and a group opened as field 3
  // (1B). The group is closed by 0C, an end key of field 1, so the two numbers need not match.
  EXPECT_TRUE(e.Unmarshal(FromHexString("08 96 01 12 00 1B 0C")).ok());
  EXPECT_EQ(e.Unmarshal(FromHexString("08")).error(), runtime::ErrUnexpectedEOF());
  // Nothing of the skipped input is retained, so the size stays 0 after a successful decode.
  EXPECT_EQ(e.Size(), 0u);
  EXPECT_EQ(e.Marshal(), "");
  EXPECT_EQ(e.String(), "&Empty{}");
  EXPECT_EQ(runtime::String(static_cast<const runtime::Empty*>(nullptr)), "nil");
  // An unknown JSON key is ignored, but the value must be an object: an array fails.
  EXPECT_TRUE(e.UnmarshalJSON(R"({"x":1})").ok());
  EXPECT_FALSE(e.UnmarshalJSON("[]").ok());

  const auto* t = runtime::Registry::Global().FindMessage("google.protobuf.Empty");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->file, "google/protobuf/empty.proto");
  auto d = runtime::Empty::Descriptor();
  // Comparing data pointers, not contents, checks that the registry and the descriptor share the
  // same bytes.
  EXPECT_EQ(runtime::Registry::Global().FindFile(t->file).data(), d.file.data());
  ASSERT_GE(d.file.size(), 2u);
  EXPECT_EQ(d.file[0], 0x1F);
  EXPECT_EQ(std::vector<int>(d.path.begin(), d.path.end()), std::vector<int>{0});
}

}  // namespace
}  // namespace crv::gentest::services
