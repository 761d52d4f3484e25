// The start-up check that the network server's public prefixes are announced by this broker.

#include <map>
#include <string>

#include "api/discovery/metadata.h"
#include "api/protocol/lorawan/device_address.crv.grpc.h"
#include "core/broker/broker.h"
#include "core/component/component.h"
#include "core/types/dev_addr_prefix.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {

// An error comes back only when the comparison cannot be made; a missing prefix is just a warning
// in the log, and the result is still OK.
Status Broker::CheckPrefixAnnouncements() {
  if (component_ == nullptr || !ns_conn_)
    return utils::errors::NewErrInternal("Broker not started");
  api::protocol::lorawan::DevAddrManagerClient client(*ns_conn_);
  CallOptions o;
  o.deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  auto res = client.GetPrefixes(component_->GetContext(""), {}, o);
  if (!res.ok()) return utils::errors::Wrap(res.error(), "NetworkServer did not return prefixes");
  std::map<std::string, std::pair<types::DevAddrPrefix, std::string>> kept;
  for (const auto& m : res->Prefixes) {
    auto p = types::ParseDevAddrPrefix(m.Prefix);
    // One prefix that does not parse is left out without ending the check of the others.
    if (!p.ok()) continue;
    std::string usage;
    for (const std::string& u : m.Usage) usage += (usage.empty() ? "" : ",") + u;
    // The parsed prefix's text is the key, so a prefix sent twice is kept once, with the usage of
    // its last entry.
    kept[p->String()] = {*p, usage};
  }
  CRV_ASSIGN_OR_RETURN(auto self, component_->Discover("broker", component_->Identity().ID));
  const std::vector<types::DevAddrPrefix> announced = api::discovery::DevAddrPrefixes(self);
  for (const auto& [text, entry] : kept) {
    const auto& [prefix, usage] = entry;
    // The search is in the joined text: usages "a" and "world" make "a,world", which passes, while
    // an empty usage list is skipped.
    if (usage.find("world") == std::string::npos && usage.find("local") == std::string::npos) {
      continue;
    }
    const types::DevAddrPrefix* found = nullptr;
    for (const auto& a : announced) {
      // Address and length must both be equal: an announced /7 that covers a wanted /8 is no
      // match.
      if (a.DevAddr == prefix.DevAddr && a.Length == prefix.Length) found = &a;
    }
    if (found != nullptr) {
      component_->Ctx().Info("Prefix found in Discovery",
                             {{"NSPrefix", prefix.String()}, {"DPrefix", found->String()}});
    } else {
      component_->Ctx().Warn("Prefix not announced in Discovery", {{"Prefix", prefix.String()}});
    }
  }
  return {};
}

}  // namespace crv::core::broker
