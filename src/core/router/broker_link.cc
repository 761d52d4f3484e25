/*
 * Keeps one stream set to a broker open and moves messages across it. Opening a set starts a fixed
 * number of readers on its downlink queue; each takes one message, has a worker handle it and only
 * then takes the next. When the queue ends, the readers mark the set as ended, and a later Renew
 * opens another unless the link was closed. The mutex guards the current set and both flags. The
 * link must be owned by a shared_ptr before Start, because the readers hold weak references to it.
 */
#include "core/router/broker_link.h"

#include <utility>

namespace crv::core::router {

using api::broker::DownlinkMessage;

// Members are initialised in the order of their declaration: client copies conn before conn_ takes
// it over, and log_ reads the member id_, as the parameter id has been moved from.
BrokerLink::BrokerLink(std::string id, rpc::server::Connection conn,
                       api::broker::brokerclient::ClientConfig config, std::string router_id,
                       utils::workers::Pool& workers, Handle handle)
    : client(conn),
      id_(std::move(id)),
      conn_(std::move(conn)),
      streams_(config),
      router_id_(std::move(router_id)),
      workers_(workers),
      handle_(std::move(handle)),
      log_((config.Logger ? config.Logger : log::Default())->WithField("broker", id_)) {
  streams_.AddServer(id_, conn_);
}

void BrokerLink::Start() {
  std::lock_guard l(mu_);
  Open();
}

// The caller holds mu_.
void BrokerLink::Open() {
  association_ = streams_.NewRouterStreams(router_id_, "");
  ended_ = false;
  auto q = association_->Downlink();
  for (int i = 0; i < kReaders; ++i) Read(q);
}

void BrokerLink::Read(
    std::shared_ptr<api::broker::brokerclient::MessageQueue<DownlinkMessage>> q) {
  std::weak_ptr<BrokerLink> weak = weak_from_this();
  // The waiting callback holds the link weakly, so an idle reader does not keep it alive.
  q->Take([weak, q](std::optional<std::shared_ptr<const DownlinkMessage>> down) {
    auto self = weak.lock();
    if (!self) return;
    if (!down) {
      std::lock_guard l(self->mu_);
      // All readers of a queue learn of its end, but the flag lets just the first one log it.
      // Comparing the queues keeps a late reader of a replaced set from marking the new set as
      // ended.
      if (!self->ended_ && !self->closed_ && self->association_ &&
          self->association_->Downlink() == q) {
        self->ended_ = true;
        self->log_->Error("Downlink Stream errored");
      }
      return;
    }
    // The job holds the link strongly until the handler is done. Reading on from inside the job
    // limits a set to kReaders downlinks in the pool at once.
    Status s = self->workers_.TrySubmit([self, q, down = std::move(*down)] {
      if (Status h = self->handle_(*down); !h.ok()) {
        self->log_->WithError(h.error())->Warn("Failed to handle downlink");
      }
      self->Read(q);
    });
    if (!s.ok()) {
      self->log_->WithError(s.error())->Warn("Failed to handle downlink");
      // The pool did not take the job, so this downlink is dropped; without this call the reader
      // would be lost as well.
      self->Read(q);
    }
  });
}

void BrokerLink::Uplink(std::shared_ptr<const api::broker::UplinkMessage> up) {
  std::lock_guard l(mu_);
  // Before Start and after Close there is no set, and the uplink is dropped without a word.
  if (association_) association_->Uplink(std::move(up));
}

void BrokerLink::Renew() {
  std::lock_guard l(mu_);
  if (ended_ && !closed_) Open();
}

void BrokerLink::Close() {
  std::unique_ptr<api::broker::brokerclient::RouterStream> association;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    association = std::move(association_);
  }
  // Closing ends the downlink queue, whose readers take mu_ on this thread.
  if (association) association->Close();
}

}  // namespace crv::core::router
