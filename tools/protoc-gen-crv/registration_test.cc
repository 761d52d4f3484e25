// A program that links schema libraries and uses none of their messages, includes none of their
// headers: every file of them is registered all the same, so lookup by name does not depend on
// which objects the linker happened to take.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/runtime/registry.h"

namespace crv::gen {
namespace {

namespace runtime = ::crv::api::runtime;

TEST(GenRegistrationTest, EveryLinkedFileRegistersWithoutBeingUsed) {
  const auto& r = runtime::Registry::Global();
  // One file of each library, an imported one's and a file without messages.
  for (const char* file : {"gentest/all.proto", "gentest/other/other.proto",
                           "gentest/services/services.proto", "gentest/services/none.proto"}) {
    EXPECT_FALSE(r.FindFile(file).empty()) << file;
  }
  for (const char* name : {"gentest.Scalars", "gentest.Holder.Inner", "gentest.Maps.ByIdEntry",
                           "other.Remote", "services.Device"}) {
    EXPECT_NE(r.FindMessage(name), nullptr) << name;
  }
  EXPECT_NE(r.FindEnum("gentest.Color"), nullptr);

  // The type found by name works without the program naming it.
  const auto* t = r.FindMessage("other.Remote");
  ASSERT_NE(t, nullptr);
  void* m = t->create();
  const std::vector<std::uint8_t> wire = {0x0A, 0x01, 'x', 0x10, 0x02};
  ASSERT_TRUE(t->unmarshal(m, wire).ok());
  EXPECT_EQ(t->marshal_json(m), R"({"name":"x","count":2})");
  t->destroy(m);
}

}  // namespace
}  // namespace crv::gen
