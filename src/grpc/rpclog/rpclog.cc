/*
 * Four links that log a call around the rest of its chain. Each asks Base::For for a logger when
 * the call arrives; with none it hands done on untouched. Otherwise it gathers the call's fields
 * up front and wraps done in a callback that writes the closing entry and then passes the error
 * on. The stream links also write an entry before next runs. The callbacks hold what they need,
 * the logger included, and don't refer to the link.
 */
#include "grpc/rpclog/rpclog.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "grpc/rpclog/fields.h"
#include "grpc/server/opening.h"

namespace crv::rpc::rpclog {

namespace {

using server::CallContext;
using server::ClientCall;
using server::Done;
using server::MessageRef;
using server::Next;
using utils::errors::Error;
using Clock = std::chrono::steady_clock;

// A cancellation comes in two forms: the library's own kind, or a status with the cancelled code
// that no link has converted yet.
bool IsCanceled(const Error& err) {
  return err.Is(utils::errors::Type::kCanceled) ||
         (err.Is(utils::errors::Type::kStatus) &&
          err.status_code() == utils::errors::Code::kCanceled);
}

void Write(log::Interface& l, std::string_view message, std::string_view method,
           const log::Fields& fields, std::optional<Clock::duration> duration, const Error& err) {
  log::Fields all;
  // Room for method, duration and error besides the call's fields.
  all.reserve(fields.size() + 3);
  all.emplace_back("method", method);
  all.insert(all.end(), fields.begin(), fields.end());
  // Left out of start entries and of both client stream entries, which pass nullopt.
  if (duration) all.emplace_back("duration", *duration);
  if (err) all.emplace_back("error", err);
  l.Log(log::Level::kDebug, log::Message(message), all);
}

class Base {
 public:
  explicit Base(log::InterfacePtr logger) : logger_(std::move(logger)) {}

 protected:
  // The logger of one call, or null when its debug entries would go nowhere.
  log::InterfacePtr For() const {
    // A given logger decides alone: when its debug level is off the result is null, with no
    // fallback to the process logger.
    if (logger_) return logger_->Enabled(log::Level::kDebug) ? logger_ : nullptr;
    if (!log::Get().Enabled(log::Level::kDebug)) return nullptr;
    return log::Default();
  }

 private:
  const log::InterfacePtr logger_;
};

class UnaryServer final : public server::UnaryServerLink, Base {
 public:
  using Base::Base;
  void Handle(const CallContext& call, const MessageRef&, Next next, Done done) override {
    log::InterfacePtr l = For();
    if (!l) {
      next(std::move(done));
      return;
    }
    // Taken before the fields are gathered, so that work counts towards the duration.
    const Clock::time_point start = Clock::now();
    // The captures read call before next runs; the callback itself no longer touches it.
    next([l, method = call.path(), fields = FieldsFromIncoming(call), start,
          done = std::move(done)](Error err) {
      Write(*l, err ? "rpc-server: call failed" : "rpc-server: call done", method, fields,
            Clock::now() - start, err);
      // Moved only now, because Write reads the error by reference.
      done(std::move(err));
    });
  }
};

class StreamServer final : public server::StreamServerLink, Base {
 public:
  using Base::Base;
  void Start(const CallContext& call, Next next, Done done) override {
    log::InterfacePtr l = For();
    if (!l) {
      next(std::move(done));
      return;
    }
    log::Fields fields = FieldsFromIncoming(call);
    // Written before next, so the start entry precedes whatever the handler logs. It borrows
    // fields, which the callback below then takes over for the closing entry.
    Write(*l, "rpc-server: stream starting", call.path(), fields, std::nullopt, {});
    const Clock::time_point start = Clock::now();
    next([l, method = call.path(), fields = std::move(fields), start,
          done = std::move(done)](Error err) {
      const Clock::duration d = Clock::now() - start;
      if (!err) {
        Write(*l, "rpc-server: stream done", method, fields, d, {});
      } else if (IsCanceled(err)) {
        // The entry omits the error, but done still receives it.
        Write(*l, "rpc-server: stream canceled", method, fields, d, {});
      } else {
        Write(*l, "rpc-server: stream failed", method, fields, d, err);
      }
      done(std::move(err));
    });
  }
};

class UnaryClient final : public server::UnaryClientLink, Base {
 public:
  using Base::Base;
  void Handle(const ClientCall& call, const MessageRef&, Next next, Done done) override {
    log::InterfacePtr l = For();
    if (!l) {
      next(std::move(done));
      return;
    }
    // Unlike the stream client, a unary call needs no OpeningWatch: it has a single outcome, and
    // any error counts as a failed call, a cancellation included.
    const Clock::time_point start = Clock::now();
    next([l, method = call.path(), fields = FieldsFromOutgoing(call), start,
          done = std::move(done)](Error err) {
      Write(*l, err ? "rpc-client: call failed" : "rpc-client: call done", method, fields,
            Clock::now() - start, err);
      done(std::move(err));
    });
  }
};

class StreamClient final : public server::StreamClientLink, Base {
 public:
  using Base::Base;
  void Open(const ClientCall& call, Next next, Done done) override {
    log::InterfacePtr l = For();
    if (!l) {
      next(std::move(done));
      return;
    }
    log::Fields fields = FieldsFromOutgoing(call);
    Write(*l, "rpc-client: stream starting", call.path(), fields, std::nullopt, {});
    // Held by the callback as well, which may run long after Open has returned.
    auto watch = std::make_shared<server::OpeningWatch>();
    // The stream's end comes with its done: no task waits for it.
    next([l, watch, method = call.path(), fields = std::move(fields),
          done = std::move(done)](Error err) {
      // Once a stream has opened, its end is "done" whatever the error, so a cancellation midway
      // is logged here with its error. The two branches below are left to refused openings.
      if (!err || !watch->Refused()) {
        Write(*l, "rpc-client: stream done", method, fields, std::nullopt, err);
      } else if (IsCanceled(err)) {
        Write(*l, "rpc-client: stream canceled", method, fields, std::nullopt, {});
      } else {
        Write(*l, "rpc-client: stream failed", method, fields, std::nullopt, err);
      }
      done(std::move(err));
    });
    // Must come after next, so that a refusal delivered inside next is judged before the mark.
    watch->Returned();
  }
};

}  // namespace

// A null logger is accepted by these four functions; the process logger is then looked up at each
// call, not fixed here.
std::shared_ptr<server::UnaryServerLink> UnaryServerLink(log::InterfacePtr logger) {
  return std::make_shared<UnaryServer>(std::move(logger));
}
std::shared_ptr<server::StreamServerLink> StreamServerLink(log::InterfacePtr logger) {
  return std::make_shared<StreamServer>(std::move(logger));
}
std::shared_ptr<server::UnaryClientLink> UnaryClientLink(log::InterfacePtr logger) {
  return std::make_shared<UnaryClient>(std::move(logger));
}
std::shared_ptr<server::StreamClientLink> StreamClientLink(log::InterfacePtr logger) {
  return std::make_shared<StreamClient>(std::move(logger));
}

}  // namespace crv::rpc::rpclog
