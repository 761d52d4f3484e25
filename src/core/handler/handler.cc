#include "core/handler/handler.h"

#include <utility>

#include "api/pool/announcement.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;

Handler::Handler(std::shared_ptr<device::Store> devices,
                 std::shared_ptr<application::Store> applications, const config::Reader& settings,
                 Options options)
    : devices_(std::move(devices)),
      applications_(std::move(applications)),
      broker_id_(settings.GetString(kBrokerIDKey)),
      clock_(*options.clock),
      random_(options.random) {
  if (broker_id_.empty()) broker_id_ = kDefaultBrokerID;
  manager_options_ = std::move(options.manager);
}

Handler::~Handler() { Shutdown(); }

Handler& Handler::WithMQTT(std::string username, std::string password,
                           std::vector<std::string> brokers) {
  mqtt_ = MQTT{std::move(username), std::move(password), std::move(brokers)};
  return *this;
}

Handler& Handler::WithMQTTFields(bool enabled) {
  mqtt_fields_ = enabled;
  return *this;
}

Handler& Handler::WithAMQP(std::string username, std::string password, std::string host,
                           std::string exchange) {
  amqp_ = AMQP{std::move(username), std::move(password), std::move(host), std::move(exchange)};
  return *this;
}

Handler& Handler::WithDeviceAttributes(std::span<const std::string> keys) {
  devices_->AddBuiltinAttribute(keys);
  return *this;
}

Handler& Handler::AddSink(std::shared_ptr<Sink> sink) {
  sinks_.push_back(std::move(sink));
  return *this;
}

std::vector<std::string> Handler::MQTTURLs() const {
  std::vector<std::string> urls;
  if (!mqtt_) return urls;
  for (const std::string& b : mqtt_->brokers) urls.push_back("tcp://" + b);
  return urls;
}

Status Handler::Init(component::Component& component) {
  if (component_ != nullptr) return errors::NewErrInternal("Handler already started");
  component_ = &component;
  meters_ = std::make_unique<Meters>(clock_);
  CRV_RETURN_IF_ERROR(component.UpdateTokenKey());
  CRV_RETURN_IF_ERROR(component.Announce());
  CRV_RETURN_IF_ERROR(StartIntegrations());
  fanout_ = std::make_unique<FanOut>(component.Timers(), sinks_);
  fanout_->Start();
  CRV_RETURN_IF_ERROR(AssociateBroker());
  component.SetStatus(component::kHealthy);
  return {};
}

Status Handler::AssociateBroker() {
  CRV_ASSIGN_OR_RETURN(auto announcement, component_->Discover("broker", broker_id_));
  CRV_ASSIGN_OR_RETURN(rpc::server::Connection conn,
                       api::pool::DialAnnouncement(announcement, &component_->Pool()));
  broker_ = std::make_unique<api::broker::BrokerClient>(conn);
  broker_manager_ = std::make_unique<api::broker::BrokerManagerClient>(conn);
  device_manager_ = std::make_unique<api::protocol::lorawan::DeviceManagerClient>(conn);
  broker_conn_ = std::move(conn);
  return {};
}

void Handler::Shutdown() {
  tracker_.Close();
  StopManager();
  if (fanout_) fanout_->Close();
  StopIntegrations();
}

void Handler::PublishUplink(types::UplinkMessage up, std::function<void(bool)> taken) {
  if (!fanout_) {
    if (taken) taken(false);
    return;
  }
  fanout_->PublishUplink(std::move(up), std::move(taken));
}

void Handler::EmitEvent(const log::InterfacePtr& log, types::DeviceEvent event) {
  if (fanout_) fanout_->EmitEvent(log, std::move(event));
}

std::unique_ptr<Handler> NewRedisHandler(std::shared_ptr<storage::redis::Client> client,
                                         const config::Reader& settings, Options options) {
  return std::make_unique<Handler>(
      device::NewRedisDeviceStore(client, std::string(kStorePrefix)),
      application::NewRedisApplicationStore(client, std::string(kStorePrefix)), settings,
      options);
}

}  // namespace crv::core::handler
