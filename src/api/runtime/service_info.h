#pragma once

// What a schema file declares about its gRPC services, recorded by the generator as constants:
// the service and method names, the method paths, the message names and the streaming kinds, in
// declaration order. The code that serves and calls the services is built on these.

#include <span>
#include <string_view>

namespace crv::api::runtime {

struct MethodInfo {
  std::string_view name;      // "Associate"
  std::string_view path;      // "/broker.Broker/Associate"
  std::string_view request;   // full message names: "broker.UplinkMessage"
  std::string_view response;  // "google.protobuf.Empty" is the runtime's Empty
  bool client_streaming = false;
  bool server_streaming = false;
};

struct ServiceInfo {
  std::string_view name;  // "broker.Broker"
  std::string_view file;  // the schema file's path
  std::span<const MethodInfo> methods;
};

}  // namespace crv::api::runtime
