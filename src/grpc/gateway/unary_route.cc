/*
 * Copies a finished call's initial metadata into HTTP headers, one header per entry, so a repeated
 * key gives repeated headers.
 */
#include "grpc/gateway/unary_route.h"

#include <span>

#include "utils/encoding/base64.h"

namespace crv::rpc::gateway {

void AddHeaderMetadata(const ::grpc::ClientContext& call, Response& response) {
  for (const auto& [k, v] : call.GetServerInitialMetadata()) {
    std::string name = "Grpc-Metadata-";
    name.append(k.data(), k.size());
    std::string_view key(k.data(), k.size());
    // By gRPC's convention a "-bin" key carries arbitrary bytes, which a header line cannot hold
    // unencoded.
    if (key.ends_with("-bin")) {
      response.headers.emplace_back(
          std::move(name), utils::encoding::Base64Encode(std::span(
                               reinterpret_cast<const std::uint8_t*>(v.data()), v.size())));
    } else {
      response.headers.emplace_back(std::move(name), std::string(v.data(), v.size()));
    }
  }
}

}  // namespace crv::rpc::gateway
