/*
 * Four links that pass a call on and put a converter between its outcome and the caller's done.
 * The server links and the unary client link share Converted, which converts whatever outcome
 * arrives; the stream client link first asks an OpeningWatch whether the opening was refused. The
 * callbacks refer to the converter inside the link instead of copying it, so a link has to stay
 * alive until the done of its last call has run.
 */
#include "grpc/rpcerror/rpcerror.h"

#include <utility>

#include "grpc/server/opening.h"

namespace crv::rpc::rpcerror {

namespace {

using server::CallContext;
using server::ClientCall;
using server::Done;
using server::MessageRef;
using server::Next;
using utils::errors::Error;

// Runs the rest of the chain and hands on the converted outcome.
void Converted(const ConvertFunc& convert, const Next& next, Done done) {
  // convert is the link's own member, captured by reference: a converter local to the calling
  // function would dangle if done ran after that function returned.
  next([&convert, done = std::move(done)](Error err) { done(convert(err)); });
}

class UnaryServer final : public server::UnaryServerLink {
 public:
  explicit UnaryServer(ConvertFunc convert) : convert_(std::move(convert)) {}
  void Handle(const CallContext&, const MessageRef&, Next next, Done done) override {
    Converted(convert_, next, std::move(done));
  }

 private:
  const ConvertFunc convert_;  // links outlive the calls through them
};

class StreamServer final : public server::StreamServerLink {
 public:
  explicit StreamServer(ConvertFunc convert) : convert_(std::move(convert)) {}
  void Start(const CallContext&, Next next, Done done) override {
    Converted(convert_, next, std::move(done));
  }

 private:
  const ConvertFunc convert_;
};

class UnaryClient final : public server::UnaryClientLink {
 public:
  explicit UnaryClient(ConvertFunc convert) : convert_(std::move(convert)) {}
  void Handle(const ClientCall&, const MessageRef&, Next next, Done done) override {
    Converted(convert_, next, std::move(done));
  }

 private:
  const ConvertFunc convert_;
};

class StreamClient final : public server::StreamClientLink {
 public:
  explicit StreamClient(ConvertFunc convert) : convert_(std::move(convert)) {}
  void Open(const ClientCall&, Next next, Done done) override {
    // Shared between this frame and the callback, since done can run inside next or after Open has
    // returned.
    auto watch = std::make_shared<server::OpeningWatch>();
    next([this, watch, done = std::move(done)](Error err) {
      done(watch->Refused() ? convert_(err) : std::move(err));
    });
    // Has to follow next: a done that runs inside next asks Refused() before this mark is set.
    watch->Returned();
  }

 private:
  const ConvertFunc convert_;
};

}  // namespace

std::shared_ptr<server::UnaryServerLink> UnaryServerLink(ConvertFunc convert) {
  return std::make_shared<UnaryServer>(std::move(convert));
}
std::shared_ptr<server::StreamServerLink> StreamServerLink(ConvertFunc convert) {
  return std::make_shared<StreamServer>(std::move(convert));
}
std::shared_ptr<server::UnaryClientLink> UnaryClientLink(ConvertFunc convert) {
  return std::make_shared<UnaryClient>(std::move(convert));
}
std::shared_ptr<server::StreamClientLink> StreamClientLink(ConvertFunc convert) {
  return std::make_shared<StreamClient>(std::move(convert));
}

}  // namespace crv::rpc::rpcerror
