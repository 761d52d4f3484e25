#pragma once

namespace crv::rpc::server {

// gRPC 1.51 shares one callback queue among the channels and servers of a process and tears it
// down when the last of them goes. When that last one goes on one of the queue's own threads (a
// call's final callback dropping the last reference to its channel), the thread joins itself,
// fails, and goes on reading the freed queue: a double free, and under the address sanitizer a
// hang at exit. Every channel and server of the runtime takes this first, so the queue stays for
// the life of the process. Safe from any thread; does the work once.
void PinCallbackQueue();

}  // namespace crv::rpc::server
