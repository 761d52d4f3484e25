/*
 * Checks the metadata readers and writers through contexts built in memory, without a server or a
 * connection. The reader tests feed an incoming context and compare values, default values and
 * exact error texts. The writer tests stack outgoing values and look at their order. The last test
 * covers CheckEntry alone and then through AttachTo on a client call that is not started.
 */
#include "grpc/crvctx/crvctx.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <type_traits>

namespace crv::rpc::crvctx {

// The folder is named like the platform library, the namespace is not, so `grpc::` still names the
// platform here.
static_assert(std::is_same_v<grpc::Status, ::grpc::Status>);

namespace {

Context Incoming(Metadata md) { return Context().WithIncomingMetadata(std::move(md)); }

TEST(Crvctx, ReadersTakeTheFirstValue) {
  // "ID" and "id" fall under one lower-cased key, so "router-1" comes first and "second" stays
  // behind it. "service-version" is left out on purpose to show that its field comes back empty
  // while its neighbours are filled.
  const Context ctx = Incoming({{"ID", "router-1"},
                                {"id", "second"},
                                {"token", ""},
                                {"key", "crv-account-v2.x"},
                                {"service-name", "router"},
                                {"net-address", "localhost:1901"}});
  EXPECT_EQ(IDFromIncomingContext(ctx).value(), "router-1");
  // Present with an empty value is a value, not a missing token.
  EXPECT_EQ(TokenFromIncomingContext(ctx).value(), "");
  EXPECT_EQ(KeyFromMetadata(ctx.incoming()).value(), "crv-account-v2.x");
  const ServiceInfo info = ServiceInfoFromIncomingContext(ctx);
  EXPECT_EQ(info.name, "router");
  EXPECT_EQ(info.version, "");
  EXPECT_EQ(info.net_address, "localhost:1901");
}

TEST(Crvctx, MissingKeys) {
  // Two ways to lack a key: a context that holds no data at all, and one whose metadata has only
  // an unrelated key. Both must give the same errors and default values.
  for (const Context& ctx : {Context(), Incoming({{"other", "x"}})}) {
    EXPECT_EQ(IDFromIncomingContext(ctx).error(), ErrNoID);
    EXPECT_EQ(TokenFromIncomingContext(ctx).error(), ErrNoToken);
    EXPECT_EQ(KeyFromMetadata(ctx.incoming()).error(), ErrNoKey);
    const ServiceInfo info = ServiceInfoFromIncomingContext(ctx);
    EXPECT_TRUE(info.name.empty() && info.version.empty() && info.net_address.empty());
    const auto lo = LimitAndOffsetFromIncomingContext(ctx);
    ASSERT_TRUE(lo.ok());
    EXPECT_EQ(lo->limit, 0u);
    EXPECT_EQ(lo->offset, 0u);
  }
  // The texts are pinned as well as the objects, since the comparisons above would still pass if a
  // message were changed.
  EXPECT_EQ(ErrNoID.message(), "context: Metadata does not contain id");
  EXPECT_EQ(ErrNoToken.message(), "context: Metadata does not contain token");
  EXPECT_EQ(ErrNoKey.message(), "context: Metadata does not contain key");
  // A key without values reads as absent.
  Metadata bare;
  EXPECT_EQ(IDFromMetadata(bare).error(), ErrNoID);
}

TEST(Crvctx, LimitAndOffset) {
  struct Case {
    const char* limit;   // null: absent
    const char* offset;  // null: absent
    uint64_t want_limit, want_offset;
    const char* error;  // null: none
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits, and one more is out of range.
  // Leading zeros are plain digits, so "007" is 7. An empty value is an error, whereas an absent
  // key gives 0.
  const Case cases[] = {
      {"10", nullptr, 10, 0, nullptr},
      {nullptr, "18446744073709551615", 0, 18446744073709551615u, nullptr},
      {"007", "0", 7, 0, nullptr},
      {nullptr, "18446744073709551616", 0, 0,
       "offset not valid: parsing \"18446744073709551616\": value out of range"},
      {"-1", "5", 0, 0, "limit not valid: parsing \"-1\": invalid syntax"},
      {"ten", nullptr, 0, 0, "limit not valid: parsing \"ten\": invalid syntax"},
      {"", nullptr, 0, 0, "limit not valid: parsing \"\": invalid syntax"},
      {"+3", nullptr, 0, 0, "limit not valid: parsing \"+3\": invalid syntax"},
      {"3 ", nullptr, 0, 0, "limit not valid: parsing \"3 \": invalid syntax"},
      // the limit is fine, the offset not
      {"1", "x", 0, 0, "offset not valid: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Metadata md;
    // A null pointer leaves the key out altogether, which an empty string would not do.
    if (c.limit) md.Append("limit", c.limit);
    if (c.offset) md.Append("offset", c.offset);
    const auto r = LimitAndOffsetFromIncomingContext(Incoming(md));
    if (c.error) {
      // ASSERT leaves the test here, so that error() is not read from a successful result.
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      // The reader's error must also turn into the InvalidArgument status when it is converted for
      // the wire, not just carry the right text.
      EXPECT_EQ(utils::errors::BuildGRPCError(r.error()).status_code(),
                utils::errors::Code::kInvalidArgument);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->limit, c.want_limit);
      EXPECT_EQ(r->offset, c.want_offset);
    }
  }
}

TEST(Crvctx, MergedValuesGoInFront) {
  Context ctx = OutgoingContextWithToken(Context(), "A");
  ctx = OutgoingContextWithToken(ctx, "B");
  ctx = OutgoingContextWithID(ctx, "gw");
  // Mixed-case keys must join the existing lower-case ones: "ID" lands on "id", in front of the
  // "gw" merged one step before.
  ctx = OutgoingContextWithMergedMetadata(ctx, {{"Service-Name", "router"}, {"ID", "gw2"}});
  EXPECT_EQ(*ctx.outgoing().Get("token"), (Metadata::Values{"B", "A"}));
  EXPECT_EQ(*ctx.outgoing().Get("id"), (Metadata::Values{"gw2", "gw"}));
  EXPECT_EQ(*ctx.outgoing().First("service-name"), "router");
  // Writing outgoing metadata must not leak into the incoming side.
  EXPECT_TRUE(ctx.incoming().empty());

  const Context info = OutgoingContextWithServiceInfo(Context(), "broker", "2.0", "host:1902");
  const Metadata want{
      {"service-name", "broker"}, {"service-version", "2.0"}, {"net-address", "host:1902"}};
  EXPECT_EQ(MetadataFromOutgoingContext(info), want);
  // Deriving leaves the parent as it was.
  const Context parent = OutgoingContextWithID(Context(), "a");
  const Context child = OutgoingContextWithID(parent, "b");
  EXPECT_EQ(*parent.outgoing().Get("id"), Metadata::Values{"a"});
  EXPECT_EQ(*child.outgoing().Get("id"), (Metadata::Values{"b", "a"}));
}

TEST(Crvctx, EntriesTheTransportWouldRejectAreRefused) {
  // Each entry breaks one rule: an empty key, a capital, a space, a colon, then values with a line
  // feed, DEL, non-ASCII bytes and a NUL. The last one gives its length, because a plain literal
  // would end at the NUL.
  const std::pair<std::string, std::string> bad[] = {
      {"", "v"},
      {"Token", "v"},
      {"to ken", "v"},
      {"tok:en", "v"},
      {"token", "a\nb"},
      {"token", "\x7f"},
      {"token", "caf\xc3\xa9"},
      {"id", std::string("a\0b", 3)},
  };
  for (const auto& [k, v] : bad) {
    const Status s = CheckEntry(k, v);
    ASSERT_FALSE(s.ok()) << k;
    EXPECT_EQ(utils::errors::GetErrType(s.error()), "invalid argument");
  }
  EXPECT_TRUE(CheckEntry("net-address", "host:1902 x_y.z~!").ok());
  // The "-bin" suffix lifts the limits on the value, so NUL, 0xff and a line feed pass here.
  EXPECT_TRUE(CheckEntry("trace-bin", std::string("\0\xff\n", 3)).ok());

  // A value from outside (a gateway's ID, say) with a line feed is refused before it is attached.
  grpc::ClientContext call;
  const Context ctx = OutgoingContextWithID(Context(), "gw\r\nx-injected: 1");
  const Status s = ctx.AttachTo(&call);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(utils::errors::GetErrType(s.error()), "invalid argument");
  // The same call takes the ID once the line break and the text behind it are gone.
  EXPECT_TRUE(OutgoingContextWithID(Context(), "gw").AttachTo(&call).ok());
}

}  // namespace
}  // namespace crv::rpc::crvctx
