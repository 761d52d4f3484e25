/*
 * Turns service descriptions into raw gRPC services, starts a server over them and takes it down
 * again. Each registered service gets one empty slot per described method, the registration calls
 * fill the slots, and starting is refused while one is still empty. Links and services gather in
 * the builder, share one chains object, and pass to the running server, which keeps them alive for
 * as long as the framework can call into them.
 */
#include "grpc/server/server_builder.h"

#include <grpc/grpc.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/rpc_service_method.h>

#include <cstdio>
#include <cstdlib>

#include "grpc/server/callback_queue.h"

namespace crv::rpc::server {

namespace errors = ::crv::utils::errors;

RegisteredService::RegisteredService(const api::runtime::ServiceInfo& info,
                                     const void* implementation,
                                     std::shared_ptr<const ServerChains> chains)
    : info_(&info), implementation_(implementation), chains_(std::move(chains)) {
  // The framework is handed c_str() pointers into these strings, so the vector must not reallocate
  // while the loop fills it: a moved short string would leave its pointer dangling.
  paths_.reserve(info.methods.size());
  // A null slot means the method has no handler yet; Unregistered looks for exactly that.
  slots_.resize(info.methods.size());
  for (const auto& m : info.methods) {
    paths_.emplace_back(m.path);
    // Every stream kind is served as a bidirectional stream: the runtime reads a server stream's
    // request itself, so the framework never decodes or refuses one.
    const bool unary = !m.client_streaming && !m.server_streaming;
    // Methods are added in the description's order, so an index into info.methods also names the
    // framework's method and the slot. The handler stays null until Mark supplies it.
    AddMethod(
        new ::grpc::internal::RpcServiceMethod(paths_.back().c_str(),
                                               unary ? ::grpc::internal::RpcMethod::NORMAL_RPC
                                                     : ::grpc::internal::RpcMethod::BIDI_STREAMING,
                                               nullptr));
  }
}

void RegisteredService::Mark(std::size_t index, std::unique_ptr<Slot> slot,
                             ::grpc::internal::MethodHandler* handler) {
  // The handler holds a raw pointer to the slot's object; moving the unique_ptr leaves that object
  // where it is, so the pointer stays good.
  slots_[index] = std::move(slot);
  MarkMethodRawCallback(static_cast<int>(index), handler);
}

const api::runtime::MethodInfo* RegisteredService::Unregistered() const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) return &info_->methods[i];
  }
  return nullptr;
}

ServerMethod ServiceRegistration::Checked(std::size_t index, bool client_streaming,
                                          bool server_streaming) const {
  const auto& info = service_->info();
  // The range test comes first and guards the lookups after it. For example, AddUnary passes
  // false, false, so using it on a client-streaming method ends the process here.
  if (index >= info.methods.size() || info.methods[index].client_streaming != client_streaming ||
      info.methods[index].server_streaming != server_streaming) {
    std::fprintf(stderr, "rpc: method %zu of %.*s registered with the wrong kind\n", index,
                 static_cast<int>(info.name.size()), info.name.data());
    std::abort();
  }
  return service_->Method(index);
}

ServerBuilder::ServerBuilder() : chains_(std::make_shared<ServerChains>()) {}
ServerBuilder::~ServerBuilder() = default;

ServerBuilder& ServerBuilder::AddListeningPort(
    const std::string& address, std::shared_ptr<::grpc::ServerCredentials> credentials,
    int* selected_port) {
  builder_.AddListeningPort(address, std::move(credentials), selected_port);
  return *this;
}

ServerBuilder& ServerBuilder::AddUnaryLink(std::shared_ptr<UnaryServerLink> link) {
  chains_->unary.push_back(std::move(link));
  return *this;
}

ServerBuilder& ServerBuilder::AddStreamLink(std::shared_ptr<StreamServerLink> link) {
  chains_->stream.push_back(std::move(link));
  return *this;
}

ServiceRegistration ServerBuilder::AddService(const api::runtime::ServiceInfo& service,
                                              const void* implementation) {
  // Held by pointer because the returned registration refers to the service, which must not move
  // when the vector grows.
  services_.push_back(std::make_unique<RegisteredService>(service, implementation, chains_));
  return ServiceRegistration(*services_.back());
}

Result<std::unique_ptr<Server>> ServerBuilder::BuildAndStart() {
  for (const auto& s : services_) {
    if (const auto* m = s->Unregistered()) {
      return errors::Errorf("rpc: method {} has no handler", m->path);
    }
  }
  PinCallbackQueue();
  // The framework's switch is process-wide; every server of the process serves health.
  ::grpc::EnableDefaultHealthCheckService(true);
  // The framework gets plain pointers, so the services must outlive its server; ownership moves to
  // the Server below.
  for (const auto& s : services_) builder_.RegisterService(s.get());
  // gRPC shares a port between sockets that all ask to by default: a second instance of a
  // component would then take half of the first one's connections instead of failing to start.
  builder_.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::unique_ptr<::grpc::Server> server = builder_.BuildAndStart();
  if (!server) return errors::New("rpc: the server did not start");
  if (auto* health = server->GetHealthCheckService()) {
    for (const auto& s : services_) health->SetServingStatus(std::string(s->info().name), true);
  }
  return std::unique_ptr<Server>(new Server(chains_, std::move(services_), std::move(server)));
}

Server::Server(std::shared_ptr<ServerChains> chains,
               std::vector<std::unique_ptr<RegisteredService>> services,
               std::unique_ptr<::grpc::Server> server)
    : chains_(std::move(chains)), services_(std::move(services)), server_(std::move(server)) {
  for (const auto& s : services_) infos_.push_back(&s->info());
  // No lock is needed, since nobody else can have the health object yet.
  health_->health_ = server_->GetHealthCheckService();
}

Server::~Server() {
  {
    // Clearing the pointer under the lock waits out a Set in progress and turns later ones into
    // no-ops before the framework's server, which owns the health service, goes.
    std::lock_guard l(health_->mu_);
    health_->health_ = nullptr;
  }
  // A deadline of now gives running calls no grace.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

void Server::Shutdown(std::chrono::system_clock::time_point deadline) {
  server_->Shutdown(deadline);
}

void Server::Wait() { server_->Wait(); }

void HealthStatus::Set(const std::string& service, bool serving) {
  // Held across the call, so the destructor cannot take the service away between the check and its
  // use.
  std::lock_guard l(mu_);
  if (health_ != nullptr) health_->SetServingStatus(service, serving);
}

}  // namespace crv::rpc::server
