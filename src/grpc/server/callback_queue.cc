#include "grpc/server/callback_queue.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <future>
#include <memory>

namespace crv::rpc::server {

// Never released; of external linkage so that the store stays and the leak checker sees it.
std::shared_ptr<::grpc::Channel>* pinned_channel = nullptr;

void PinCallbackQueue() {
  // A channel takes its reference to the queue with its first callback call. This one goes to a
  // socket path that does not exist, so the call fails at once; the channel is never released.
  static const bool pinned = [] {
    auto* channel = new std::shared_ptr<::grpc::Channel>(::grpc::CreateChannel(
        "unix:/nonexistent/crv-callback-queue", ::grpc::InsecureChannelCredentials()));
    ::grpc::GenericStub stub(*channel);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::grpc::Slice empty("");
    ::grpc::ByteBuffer request(&empty, 1), response;
    std::promise<void> done;
    stub.UnaryCall(&ctx, "/crv.CallbackQueue/Pin", ::grpc::StubOptions(), &request, &response,
                   [&done](const ::grpc::Status&) { done.set_value(); });
    done.get_future().wait();
    pinned_channel = channel;
    return true;
  }();
  (void)pinned;
}

}  // namespace crv::rpc::server
