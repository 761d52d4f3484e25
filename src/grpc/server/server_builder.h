#pragma once

// The server wrapper: the framework's ServerBuilder with the runtime's two chains, the services
// registered on it with their descriptions, and the framework's health service.
//
//   ServerBuilder b;
//   b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
//   b.AddUnaryLink(metrics).AddUnaryLink(errors);   // the first added is outermost
//   RegisterBrokerServer(b, broker);                // generated: AddService + one Add* per method
//   CRV_ASSIGN_OR_RETURN(auto server, b.BuildAndStart());
//
// Each method is registered raw (byte buffers both ways, callback API): requests and stream
// messages are decoded here with the messages' own decoder, so a message that does not decode is
// answered with INTERNAL and the decoder's text, a unary request before any link.

#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/runtime/service_info.h"
#include "grpc/server/chain.h"
#include "grpc/server/server_stream.h"
#include "grpc/server/unary_call.h"
#include "utils/errors/result.h"

namespace crv::rpc::server {

// One service on its way to the framework: its methods in the description's order, each with
// the handler the runtime calls. Internal to the runtime; generated code sees ServiceRegistration.
class RegisteredService final : public ::grpc::Service {
 public:
  struct Slot {
    virtual ~Slot() = default;
  };

  RegisteredService(const api::runtime::ServiceInfo& info, const void* implementation,
                    std::shared_ptr<const ServerChains> chains);

  const api::runtime::ServiceInfo& info() const { return *info_; }
  ServerMethod Method(std::size_t index) const {
    return {info_, &info_->methods[index], implementation_, chains_};
  }
  // Hands the framework the handler of method index; slot holds what the handler refers to.
  void Mark(std::size_t index, std::unique_ptr<Slot> slot,
            ::grpc::internal::MethodHandler* handler);
  // The first method without a handler, or null.
  const api::runtime::MethodInfo* Unregistered() const;

 private:
  const api::runtime::ServiceInfo* info_;
  const void* implementation_;
  std::shared_ptr<const ServerChains> chains_;
  std::vector<std::string> paths_;  // the framework keeps pointers to them
  std::vector<std::unique_ptr<Slot>> slots_;
};

// Registers the methods of one service; the generated Register function makes one call per
// method, with the method's index in the description. A call whose kind is not the method's ends
// the process: that is a fault of the generator, never of data.
class ServiceRegistration {
 public:
  explicit ServiceRegistration(RegisteredService& service) : service_(&service) {}

  template <class Req, class Resp>
  void AddUnary(std::size_t index, UnaryHandler<Req, Resp> handler) {
    struct S : RegisteredService::Slot {
      S(ServerMethod m, UnaryHandler<Req, Resp> h) : method(std::move(m)), handler(std::move(h)) {}
      ServerMethod method;
      UnaryHandler<Req, Resp> handler;
    };
    auto slot = std::make_unique<S>(Checked(index, false, false), std::move(handler));
    S* s = slot.get();
    service_->Mark(
        index, std::move(slot),
        new ::grpc::internal::CallbackUnaryHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
            [s](::grpc::CallbackServerContext* ctx, const ::grpc::ByteBuffer* request,
                ::grpc::ByteBuffer* response) {
              return StartUnaryCall<Req, Resp>(s->method, s->handler, ctx, request, response);
            }));
  }
  template <class Impl, class Req, class Resp>
  void AddUnary(std::size_t index, Impl& impl,
                void (Impl::*fn)(CallContext&, const Req&, Responder<Resp>)) {
    AddUnary<Req, Resp>(index, [&impl, fn](CallContext& ctx, const Req& req, Responder<Resp> r) {
      (impl.*fn)(ctx, req, std::move(r));
    });
  }

  template <class Req, class Resp>
  void AddClientStream(std::size_t index, std::function<void(ServerReader<Req, Resp>)> handler) {
    AddStream<Req>(index, true, false,
                   [h = std::move(handler)](const std::shared_ptr<ServerStream<Req>>& s) {
                     h(ServerReader<Req, Resp>(s));
                   });
  }
  template <class Impl, class Req, class Resp>
  void AddClientStream(std::size_t index, Impl& impl, void (Impl::*fn)(ServerReader<Req, Resp>)) {
    AddClientStream<Req, Resp>(
        index, [&impl, fn](ServerReader<Req, Resp> s) { (impl.*fn)(std::move(s)); });
  }

  template <class Req, class Resp>
  void AddServerStream(std::size_t index,
                       std::function<void(const Req&, ServerWriter<Resp>)> handler) {
    AddStream<Req>(index, false, true,
                   [h = std::move(handler)](const std::shared_ptr<ServerStream<Req>>& s) {
                     h(s->request(), ServerWriter<Resp>(s));
                   });
  }
  template <class Impl, class Req, class Resp>
  void AddServerStream(std::size_t index, Impl& impl,
                       void (Impl::*fn)(const Req&, ServerWriter<Resp>)) {
    AddServerStream<Req, Resp>(index, [&impl, fn](const Req& req, ServerWriter<Resp> s) {
      (impl.*fn)(req, std::move(s));
    });
  }

  template <class Req, class Resp>
  void AddBidiStream(std::size_t index,
                     std::function<void(ServerReaderWriter<Req, Resp>)> handler) {
    AddStream<Req>(index, true, true,
                   [h = std::move(handler)](const std::shared_ptr<ServerStream<Req>>& s) {
                     h(ServerReaderWriter<Req, Resp>(s));
                   });
  }
  template <class Impl, class Req, class Resp>
  void AddBidiStream(std::size_t index, Impl& impl,
                     void (Impl::*fn)(ServerReaderWriter<Req, Resp>)) {
    AddBidiStream<Req, Resp>(
        index, [&impl, fn](ServerReaderWriter<Req, Resp> s) { (impl.*fn)(std::move(s)); });
  }

 private:
  ServerMethod Checked(std::size_t index, bool client_streaming, bool server_streaming) const;

  template <class Req>
  void AddStream(std::size_t index, bool client_streaming, bool server_streaming,
                 typename ServerStream<Req>::Invoker invoker) {
    struct S : RegisteredService::Slot {
      S(ServerMethod m, typename ServerStream<Req>::Invoker i)
          : method(std::move(m)), invoker(std::move(i)) {}
      ServerMethod method;
      typename ServerStream<Req>::Invoker invoker;
    };
    auto slot =
        std::make_unique<S>(Checked(index, client_streaming, server_streaming), std::move(invoker));
    S* s = slot.get();
    service_->Mark(
        index, std::move(slot),
        new ::grpc::internal::CallbackBidiHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
            [s](::grpc::CallbackServerContext* ctx) {
              auto stream = std::make_shared<ServerStream<Req>>(s->method, s->invoker, ctx);
              stream->Start();
              return stream.get();
            }));
  }

  RegisteredService* service_;
};

class Server;

class ServerBuilder {
 public:
  ServerBuilder();
  ~ServerBuilder();
  ServerBuilder(const ServerBuilder&) = delete;
  ServerBuilder& operator=(const ServerBuilder&) = delete;

  // Listens on address ("127.0.0.1:0"); *selected_port gets the port once the server started.
  ServerBuilder& AddListeningPort(const std::string& address,
                                  std::shared_ptr<::grpc::ServerCredentials> credentials,
                                  int* selected_port = nullptr);
  // Links in the order added, the first outermost.
  ServerBuilder& AddUnaryLink(std::shared_ptr<UnaryServerLink> link);
  ServerBuilder& AddStreamLink(std::shared_ptr<StreamServerLink> link);
  // The framework's builder, for what this one does not cover (channel arguments, message sizes,
  // keep-alive permits).
  ::grpc::ServerBuilder& grpc() { return builder_; }

  // Registers implementation for the service; the generated Register functions call it. The
  // implementation must outlive the server.
  ServiceRegistration AddService(const api::runtime::ServiceInfo& service,
                                 const void* implementation);

  // Starts serving, with the framework's health service ("" and every registered service
  // SERVING). Fails when a method has no handler, or when the framework does not start (no
  // service, a port that cannot be bound).
  Result<std::unique_ptr<Server>> BuildAndStart();

 private:
  ::grpc::ServerBuilder builder_;
  std::shared_ptr<ServerChains> chains_;
  std::vector<std::unique_ptr<RegisteredService>> services_;
};

// The server's health service for those that outlive the server: after the server went, Set
// does nothing.
class HealthStatus {
 public:
  void Set(const std::string& service, bool serving);

 private:
  friend class Server;
  std::mutex mu_;
  ::grpc::HealthCheckServiceInterface* health_ = nullptr;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops taking calls, lets running ones end until deadline, then cancels the rest (a stream
  // ends at once when cancelled); returns when every call has ended.
  void Shutdown(std::chrono::system_clock::time_point deadline);
  // Blocks until the server has shut down.
  void Wait();

  // The descriptions of the registered services, in registration order.
  const std::vector<const api::runtime::ServiceInfo*>& services() const { return infos_; }
  ::grpc::Server& grpc() { return *server_; }
  const std::shared_ptr<HealthStatus>& health() const { return health_; }

 private:
  friend class ServerBuilder;
  Server(std::shared_ptr<ServerChains> chains,
         std::vector<std::unique_ptr<RegisteredService>> services,
         std::unique_ptr<::grpc::Server> server);

  std::shared_ptr<ServerChains> chains_;
  std::vector<std::unique_ptr<RegisteredService>> services_;
  std::vector<const api::runtime::ServiceInfo*> infos_;
  std::shared_ptr<HealthStatus> health_ = std::make_shared<HealthStatus>();
  std::unique_ptr<::grpc::Server> server_;  // last: it goes first
};

}  // namespace crv::rpc::server
