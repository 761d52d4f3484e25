/*
 * Reads the well-known keys out of a metadata set and writes them onto outgoing contexts. Readers
 * differ on a missing key: id, token and key give their own error, the service fields give empty
 * strings, limit and offset give zero. The incoming-context readers pass the context's incoming
 * set to the metadata readers. The writers all end in OutgoingContextWithMergedMetadata, which
 * returns a new context and leaves the given one alone.
 */
#include "grpc/crvctx/crvctx.h"

#include <charconv>

namespace crv::rpc::crvctx {

const Error ErrNoToken = utils::errors::New("context: Metadata does not contain token");
const Error ErrNoKey = utils::errors::New("context: Metadata does not contain key");
const Error ErrNoID = utils::errors::New("context: Metadata does not contain id");

namespace {

Result<std::string> FirstOr(const Metadata& md, std::string_view key, const Error& missing) {
  const std::string* v = md.First(key);
  if (v == nullptr) return missing;
  return *v;
}

// A missing key and an empty first value look the same to the caller, unlike with FirstOr.
std::string FirstOrEmpty(const Metadata& md, std::string_view key) {
  const std::string* v = md.First(key);
  return v == nullptr ? std::string() : *v;
}

Result<uint64_t> Uint64(const Metadata& md, std::string_view key) {
  const std::string* v = md.First(key);
  if (v == nullptr) return uint64_t{0};
  uint64_t n = 0;
  // For an unsigned type from_chars accepts digits only, with no sign and no skipping of leading
  // spaces, so "-1" and "+3" fail at the first character. It consumes the whole run of digits even
  // when the number is too large, and then reports out of range.
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n, 10);
  // The caller's mistake, whatever the list operation: invalid argument, naming the key.
  if (ec == std::errc::result_out_of_range) {
    return utils::errors::NewErrInvalidArgument(
        std::string(key), fmt::format("parsing \"{}\": value out of range", *v));
  }
  // The end check catches trailing text: "3 " parses as 3 but stops at the space, one short of the
  // end.
  if (ec != std::errc() || end != v->data() + v->size() || v->empty()) {
    return utils::errors::NewErrInvalidArgument(std::string(key),
                                                fmt::format("parsing \"{}\": invalid syntax", *v));
  }
  return n;
}

}  // namespace

Metadata MetadataFromIncomingContext(const Context& ctx) { return ctx.incoming(); }
Metadata MetadataFromOutgoingContext(const Context& ctx) { return ctx.outgoing(); }

Result<std::string> IDFromMetadata(const Metadata& md) { return FirstOr(md, "id", ErrNoID); }
Result<std::string> TokenFromMetadata(const Metadata& md) {
  return FirstOr(md, "token", ErrNoToken);
}
Result<std::string> KeyFromMetadata(const Metadata& md) { return FirstOr(md, "key", ErrNoKey); }

ServiceInfo ServiceInfoFromMetadata(const Metadata& md) {
  return {FirstOrEmpty(md, "service-name"), FirstOrEmpty(md, "service-version"),
          FirstOrEmpty(md, "net-address")};
}

Result<uint64_t> LimitFromMetadata(const Metadata& md) { return Uint64(md, "limit"); }
Result<uint64_t> OffsetFromMetadata(const Metadata& md) { return Uint64(md, "offset"); }

Result<std::string> IDFromIncomingContext(const Context& ctx) {
  return IDFromMetadata(ctx.incoming());
}
Result<std::string> TokenFromIncomingContext(const Context& ctx) {
  return TokenFromMetadata(ctx.incoming());
}
ServiceInfo ServiceInfoFromIncomingContext(const Context& ctx) {
  return ServiceInfoFromMetadata(ctx.incoming());
}

Result<LimitAndOffset> LimitAndOffsetFromIncomingContext(const Context& ctx) {
  CRV_ASSIGN_OR_RETURN(const uint64_t limit, LimitFromMetadata(ctx.incoming()));
  CRV_ASSIGN_OR_RETURN(const uint64_t offset, OffsetFromMetadata(ctx.incoming()));
  return LimitAndOffset{limit, offset};
}

Context OutgoingContextWithMergedMetadata(
    const Context& ctx, const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  Metadata added;
  for (const auto& [k, v] : pairs) added.Append(k, std::string(v));
  // Join puts the values of its first argument ahead: with "token" holding A, merging B gives B,
  // A. Two pairs with the same key in one call keep their order, so there the earlier pair is the
  // one readers see.
  return ctx.WithOutgoingMetadata(Join(added, ctx.outgoing()));
}

Context OutgoingContextWithID(const Context& ctx, std::string_view id) {
  return OutgoingContextWithMergedMetadata(ctx, {{"id", id}});
}

Context OutgoingContextWithToken(const Context& ctx, std::string_view token) {
  return OutgoingContextWithMergedMetadata(ctx, {{"token", token}});
}

Context OutgoingContextWithServiceInfo(const Context& ctx, std::string_view name,
                                       std::string_view version, std::string_view net_address) {
  return OutgoingContextWithMergedMetadata(
      ctx, {{"service-name", name}, {"service-version", version}, {"net-address", net_address}});
}

}  // namespace crv::rpc::crvctx
