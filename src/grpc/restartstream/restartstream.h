#pragma once

// The stream client link that keeps a long-lived stream going: when a stream breaks with a
// retryable status, or an opening of it is refused with one, it waits a back-off on the timer
// service and opens it again under the caller's handle (a server stream's request goes again,
// queued sends go on the new stream). It sits between the error link and the log link, so it
// sees the framework's status codes and every opening is logged.
//
//   chains.stream = {metrics, errors, std::make_shared<restartstream::Link>(timers), calls};
//
// gRPC opens a stream without a round trip, so the server's answer tells an opening that was
// refused from a stream that broke: its initial metadata, or a cut-off connection under the
// stream before them, make it opened; an opening that could not reach a connection, or that the
// server ended with another status before them, was refused (server/client_call.h).
//
// A send leaves the caller's queue for good only when its write completed OK; one whose write
// failed with the break goes first on the new stream, so the caller's order holds. Delivery is
// at least once for that one message: its bytes may have reached the old server before the
// break was seen. A write that completed OK was handed to the transport, not read: the old
// server may still lose it. A stream given up for good drops what is queued.

#include <memory>
#include <vector>

#include "backoff/backoff.h"
#include "grpc/server/chain.h"
#include "log/log.h"
#include "utils/errors/errors.h"
#include "utils/timer/timer.h"

namespace crv::rpc::restartstream {

struct Settings {
  // The status codes after which the stream is opened again.
  std::vector<utils::errors::Code> RetryableCodes;
  backoff::Config Backoff;
};

// Canceled, Unknown, DeadlineExceeded, Aborted and Unavailable, with the default back-off.
Settings DefaultSettings();

// What sends and receives give once an opening was refused for good: "grpc: stream closed".
const Error& ErrStreamClosed();

class Link final : public server::StreamClientLink {
 public:
  // The timer service runs every wait; it must outlive the streams, or its owner calls Stop
  // before it goes. Without a logger, each stream logs to the process logger current when it is
  // opened.
  explicit Link(utils::timer::Service& timers, Settings settings = DefaultSettings(),
                log::InterfacePtr logger = nullptr);

  void Open(const server::ClientCall& call, server::Next next, server::Done done) override;

  // For an owner whose timer service goes before the streams: a stream waiting to open again
  // ends now, one that breaks later ends at once, each with the error it broke with. Streams
  // stay open until then.
  void Stop();

  struct Waits;

 private:
  std::shared_ptr<Waits> waits_;
  std::shared_ptr<const Settings> settings_;
  log::InterfacePtr logger_;
};

}  // namespace crv::rpc::restartstream
