#pragma once

// Completion queues of the runtime's own for the unary calls clients make.
//
// gRPC 1.51 runs every callback of a process through one shared queue, and Debian builds it with
// its internal checks on: each operation started or finished takes that queue's lock and searches
// its list of operations under way. A process that makes thousands of calls a second beside its
// streams then queues on that one lock, and the longer the list grows the slower each operation
// gets, so a backlog feeds itself. Unary calls go on these queues instead, each with one thread
// of its own, round robin; streams stay on the framework's queue.
//
// Process-wide, made at first use and never torn down, as the framework's own callback queue:
// a call's completion may drop the last reference to anything, so no owner could join them.

#include <grpcpp/completion_queue.h>

namespace crv::rpc::server {

// What a queue's thread runs when an operation it was given ends. The runtime's tags only.
class UnaryTag {
 public:
  virtual void Completed(bool ok) = 0;

 protected:
  ~UnaryTag() = default;
};

// The next queue to start a call on; its thread runs the call's `UnaryTag`, where nothing may
// block, as on the framework's callback threads. Safe from any thread.
::grpc::CompletionQueue* NextUnaryQueue();

}  // namespace crv::rpc::server
