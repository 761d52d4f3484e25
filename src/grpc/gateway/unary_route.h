#pragma once

// A route that calls one unary method: it builds the request message from the body (when the
// route takes one) and the path values, calls the method with the metadata and deadline of the
// request's headers, and answers with the answer's JSON or the error answer.
//
//   router.Handle("GET", "/announcements/{service_name}",
//                 UnaryRoute(client, &DiscoveryClient::GetAll, kNoBody,
//                            {{"service_name", &GetServiceRequest::ServiceName}}));

#include <grpcpp/client_context.h>

#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc/gateway/call_setup.h"
#include "grpc/gateway/error_answer.h"
#include "grpc/gateway/router.h"
#include "grpc/server/connection.h"
#include "utils/errors/errors.h"

namespace crv::rpc::gateway {

template <class Req>
struct PathField {
  std::string_view name;
  std::string Req::*field;
};

inline constexpr bool kBody = true;
inline constexpr bool kNoBody = false;

// Decodes a request body into the message; an empty one leaves it as it is.
template <class Req>
Status DecodeBody(std::string_view body, Req& message) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Status();
  if (Status st = message.UnmarshalJSON(body); !st.ok()) {
    return Status(errors::NewStatus(errors::Code::kInvalidArgument, st.error().message()));
  }
  return Status();
}

// The answer's header metadata as "Grpc-Metadata-" headers; binary values in base64, as they came.
void AddHeaderMetadata(const ::grpc::ClientContext& call, Response& response);

template <class Client, class Req, class Resp>
using UnaryMethod = void (Client::*)(const server::Context&, const Req&, server::Callback<Resp>,
                                     const server::CallOptions&) const;

template <class Client, class Req, class Resp>
RouteHandler UnaryRoute(const Client& client, UnaryMethod<Client, Req, Resp> method, bool body,
                        std::vector<PathField<Req>> fields) {
  return [client, method, body, fields = std::move(fields)](Request& http, const PathValues& path,
                                                            Response& out) {
    Result<CallSetup> setup = FromHeaders(http);
    if (!setup.ok()) return WriteError(setup.error(), out);
    Req request;
    if (body) {
      if (Status st = DecodeBody(http.body, request); !st.ok()) return WriteError(st.error(), out);
    }
    for (const PathField<Req>& f : fields) {
      const std::string_view* v = path.Get(f.name);
      if (v == nullptr) {
        return WriteError(errors::NewStatus(errors::Code::kInvalidArgument,
                                            "missing parameter " + std::string(f.name)),
                          out);
      }
      (request.*f.field).assign(v->data(), v->size());
    }

    server::CallOptions options;
    options.deadline = setup->deadline;
    ::grpc::ClientContext* call = nullptr;
    options.setup = [&call](::grpc::ClientContext& c) { call = &c; };
    std::promise<void> finished;
    (client.*method)(
        server::Context().WithOutgoingMetadata(std::move(setup->metadata)), request,
        [&](Result<Resp> answer) {
          // The framework's context lives until this returns.
          if (!answer.ok()) {
            WriteError(answer.error(), out);
          } else {
            out.status = 200;
            out.content_type = "application/json";
            out.body = answer->MarshalJSON();
            if (call != nullptr) AddHeaderMetadata(*call, out);
          }
          finished.set_value();
        },
        options);
    finished.get_future().wait();
  };
}

}  // namespace crv::rpc::gateway
