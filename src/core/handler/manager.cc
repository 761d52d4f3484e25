/*
 * Answers the management calls for devices and applications, and passes address questions on to
 * the broker. A device or application call first has its identifiers validated, then goes through
 * Check, which rate-limits, authenticates and tests the right before the method's own work starts.
 * SetDevice and DeleteDevice change the network server first and the local store second, and
 * finish with an event. The work is cut into callbacks: Limited and After postpone it, Run hands
 * it to a worker, and a broker reply that needs the manager again first locks a weak pointer to
 * it, answering with a shutting-down error if it is gone.
 */
#include "core/handler/manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/handler/validation.h"
#include "api/validation.h"
#include "grpc/crvctx/crvctx.h"
#include "utils/errors/errors.h"
#include "utils/random/random.h"

namespace crv::core::handler {

namespace errors = utils::errors;
namespace handler_api = ::crv::api::handler;
using account::claims::Claims;
using rpc::crvctx::Context;
using rpc::crvctx::Metadata;

namespace {

// The text a caller gets when SetDevice is refused because registrations are disabled.
constexpr std::string_view kDeviceNotice =
    "The clusters of this network are now read-only. Move your devices to a cluster of its "
    "successor now: these clusters shut down for good from January 2028.";
// Shared by RegisterApplication and SetApplication, which both refuse while registrations are
// disabled.
constexpr std::string_view kApplicationNotice =
    "The clusters of this network are now read-only. Move your applications to a cluster of its "
    "successor now: these clusters shut down for good from January 2028.";

// Check looks for this as a substring of the joined service-name metadata, so a longer name
// containing it matches too. A match delays the call by kSlowIntegrationDelay before any rate
// limit is consulted.
constexpr std::string_view kSlowIntegration = "integration-skyl";

// Adapts a typed responder to the plain error callback that the shared steps take, so they need
// not know the answer type. The responder is captured by copy, because the callback can run after
// the method that made it has returned.
template <class T>
std::function<void(Error)> FailTo(const rpc::server::Responder<T>& r) {
  return [r](Error e) { r.Finish(std::move(e)); };
}

// A broker's failure as the kind it had at the network server.
Error FromBroker(const Error& e, std::string_view text) {
  return errors::Wrap(errors::FromGRPCError(e), std::string(text));
}

// The returned function keeps only a view of the text, so the text must outlive it. The callers
// pass string literals.
std::function<Error(const Error&)> Wrapped(std::string_view text) {
  return [text](const Error& e) { return errors::Wrap(e, std::string(text)); };
}

// Looks at every byte and collects the differences by XOR, so for equal lengths the time taken
// does not tell where the first mismatch is. Returning at the first difference would lose that.
// Only a difference in length ends it early.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "ipv4:127.0.0.1:4000", "ipv6:[::1]:4000" and "127.0.0.1:4000" without the scheme and port: a
// caller's connections share one bucket.
std::string HostOf(std::string_view address) {
  // Only the known schemes are cut off. A colon alone proves nothing, since it also stands before
  // a port and inside an IPv6 address.
  if (auto colon = address.find(':'); colon != std::string_view::npos &&
                                      (address.starts_with("ipv4:") || address.starts_with("ipv6:") ||
                                       address.starts_with("unix:"))) {
    address.remove_prefix(colon + 1);
  }
  // For "[::1]:4000" the closing bracket is at index 4, so three characters from index 1 are
  // taken: "::1". Without a closing bracket, everything after the opening one is kept.
  if (address.starts_with('[')) {
    const auto end = address.find(']');
    return std::string(address.substr(1, end == std::string_view::npos ? address.npos : end - 1));
  }
  // Differing first and last colons mean at least two of them, and without brackets a port could
  // not be told from the last group, so nothing is cut.
  if (address.find(':') != address.rfind(':')) return std::string(address);  // a bare IPv6
  // With no colon at all, rfind yields npos and the whole text is kept, as for the path of a unix
  // socket.
  return std::string(address.substr(0, address.rfind(':')));
}

lorawan_api::DeviceIdentifier NetworkID(const device::Device& d) {
  lorawan_api::DeviceIdentifier id;
  id.AppEUI = d.app_eui;
  id.DevEUI = d.dev_eui;
  return id;
}

// The network server's counters in the handler's answer; join nonces never leave.
handler_api::Device WithCounters(handler_api::Device out, const lorawan_api::Device& ns) {
  // The device must hold the LoRaWAN alternative with a pointer that is not null: std::get throws
  // on another alternative, and the pointer is dereferenced unchecked.
  auto& choice = std::get<handler_api::Device_LoRaWANDevice>(out.DeviceChoice);
  lorawan_api::Device& d = *choice.LoRaWANDevice;
  d.FCntUp = ns.FCntUp;
  d.FCntDown = ns.FCntDown;
  d.LastSeen = ns.LastSeen;
  d.UsedDevNonces.clear();
  d.UsedAppNonces.clear();
  return out;
}

// The network server's copy of a device: no application keys, no join nonces.
lorawan_api::Device ForNetworkServer(const device::Device& d) {
  lorawan_api::Device msg = d.ToLoRaWANPb();
  msg.AppKey.reset();
  msg.AppSKey.reset();
  msg.UsedDevNonces.clear();
  msg.UsedAppNonces.clear();
  return msg;
}

// Builds the event's data from the names of the changed fields. Only position values are copied,
// and any change at all sets UpdatedAt: for {"Latitude", "AppKey"} the event gets Latitude and
// UpdatedAt, and nothing tells that a key changed. An empty list gives empty data.
types::DeviceEventData UpdatedFields(const device::Device& d, const std::vector<std::string>& changed) {
  types::DeviceEventData data;
  auto named = [&](std::string_view f) {
    return std::find(changed.begin(), changed.end(), f) != changed.end();
  };
  if (named("Latitude")) data.Latitude = d.latitude;
  if (named("Longitude")) data.Longitude = d.longitude;
  if (named("Altitude")) data.Altitude = d.altitude;
  if (!changed.empty()) data.UpdatedAt = types::JSONTime(d.updated_at);
  return data;
}

// Metadata may repeat a key, so all its values are put together in order: "a" and "b" with the
// separator " " give "a b". A missing key gives an empty string.
std::string Joined(const Metadata& md, std::string_view key, std::string_view sep) {
  std::string out;
  if (const Metadata::Values* v = md.Get(key)) {
    for (const std::string& s : *v) {
      if (!out.empty()) out += sep;
      out += s;
    }
  }
  return out;
}

}  // namespace

// Judges by the claims alone and does not look whether the application exists; the callers do that
// against the store. Besides guarding calls in Check, it decides in GetApplication and
// SetApplication how the access key is treated.
Status CheckAppRights(const Claims& claims, std::string_view app_id, std::string_view right) {
  if (account::claims::AppRight(&claims, app_id, account::claims::Right{std::string(right)})) {
    return {};
  }
  return errors::NewErrPermissionDenied(
      fmt::format("No \"{}\" rights to Application \"{}\"", right, app_id));
}

// Keeps the part before the dot only if there is exactly one dot: "abc.def" becomes "abc.<...>",
// while "abc" and "a.b.c" become "...". An empty key stays empty, so a reader can still tell that
// none is set.
std::string MaskAccessKey(std::string_view key) {
  if (key.empty()) return {};
  const auto dot = key.find('.');
  if (dot != std::string_view::npos && key.find('.', dot + 1) == std::string_view::npos) {
    return std::string(key.substr(0, dot)) + ".<...>";
  }
  return "...";
}

// Adds the token explicitly, so calls made with an access key carry the token that Authenticate
// exchanged for it.
Context Manager::Access::Outgoing() const {
  return rpc::crvctx::OutgoingContextWithMergedMetadata(ctx, {{"token", token}});
}

// The period of the address limit follows from burst and rate: a burst of 50 at a rate of 10 gives
// 1 s * 50 / 10 = 5 s, which is 50 calls per 5 s or 10 a second. Raising both to at least 1 avoids
// a division by zero and a period of zero from a zero burst. The gateway secret is drawn anew for
// each manager, so GatewayFront and PeerKey must belong to the same one.
Manager::Manager(Handler& handler, const ManagerOptions& options)
    : h_(handler),
      c_(*handler.component_),
      registrations_disabled_(config::EnvBool("DISABLE_DEVICE_REGISTRATIONS", options.env)),
      gateway_secret_(utils::random::String(32)),
      // A bucket of the burst that refills at the rate on average.
      peer_rate_(options.peer_burst,
                 std::chrono::nanoseconds(std::chrono::seconds(1)) *
                     std::max<std::int64_t>(options.peer_burst, 1) /
                     std::max<std::int64_t>(options.peer_rate, 1),
                 handler.clock_),
      client_rate_(kClientRate, std::chrono::seconds(1), handler.clock_),
      application_rate_(kApplicationRate, std::chrono::seconds(1), handler.clock_),
      fields_(fields::Options{.applications = handler.applications_,
                              .offer = [&handler](types::DeviceEvent e) {
                                handler.EmitEvent(handler.component_->Logger(), std::move(e));
                              },
                              .limiter = &limiter_}),
      dev_addr_(*handler.broker_conn_) {}

// Handler::StopManager may have stopped the manager already, so Stop has to bear being called
// twice.
Manager::~Manager() { Stop(); }

void Manager::Register(rpc::server::ServerBuilder& builder) {
  handler_api::RegisterApplicationManagerServer(builder, *this);
  lorawan_api::RegisterDevAddrManagerServer(builder, *this);
}

// Wraps the HTTP gateway so that PeerKey can tell the real clients apart. Calls through the
// gateway reach gRPC from the gateway's own address, and would otherwise share one bucket. The
// secret is captured by value, so the returned function does not refer back to the manager.
rpc::gateway::Handler Manager::GatewayFront(rpc::gateway::Handler next) const {
  return [secret = gateway_secret_, next = std::move(next)](rpc::gateway::Request& req,
                                                            rpc::gateway::Response& resp) {
    // Replaces whatever the HTTP client sent under these names.
    req.SetHeader("Grpc-Metadata-" + std::string(kClientAddressKey), HostOf(req.remote_address));
    // Proves to PeerKey that the address header was set here. Both headers must be in place before
    // next forwards the request.
    req.SetHeader("Grpc-Metadata-" + std::string(kGatewaySecretKey), secret);
    next(req, resp);
  };
}

// Hands the work to the workers through the tracker. If the tracker refuses it, fail is called
// here with the reason, so the caller still gets an answer.
void Manager::Run(std::function<void()> fn, const Fail& fail) {
  if (Status s = tracker_.Submit(c_.Workers(), std::move(fn), fail); !s.ok()) fail(s.error());
}

// A zero delay skips the timer. Otherwise the timer's callback does no work itself but passes it
// to Run, so slow storage or token calls do not hold up the timers. The second callback answers
// the call with a shutting-down error when the tracker takes that path in place of the work.
void Manager::After(std::chrono::nanoseconds d, std::function<void()> fn, const Fail& fail) {
  if (d.count() == 0) return Run(std::move(fn), fail);
  tracker_.After(
      c_.Timers(), d, [this, fn = std::move(fn), fail]() mutable { Run(std::move(fn), fail); },
      [fail] { fail(utils::ShuttingDown()); });
}

// Reserves a place in the bucket of this key and continues once the wait is over, without blocking
// the current thread. A wait of 0 goes straight to Run, one of 300 ms goes through a timer first,
// and an error from Reserve, which is given kMaxRateWait as its bound, ends the call through fail.
void Manager::Limited(api::ratelimit::Registry& rate, std::string_view what,
                      const std::string& key, std::function<void()> next, const Fail& fail) {
  Result<std::chrono::nanoseconds> wait = api::ratelimit::Reserve(rate, what, key, kMaxRateWait);
  if (!wait.ok()) return fail(wait.error());
  After(*wait, std::move(next), fail);
}

// Chooses the bucket for the address limit. The client address in the metadata counts only next to
// this manager's gateway secret; without that condition a direct gRPC caller could pick its own
// bucket by sending the key. In all other cases the connection's own host is used.
std::string Manager::PeerKey(const CallContext& ctx) const {
  const Context incoming = ctx.Incoming();
  const Metadata& md = incoming.incoming();
  const std::string* secret = md.First(kGatewaySecretKey);
  if (secret != nullptr && SameSecret(*secret, gateway_secret_)) {
    if (const std::string* client = md.First(kClientAddressKey)) return *client;
  }
  return HostOf(ctx.peer());
}

// The common gate for device and application calls. The order is: the delay for the slow
// integration, the limit per address, authentication with the limits per client and per
// application, and last the right. Either next or fail continues the call, often on another thread
// after this method has returned.
void Manager::Check(const CallContext& ctx, std::string app_id, std::string_view right, Next next,
                    Fail fail) {
  Context incoming = ctx.Incoming();
  const bool slow = Joined(incoming.incoming(), "service-name", " ").find(kSlowIntegration) !=
                    std::string::npos;
  // The metadata and the peer key are taken from ctx now and owned by the closure, because it may
  // run after a delay, when ctx must no longer be relied on.
  auto start = [this, incoming = std::move(incoming), peer = PeerKey(ctx),
                app_id = std::move(app_id), right = std::string(right), next = std::move(next),
                fail]() mutable {
    // The address limit comes before Authenticate, so an address over its limit causes no key
    // exchange and no token validation.
    Limited(
        peer_rate_, "address", peer,
        [this, incoming = std::move(incoming), app_id = std::move(app_id),
         right = std::move(right), next = std::move(next), fail]() mutable {
          auto rights = [app_id, right, next = std::move(next), fail](Access a) {
            if (Status s = CheckAppRights(a.claims, app_id, right); !s.ok()) {
              return fail(s.error());
            }
            next(std::move(a));
          };
          Authenticate(std::move(incoming), std::move(app_id), std::move(rights), fail);
        },
        fail);
  };
  if (slow) return After(kSlowIntegrationDelay, std::move(start), fail);
  start();
}

// Turns the metadata into an Access with context, claims and token. A token that is not empty wins
// over a key; with neither, the call ends as an invalid argument. Two more limits follow, first by
// the token's subject and then by application, which is why the claims must be known before them.
void Manager::Authenticate(Context ctx, std::string app_id, Next next, const Fail& fail) {
  const Metadata& md = ctx.incoming();
  std::string token;
  if (const std::string* t = md.First("token"); t != nullptr && !t->empty()) {
    token = *t;
  } else {
    const std::string* key = md.First("key");
    if (key == nullptr || key->empty()) {
      return fail(errors::NewErrInvalidArgument("Metadata", "neither token nor key present"));
    }
    // An access key belongs to an application, so the exchange needs the ID of the one being asked
    // for.
    Result<std::string> exchanged = c_.ExchangeAppKeyForToken(app_id, *key);
    if (!exchanged.ok()) return fail(exchanged.error());
    token = std::move(*exchanged);
    // Rebuilds the metadata around the new token, since the validation below reads the context and
    // not the local variable. Old token entries are left out: an empty one in front would
    // otherwise still be found first. The reference md points into the old context and must not be
    // used once ctx is replaced.
    Metadata replaced;
    for (const auto& [k, values] : md) {
      if (k == "token") continue;
      for (const std::string& v : values) replaced.Append(k, v);
    }
    replaced.Append("token", token);
    ctx = ctx.WithIncomingMetadata(std::move(replaced));
  }
  Result<Claims> claims = c_.ValidateCRVAuthContext(ctx);
  if (!claims.ok()) return fail(claims.error());
  // Copied out first, because the claims are moved into the Access on the next line while the
  // subject is still needed as the limiter's key.
  const std::string subject = claims->Subject;
  Access a{std::move(ctx), std::move(*claims), std::move(token)};
  Limited(
      client_rate_, "client", subject,
      [this, a = std::move(a), app_id = std::move(app_id), next = std::move(next),
       fail]() mutable {
        Limited(
            application_rate_, "application", app_id,
            [a = std::move(a), next = std::move(next)]() mutable { next(std::move(a)); }, fail);
      },
      fail);
}

// Adds to Check that the application must be in this handler's store: the right alone is not
// enough, as the claims may cover applications that are not registered here.
void Manager::OpenDevice(const CallContext& ctx, const std::string& app_id, Next next, Fail fail) {
  Check(
      ctx, app_id, types::kAppDevicesRight,
      [this, app_id, next = std::move(next), fail](Access a) {
        if (auto app = h_.applications_->Get(app_id); !app.ok()) {
          return fail(errors::Wrap(app.error(), "Application not registered to this Handler"));
        }
        next(std::move(a));
      },
      fail);
}

// Ends a device change by answering the call. The store has already been changed at this point, so
// the outcome of the fan-out is ignored and the caller gets success either way. The answer waits
// for the fan-out's callback; without a fan-out it is given at once.
void Manager::PutEvent(types::DeviceEvent event, Responder<Empty> r) {
  if (!h_.fanout_) return r.Finish(Empty{});
  h_.fanout_->PutEvent(std::move(event), [r](bool) { r.Finish(Empty{}); });
}

// Devices.

void Manager::OpenStoredDevice(const CallContext& ctx, const handler_api::DeviceIdentifier& req,
                               std::function<void(Access, device::Device)> next, Fail fail) {
  // Validation comes before Check, so a malformed identifier uses up no rate allowance. The device
  // is loaded only after the right has been confirmed, so a caller without it learns nothing about
  // which devices exist.
  if (Status s = handler_api::Validate(req); !s.ok()) {
    return fail(errors::Wrap(s.error(), "Invalid Device Identifier"));
  }
  OpenDevice(
      ctx, req.AppID,
      [this, req, next = std::move(next), fail](Access a) {
        Result<device::Device> dev = h_.devices_->Get(req.AppID, req.DevID);
        if (!dev.ok()) return fail(dev.error());
        next(std::move(a), std::move(*dev));
      },
      fail);
}

void Manager::GetDevice(CallContext& ctx, const handler_api::DeviceIdentifier& req,
                        Responder<handler_api::Device> r) {
  // Combines two sources: the stored device gives the settings, the network server the counters
  // and the last-seen time. If the network server does not know the device, this read registers it
  // there again and answers from the message it sent.
  OpenStoredDevice(
      ctx, req,
      [this, r](Access a, device::Device dev) {
        const Context out = a.Outgoing();
        h_.device_manager_->GetDevice(
            out, NetworkID(dev),
            [this, self = weak_from_this(), out, dev, r](Result<lorawan_api::Device> got) {
              if (got.ok()) return r.Finish(WithCounters(dev.ToPb(), *got));
              Error e = errors::FromGRPCError(got.error());
              // Only a not-found answer leads to registering again. After any other failure the
              // device may well still be there, and setting it could overwrite its live counters.
              if (!errors::IsNotFound(e)) return r.Finish(errors::Wrap(e, "Broker did not return device"));
              // Holds the manager for the rest of this callback, which reaches c_ and h_ through
              // the captured this.
              auto m = self.lock();
              if (!m) return r.Finish(utils::ShuttingDown());
              c_.Ctx().Warn("Re-registering missing device to Broker",
                            {{"AppID", dev.app_id},
                             {"DevID", dev.dev_id},
                             {"AppEUI", dev.app_eui.String()},
                             {"DevEUI", dev.dev_eui.String()}});
              // The application keys stay with the handler, so they are taken out before the
              // message leaves.
              lorawan_api::Device msg = dev.ToLoRaWANPb();
              msg.AppKey.reset();
              msg.AppSKey.reset();
              h_.device_manager_->SetDevice(out, msg, [dev, msg, r](Result<Empty> set) {
                if (!set.ok()) {
                  return r.Finish(
                      FromBroker(set.error(), "Could not re-register missing device to Broker"));
                }
                // The network server had no counters to give, so those of the message just sent
                // are reported.
                r.Finish(WithCounters(dev.ToPb(), msg));
              });
            });
      },
      FailTo(r));
}

void Manager::SetDevice(CallContext& ctx, const handler_api::Device& req, Responder<Empty> r) {
  if (Status s = handler_api::Validate(req); !s.ok()) {
    return r.Finish(errors::Wrap(s.error(), "Invalid Device"));
  }
  OpenDevice(
      ctx, req.AppID, [this, req, r](Access a) { SetDeviceChecked(std::move(a), req, r); },
      FailTo(r));
}

// Creates or updates a device, depending on whether the store has it. The local function fill does
// what both have in common; an update that changes an EUI first removes the old entry at the
// network server and calls fill from that reply.
void Manager::SetDeviceChecked(Access a, handler_api::Device req, Responder<Empty> r) {
  Result<device::Device> stored = h_.devices_->Get(req.AppID, req.DevID);
  // Not found is the normal case of a create. Any other error must stop here, or an unreadable
  // device would be treated as new and overwritten.
  if (!stored.ok() && !errors::IsNotFound(stored.error())) return r.Finish(stored.error());
  auto* choice = std::get_if<handler_api::Device_LoRaWANDevice>(&req.DeviceChoice);
  if (choice == nullptr || !choice->LoRaWANDevice) {
    return r.Finish(errors::NewErrInvalidArgument("Device", "No LoRaWAN Device"));
  }
  lorawan_api::Device& in = *choice->LoRaWANDevice;
  // Has to happen before fill is built, because fill captures a copy of req, and nonces cleared
  // later would still be in that copy.
  if (stored.ok()) {
    // An update never takes join nonces from the caller.
    in.UsedDevNonces.clear();
    in.UsedAppNonces.clear();
  }

  // The rest, once the network server's old device is gone where the EUIs change.
  auto fill = [this, a, req, r](device::Device dev, std::string event) mutable {
    const lorawan_api::Device& want =
        *std::get<handler_api::Device_LoRaWANDevice>(req.DeviceChoice).LoRaWANDevice;
    // Join nonces count as used under one AppKey, so a new key starts with empty lists. The
    // comparison must precede FromPb, which brings the request's values into dev.
    if (want.AppKey && *want.AppKey != dev.app_key) {
      dev.used_dev_nonces.emplace();
      dev.used_app_nonces.emplace();
    }
    dev.FromPb(req);
    // With registrations disabled, a stored device may still change its AppKey and the nonces that
    // go with it, and nothing else. A change of AppKey and Latitude is refused. An update that
    // changes nothing passes, since all_of is true for an empty list, and a create is recognised
    // by old() being null.
    if (registrations_disabled_) {
      const std::vector<std::string> changed = dev.ChangedFields();
      const bool keys_only = std::all_of(changed.begin(), changed.end(), [](const std::string& f) {
        return f == "AppKey" || f == "UsedAppNonces" || f == "UsedDevNonces";
      });
      if (!keys_only || dev.old() == nullptr) {
        const rpc::crvctx::ServiceInfo info = rpc::crvctx::ServiceInfoFromIncomingContext(a.ctx);
        const std::string* agent = a.ctx.incoming().First("user-agent");
        std::string names;
        for (const std::string& f : changed) names += (names.empty() ? "" : " ") + f;
        c_.Ctx().Info("Rejecting SetDevice", {{"AppID", dev.app_id},
                                              {"DevID", dev.dev_id},
                                              {"UserAgent", agent ? *agent : std::string()},
                                              {"ServiceName", info.name},
                                              {"ServiceVersion", info.version},
                                              {"Fields", "[" + names + "]"}});
        return r.Finish(errors::NewErrPermissionDenied(std::string(kDeviceNotice)));
      }
    }
    // Filled in only after the check above, so that this default does not count there as a change
    // made by the caller.
    if (dev.options.activation_constraints.empty()) dev.options.activation_constraints = "local";
    // The counters are taken from the request and not from the stored device, so a caller can set
    // them: a request with both at 0 sends 0 to the network server.
    lorawan_api::Device msg = ForNetworkServer(dev);
    msg.FCntUp = want.FCntUp;
    msg.FCntDown = want.FCntDown;
    h_.device_manager_->SetDevice(
        a.Outgoing(), msg,
        [self = weak_from_this(), a, dev = std::move(dev), event = std::move(event),
         r](Result<Empty> set) mutable {
          // The local store is written only after the network server has accepted the device, so a
          // refusal leaves the stored record as it was.
          if (!set.ok()) return r.Finish(FromBroker(set.error(), "Broker did not set device"));
          auto m = self.lock();
          if (!m) return r.Finish(utils::ShuttingDown());
          // Saving goes to a worker to keep storage work out of the broker's reply callback. The
          // lock lasts only until this callback returns; the job carries a plain pointer and does
          // not prolong the manager's life.
          m->Run(
              [m = m.get(), a = std::move(a), dev = std::move(dev), event = std::move(event),
               r]() mutable { m->SaveDevice(std::move(a), std::move(dev), std::move(event), r); },
              FailTo(r));
        });
  };

  // The network server identifies a device by its two EUIs, so a new device must not take a pair
  // that another device of this application has. All devices are listed for this, and records that
  // could not be read are passed over. A default Device without StartUpdate then marks the create
  // for fill.
  if (!stored.ok()) {
    Result<std::vector<std::optional<device::Device>>> all =
        h_.devices_->ListForApp(req.AppID, nullptr);
    if (!all.ok()) return r.Finish(all.error());
    for (const auto& d : *all) {
      if (d && d->app_eui == in.AppEUI && d->dev_eui == in.DevEUI) {
        return r.Finish(errors::NewErrAlreadyExists("Device with AppEUI and DevEUI"));
      }
    }
    return fill(device::Device{}, std::string(types::kCreateEvent));
  }

  device::Device dev = std::move(*stored);
  // Must come before any field is changed: ChangedFields and old() in fill depend on the update
  // having been started.
  dev.StartUpdate();
  if (in.AppEUI == dev.app_eui && in.DevEUI == dev.dev_eui) {
    return fill(std::move(dev), std::string(types::kUpdateEvent));
  }
  // One changed EUI is enough to make it another device for the network server, where the old
  // entry would remain. NetworkID still yields the old pair here, because fill has not yet applied
  // the request. Only after a successful delete does fill go on with the new pair.
  h_.device_manager_->DeleteDevice(
      a.Outgoing(), NetworkID(dev),
      [self = weak_from_this(), dev, fill = std::move(fill), r](Result<Empty> del) mutable {
        if (!del.ok()) return r.Finish(FromBroker(del.error(), "Broker did not delete device"));
        auto m = self.lock();
        if (!m) return r.Finish(utils::ShuttingDown());
        m->Run(
            [dev = std::move(dev), fill = std::move(fill)]() mutable {
              fill(std::move(dev), std::string(types::kUpdateEvent));
            },
            FailTo(r));
      });
}

// The last step of SetDevice, run on a worker. The changes are collected before the record goes to
// the store and are then used for the event. If storing fails, the caller gets the error and no
// event is sent.
void Manager::SaveDevice(Access, device::Device dev, std::string event, Responder<Empty> r) {
  const std::vector<std::string> changed = dev.ChangedFields();
  if (Status s = h_.devices_->Set(dev); !s.ok()) return r.Finish(s.error());
  PutEvent({dev.app_id, dev.dev_id, std::move(event), UpdatedFields(dev, changed)}, r);
}

void Manager::DeleteDevice(CallContext& ctx, const handler_api::DeviceIdentifier& req,
                           Responder<Empty> r) {
  OpenStoredDevice(
      ctx, req,
      [this, req, r](Access a, device::Device dev) {
        h_.device_manager_->DeleteDevice(
            a.Outgoing(), NetworkID(dev),
            [self = weak_from_this(), req, r](Result<Empty> del) {
              // A device the network server no longer knows counts as deleted. If an earlier
              // attempt got through there but failed in the store, a second one can thus still
              // remove the local record. Other errors stop before the store is touched.
              if (!del.ok()) {
                Error e = errors::FromGRPCError(del.error());
                if (!errors::IsNotFound(e)) {
                  return r.Finish(errors::Wrap(e, "Broker did not delete device"));
                }
              }
              auto m = self.lock();
              if (!m) return r.Finish(utils::ShuttingDown());
              m->Run(
                  [m = m.get(), req, r] {
                    if (Status s = m->h_.devices_->Delete(req.AppID, req.DevID); !s.ok()) {
                      return r.Finish(s.error());
                    }
                    m->PutEvent({req.AppID, req.DevID, std::string(types::kDeleteEvent), {}}, r);
                  },
                  FailTo(r));
            });
      },
      FailTo(r));
}

void Manager::GetDevicesForApplication(CallContext& ctx,
                                       const handler_api::ApplicationIdentifier& req,
                                       Responder<handler_api::DeviceList> r) {
  if (Status s = api::NotEmptyAndValidID(req.AppID, "AppID"); !s.ok()) {
    return r.Finish(errors::Wrap(s.error(), "Invalid Application Identifier"));
  }
  OpenDevice(
      ctx, req.AppID,
      [this, req, r](Access a) {
        // Limit and offset come from the call's metadata, not from the request message.
        Result<rpc::crvctx::LimitAndOffset> paging =
            rpc::crvctx::LimitAndOffsetFromIncomingContext(a.ctx);
        if (!paging.ok()) return r.Finish(paging.error());
        storage::ListOptions opts;
        opts.limit = paging->limit;
        opts.offset = paging->offset;
        auto listed = h_.devices_->ListForApp(req.AppID, &opts);
        if (!listed.ok()) return r.Finish(listed.error());
        handler_api::DeviceList out;
        for (const auto& d : *listed) {
          // An empty entry is a record that could not be read; it is left out so that the rest of
          // the list can still be returned.
          if (!d) continue;
          handler_api::Device pb = d->ToPb();
          auto& lw = *std::get<handler_api::Device_LoRaWANDevice>(pb.DeviceChoice).LoRaWANDevice;
          lw.UsedDevNonces.clear();
          lw.UsedAppNonces.clear();
          out.Devices.push_back(std::move(pb));
        }
        // ListForApp received a pointer to opts and leaves the counts in it, so they can be read
        // only after the listing. The headers go on before Finish, as gRPC sends them ahead of the
        // answer.
        const auto [total, selected] = opts.GetTotalAndSelected();
        (void)r.AddHeader("total", std::to_string(total));
        (void)r.AddHeader("selected", std::to_string(selected));
        r.Finish(out);
      },
      FailTo(r));
}

// Applications.

void Manager::OpenApplication(const CallContext& ctx, const std::string& app_id,
                              const std::function<Error(const Error&)>& invalid,
                              std::string_view right, Next next, Fail fail) {
  // The ID is checked before Check, so a malformed one costs neither a delay nor rate allowance.
  // The invalid function lets each method give this error its own form.
  if (Status s = api::NotEmptyAndValidID(app_id, "AppID"); !s.ok()) {
    return fail(invalid(s.error()));
  }
  Check(ctx, app_id, right, std::move(next), std::move(fail));
}

void Manager::RegisterApplication(CallContext& ctx, const handler_api::ApplicationIdentifier& req,
                                  Responder<Empty> r) {
  OpenApplication(
      ctx, req.AppID, Wrapped("Invalid Application Identifier"), types::kAppSettingsRight,
      [this, req, r](Access a) {
        // Tested before the lookup, so the notice is the same whether or not the application
        // exists.
        if (registrations_disabled_) {
          return r.Finish(errors::NewErrPermissionDenied(std::string(kApplicationNotice)));
        }
        // Only a not-found answer lets the registration go on; a failing store must not pass for a
        // free ID.
        if (auto app = h_.applications_->Get(req.AppID); app.ok()) {
          return r.Finish(errors::NewErrAlreadyExists("Application"));
        } else if (!errors::IsNotFound(app.error())) {
          return r.Finish(app.error());
        }
        application::Application app;
        app.app_id = req.AppID;
        if (Status s = h_.applications_->Set(app); !s.ok()) return r.Finish(s.error());
        // The local record is what makes the application registered. Discovery, which may be
        // absent, and the broker are told afterwards, and their failures are only logged, so the
        // call still succeeds.
        if (auto* d = c_.Discovery()) {
          if (Status s = d->AddAppID(req.AppID, a.token); !s.ok()) {
            c_.Ctx().Warn("Could not register Application with Discovery",
                          {{"AppID", req.AppID}, {"error", s.error()}});
          }
        }
        api::broker::ApplicationHandlerRegistration reg;
        reg.AppID = req.AppID;
        reg.HandlerID = c_.Identity().ID;
        // The callback captures the logger and the ID instead of the manager, so it needs no lock
        // to finish.
        h_.broker_manager_->RegisterApplicationHandler(
            a.Outgoing(), reg, [log = c_.Logger(), app_id = req.AppID, r](Result<Empty> res) {
              if (!res.ok()) {
                log->Warn("Could not register Application with Broker",
                          {{"AppID", app_id}, {"error", errors::FromGRPCError(res.error())}});
              }
              r.Finish(Empty{});
            });
      },
      FailTo(r));
}

void Manager::GetApplication(CallContext& ctx, const handler_api::ApplicationIdentifier& req,
                             Responder<handler_api::Application> r) {
  auto invalid = [](const Error& e) {
    return errors::NewErrInvalidArgument("Application Identifier", e.message());
  };
  OpenApplication(
      ctx, req.AppID, invalid, types::kAppSettingsRight,
      [this, req, r](Access a) {
        Result<application::Application> app = h_.applications_->Get(req.AppID);
        if (!app.ok()) return r.Finish(app.error());
        handler_api::Application out;
        out.AppID = app->app_id;
        out.PayloadFormat = app->payload_format;
        out.Decoder = app->custom_decoder;
        out.Converter = app->custom_converter;
        out.Validator = app->custom_validator;
        out.Encoder = app->custom_encoder;
        // The settings right is enough to read an application, but the full key is shown only to
        // callers who also hold the devices right. Others get the masked form.
        out.RegisterOnJoinAccessKey =
            CheckAppRights(a.claims, req.AppID, types::kAppDevicesRight).ok()
                ? app->register_on_join_access_key
                : MaskAccessKey(app->register_on_join_access_key);
        r.Finish(out);
      },
      FailTo(r));
}

void Manager::SetApplication(CallContext& ctx, const handler_api::Application& req,
                             Responder<Empty> r) {
  OpenApplication(
      ctx, req.AppID, Wrapped("Invalid Application"), types::kAppSettingsRight,
      [this, req, r](Access a) {
        Result<application::Application> app = h_.applications_->Get(req.AppID);
        if (!app.ok()) return r.Finish(app.error());
        // Comes after the lookup, so for an application that is not stored the caller gets the
        // lookup's error and not the notice.
        if (registrations_disabled_) {
          return r.Finish(errors::NewErrPermissionDenied(std::string(kApplicationNotice)));
        }
        app->StartUpdate();
        // The format and the four functions are replaced as a whole: a field left empty in the
        // request clears the stored one.
        app->payload_format = req.PayloadFormat;
        app->custom_decoder = req.Decoder;
        app->custom_converter = req.Converter;
        app->custom_validator = req.Validator;
        app->custom_encoder = req.Encoder;
        // Without the devices right the key in the request is ignored without an error. Such a
        // caller saw only a masked key in GetApplication, and sending that back would otherwise
        // overwrite the real one.
        if (CheckAppRights(a.claims, req.AppID, types::kAppDevicesRight).ok()) {
          app->register_on_join_access_key = req.RegisterOnJoinAccessKey;
        }
        // Functions without a named format imply the custom format. If all four are empty too, the
        // format stays empty.
        if (app->payload_format.empty() &&
            !(app->custom_decoder.empty() && app->custom_converter.empty() &&
              app->custom_validator.empty() && app->custom_encoder.empty())) {
          app->payload_format = application::kPayloadFormatCustom;
        }
        if (Status s = h_.applications_->Set(*app); !s.ok()) return r.Finish(s.error());
        r.Finish(Empty{});
      },
      FailTo(r));
}

// The state of one application's deletion, shared by the successive callbacks and kept alive by
// them. The device list is fixed at the start, and next is the index of the device being deleted,
// or the list's size when all are done.
struct Manager::DeleteRun {
  Access access;
  std::string app_id;
  std::vector<device::Device> devices;
  std::size_t next = 0;
  Responder<Empty> r;
};

void Manager::DeleteApplication(CallContext& ctx, const handler_api::ApplicationIdentifier& req,
                                Responder<Empty> r) {
  OpenApplication(
      ctx, req.AppID, Wrapped("Invalid Application Identifier"), types::kAppDeleteRight,
      [this, req, r](Access a) {
        if (auto app = h_.applications_->Get(req.AppID); !app.ok()) return r.Finish(app.error());
        auto listed = h_.devices_->ListForApp(req.AppID, nullptr);
        if (!listed.ok()) return r.Finish(listed.error());
        auto run = std::make_shared<DeleteRun>(DeleteRun{std::move(a), req.AppID, {}, 0, r});
        for (std::size_t i = 0; i < listed->size(); ++i) {
          if ((*listed)[i]) {
            run->devices.push_back(std::move(*(*listed)[i]));
          } else {
            // A record that does not read has no EUIs to delete at the network server by; it
            // stays for the operator.
            c_.Ctx().Warn("Skipping a device that could not be read",
                          {{"AppID", req.AppID}, {"Index", static_cast<std::int64_t>(i)}});
          }
        }
        DeleteNextDevice(std::move(run));
      },
      FailTo(r));
}

// Deletes one device and calls itself for the next, at the network server first and then in the
// store; the application goes last. An error ends the run: if the second of three devices fails,
// the first is gone, while the other two and the application remain in the store.
void Manager::DeleteNextDevice(std::shared_ptr<DeleteRun> run) {
  const Responder<Empty>& r = run->r;
  // Also true at once for an application without devices. A failure to delete the application is
  // reported, whereas one at Discovery is only logged, because the local record is already gone by
  // then.
  if (run->next == run->devices.size()) {
    if (Status s = h_.applications_->Delete(run->app_id); !s.ok()) return r.Finish(s.error());
    if (auto* d = c_.Discovery()) {
      if (Status s = d->RemoveAppID(run->app_id, run->access.token); !s.ok()) {
        c_.Ctx().Warn("Could not unregister Application from Discovery",
                      {{"AppID", run->app_id}, {"error", errors::FromGRPCError(s.error())}});
      }
    }
    return r.Finish(Empty{});
  }
  const device::Device& dev = run->devices[run->next];
  h_.device_manager_->DeleteDevice(
      run->access.Outgoing(), NetworkID(dev), [self = weak_from_this(), run](Result<Empty> del) {
        if (!del.ok()) {
          return run->r.Finish(FromBroker(del.error(), "Broker did not delete device"));
        }
        auto m = self.lock();
        if (!m) return run->r.Finish(utils::ShuttingDown());
        m->Run(
            [m = m.get(), run] {
              const device::Device& done = run->devices[run->next];
              if (Status s = m->h_.devices_->Delete(done.app_id, done.dev_id); !s.ok()) {
                return run->r.Finish(s.error());
              }
              // Moves on only after the store's delete has succeeded. The reference done was
              // chosen by this index, so it must not be advanced any earlier.
              ++run->next;
              m->DeleteNextDevice(run);
            },
            FailTo(run->r));
      });
}

// Addresses: the broker answers, with the handler's own credentials.

void Manager::GetPrefixes(CallContext&, const lorawan_api::PrefixesRequest& req,
                          Responder<lorawan_api::PrefixesResponse> r) {
  // The caller's context plays no part here: the broker is asked with a context built from the
  // handler's own access token, and a failure is translated back from its gRPC form.
  dev_addr_.GetPrefixes(c_.GetContext(c_.AccessToken()), req, [r](Result<lorawan_api::PrefixesResponse> got) {
    if (!got.ok()) return r.Finish(FromBroker(got.error(), "Broker did not return prefixes"));
    r.Finish(*got);
  });
}

void Manager::GetDevAddr(CallContext&, const lorawan_api::DevAddrRequest& req,
                         Responder<lorawan_api::DevAddrResponse> r) {
  // Takes the same route as GetPrefixes, bypassing Check and its limits per address, client and
  // application.
  dev_addr_.GetDevAddr(c_.GetContext(c_.AccessToken()), req, [r](Result<lorawan_api::DevAddrResponse> got) {
    if (!got.ok()) return r.Finish(FromBroker(got.error(), "Broker did not return DevAddr"));
    r.Finish(*got);
  });
}

// The handler's side.

rpc::gateway::Handler Handler::GatewayFront(rpc::gateway::Handler next) const {
  // Without a manager there is no secret to add, so the gateway is left unwrapped.
  if (!manager_) return next;
  return manager_->GatewayFront(std::move(next));
}

// Does nothing when no manager was set up. The manager object itself stays in place, so calls
// still under way can refer to it.
void Handler::StopManager() {
  if (manager_) manager_->Stop();
}

}  // namespace crv::core::handler
