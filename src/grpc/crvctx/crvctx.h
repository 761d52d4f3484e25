#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc/crvctx/context.h"
#include "grpc/crvctx/metadata.h"
#include "utils/errors/result.h"

// The metadata keys that identify callers, and their readers and writers.
namespace crv::rpc::crvctx {

extern const Error ErrNoToken;  // "context: Metadata does not contain token"
extern const Error ErrNoKey;    // "context: Metadata does not contain key"
extern const Error ErrNoID;     // "context: Metadata does not contain id"

struct ServiceInfo {
  std::string name;
  std::string version;
  std::string net_address;
};

struct LimitAndOffset {
  uint64_t limit = 0;
  uint64_t offset = 0;
};

Metadata MetadataFromIncomingContext(const Context& ctx);
Metadata MetadataFromOutgoingContext(const Context& ctx);

// First values of "id", "token", "key"; an empty first value is a value.
Result<std::string> IDFromMetadata(const Metadata& md);
Result<std::string> TokenFromMetadata(const Metadata& md);
Result<std::string> KeyFromMetadata(const Metadata& md);
// First values of "service-name", "service-version", "net-address"; empty when absent.
ServiceInfo ServiceInfoFromMetadata(const Metadata& md);
// "limit" and "offset" as decimal unsigned 64-bit numbers; 0 when absent. Anything else is an
// invalid argument: "limit not valid: parsing "x": invalid syntax".
Result<uint64_t> LimitFromMetadata(const Metadata& md);
Result<uint64_t> OffsetFromMetadata(const Metadata& md);

Result<std::string> IDFromIncomingContext(const Context& ctx);
Result<std::string> TokenFromIncomingContext(const Context& ctx);
ServiceInfo ServiceInfoFromIncomingContext(const Context& ctx);
// The limit first: its error comes back at once.
Result<LimitAndOffset> LimitAndOffsetFromIncomingContext(const Context& ctx);

// A context whose outgoing metadata holds the pairs in front of what was there, so that a value
// merged later shadows an earlier one for every reader, which still travels behind it.
Context OutgoingContextWithMergedMetadata(
    const Context& ctx, const std::vector<std::pair<std::string_view, std::string_view>>& pairs);
Context OutgoingContextWithID(const Context& ctx, std::string_view id);
Context OutgoingContextWithToken(const Context& ctx, std::string_view token);
Context OutgoingContextWithServiceInfo(const Context& ctx, std::string_view name,
                                       std::string_view version, std::string_view net_address);

}  // namespace crv::rpc::crvctx
