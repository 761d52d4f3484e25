/*
 * Checks the one accepted combination of settings in both directions, then that a change to any
 * single setting makes Marshal fail.
 */
#include "core/proxy/jsonpb/jsonpb.h"

#include <gtest/gtest.h>

#include "api/handler/handler.crv.h"

namespace crv::core::proxy::jsonpb {
namespace {

using api::handler::Application;

TEST(JsonpbTest, TheGatewaySettings) {
  const ProtoJSONMarshaler m{
      .EnumsAsInts = false, .EmitDefaults = false, .Indent = "", .OrigName = true};
  EXPECT_EQ(m.ContentType(), "application/json");

  Application a;
  // Both spellings of one field are given, so the result shows which of them wins.
  ASSERT_TRUE(m.Unmarshal(R"({"app_id":"declared","appId":"camel","unknown":1})", a).ok());
  EXPECT_EQ(a.AppID, "camel");
  EXPECT_EQ(*m.Marshal(a), R"({"app_id":"camel"})");
  EXPECT_EQ(*m.Marshal(Application{}), "{}");
  // The cast selects the pointer overload, which writes null without reaching the settings check.
  EXPECT_EQ(*m.Marshal(static_cast<const Application*>(nullptr)), "null");
  EXPECT_FALSE(m.Unmarshal("{", a).ok());
}

TEST(JsonpbTest, SettingsTheFormsCannotWriteAreRefused) {
  // The first marshaler fails on OrigName alone; each of the others differs from the accepted
  // settings in one member.
  for (ProtoJSONMarshaler m :
       {ProtoJSONMarshaler{},
        ProtoJSONMarshaler{
            .EnumsAsInts = true, .EmitDefaults = false, .Indent = "", .OrigName = true},
        ProtoJSONMarshaler{
            .EnumsAsInts = false, .EmitDefaults = true, .Indent = "", .OrigName = true},
        ProtoJSONMarshaler{
            .EnumsAsInts = false, .EmitDefaults = false, .Indent = "  ", .OrigName = true}}) {
    EXPECT_FALSE(m.Marshal(Application{}).ok());
  }
}

}  // namespace
}  // namespace crv::core::proxy::jsonpb
