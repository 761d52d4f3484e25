/*
 * Fills an uplink's response template in place; emplace keeps a template already there, so its
 * other fields survive a repeated call.
 */
#include "api/broker/response_template.h"

namespace crv::api::broker {

DownlinkMessage& InitResponseTemplate(DeduplicatedUplinkMessage& m) {
  DownlinkMessage& t = m.ResponseTemplate.emplace();
  t.Message = runtime::Ptr<protocol::Message>(protocol::Message{});
  if (m.AppEUI) t.AppEUI = *m.AppEUI;
  if (m.DevEUI) t.DevEUI = *m.DevEUI;
  t.AppID = m.AppID;
  t.DevID = m.DevID;
  return t;
}

}  // namespace crv::api::broker
