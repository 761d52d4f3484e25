#pragma once

// The log fields of a message: every component names the same facts of a message (identifiers,
// addresses, counters, radio figures) the same way in its log entries.
//
//   auto log = ctx->WithFields(logfields::ForMessage(uplink));
//   ...
//   log->Info("Handled uplink");
//
// ForMessage is one template over every schema message: each fill step below applies to a
// message type when the type has the generated getters that step reads, so a message type gets
// exactly the steps of the parts it carries, decided at compile time. The steps run in a fixed
// order and a later step replaces what an earlier one wrote under the same name. Text values are
// copied, so the fields may outlive the message.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "api/protocol/lorawan/lorawan.crv.h"
#include "core/types/identifiers.h"
#include "log/value.h"

namespace crv::api::logfields {

namespace detail {

namespace types = core::types;
namespace lorawan = protocol::lorawan;
using lorawan::MType;

// Writes name, or replaces its earlier value.
inline void Set(log::Fields& out, std::string_view name, log::Value v) {
  for (log::Field& f : out) {
    if (f.name().view() == name) {
      f = log::Field(log::Str(name), std::move(v));
      return;
    }
  }
  out.emplace_back(log::Str(name), std::move(v));
}

inline void SetText(log::Fields& out, std::string_view name, std::string_view v) {
  if (!v.empty()) Set(out, name, log::Value(std::string(v)));
}

template <class T>
void SetID(log::Fields& out, std::string_view name, const T& v) {
  if (v != T{}) Set(out, name, log::Value(v.String()));
}

inline void SetInt(log::Fields& out, std::string_view name, std::int64_t v) {
  if (v != 0) Set(out, name, log::Value(v));
}

template <class M, class T>
concept Gets = std::same_as<std::remove_cvref_t<M>, T>;

// One gateway reception record: a gateway ID, a frequency and the signal figures.
template <class R>
concept GatewayRecord = requires(const R& r) {
  { r.GetGatewayID() } -> std::convertible_to<std::string_view>;
  { r.GetFrequency() } -> std::integral;
  { r.GetRSSI() } -> std::floating_point;
  { r.GetSNR() } -> std::floating_point;
};

// A protocol wrapper whose LoRaWAN case carries data rate, coding rate, bit rate and counter.
template <class P>
concept LoRaWANRadio = requires(const P& p) {
  { p.GetLoRaWAN()->GetDataRate() } -> std::convertible_to<std::string_view>;
  { p.GetLoRaWAN()->GetCodingRate() } -> std::convertible_to<std::string_view>;
  { p.GetLoRaWAN()->GetBitRate() } -> std::integral;
  { p.GetLoRaWAN()->GetFCnt() } -> std::integral;
};

template <class P>
void FillRadio(log::Fields& out, const P& p) {
  const auto* l = p.GetLoRaWAN();
  if (l == nullptr) return;
  SetText(out, "CodingRate", l->GetCodingRate());
  SetText(out, "DataRate", l->GetDataRate());
  SetInt(out, "BitRate", l->GetBitRate());
  SetInt(out, "FCnt", l->GetFCnt());
}

template <class R>
void FillGatewayRecord(log::Fields& out, const R& r) {
  SetText(out, "GatewayID", r.GetGatewayID());
  SetInt(out, "Frequency", static_cast<std::int64_t>(r.GetFrequency()));
  // Figures this close to zero are not measured ones.
  const auto figure = [&](std::string_view name, double v) {
    if (v > 0.0001 || v < -0.0001) Set(out, name, log::Value(v));
  };
  figure("RSSI", r.GetRSSI());
  figure("SNR", r.GetSNR());
}

inline void FillLoRaWANMessage(log::Fields& out, const lorawan::Message& m) {
  switch (m.GetMType()) {
    case MType::JOIN_REQUEST:
      if (const auto* j = m.GetJoinRequestPayload()) {
        SetID(out, "AppEUI", j->GetAppEUI());
        SetID(out, "DevEUI", j->GetDevEUI());
      }
      return;
    case MType::UNCONFIRMED_UP:
    case MType::UNCONFIRMED_DOWN:
    case MType::CONFIRMED_UP:
    case MType::CONFIRMED_DOWN:
      break;
    default:
      return;
  }
  Set(out, "Confirmed",
      m.GetMType() == MType::CONFIRMED_UP || m.GetMType() == MType::CONFIRMED_DOWN);
  const auto* mac = m.GetMACPayload();
  if (mac == nullptr) return;
  Set(out, "Ack", mac->GetAck());
  Set(out, "ADR", mac->GetADR());
  Set(out, "ADRAckReq", mac->GetADRAckReq());
  Set(out, "FPending", mac->GetFPending());
  SetID(out, "DevAddr", mac->GetDevAddr());
  SetInt(out, "FCnt", mac->GetFCnt());
  SetInt(out, "FPort", mac->GetFPort());
  Set(out, "AppPayloadSize", static_cast<std::int64_t>(mac->GetFRMPayload().size()));
}

template <class M>
void FillGatewayConfiguration(log::Fields& out, const M& m) {
  if constexpr (requires {
                  { m.GetGatewayConfiguration().GetFrequency() } -> std::integral;
                }) {
    SetInt(out, "Frequency", static_cast<std::int64_t>(m.GetGatewayConfiguration().GetFrequency()));
  }
}

template <class M>
void FillProtocolConfiguration(log::Fields& out, const M& m) {
  if constexpr (requires {
                  { m.GetProtocolConfiguration() } -> LoRaWANRadio;
                }) {
    FillRadio(out, m.GetProtocolConfiguration());
  }
}

}  // namespace detail

// The log fields of any message of the schemas. Never fails and never changes the message.
template <class M>
log::Fields ForMessage(const M& m) {
  using namespace detail;
  log::Fields out;
  if constexpr (requires {
                  { m.GetID() } -> std::convertible_to<std::string_view>;
                }) {
    SetText(out, "ID", m.GetID());
  }
  if constexpr (requires {
                  { m.GetAppID() } -> std::convertible_to<std::string_view>;
                }) {
    SetText(out, "AppID", m.GetAppID());
  }
  if constexpr (requires {
                  { m.GetDevID() } -> std::convertible_to<std::string_view>;
                }) {
    SetText(out, "DevID", m.GetDevID());
  }
  if constexpr (requires {
                  { m.GetGatewayID() } -> std::convertible_to<std::string_view>;
                }) {
    SetText(out, "GatewayID", m.GetGatewayID());
  }
  if constexpr (requires {
                  { m.GetAppEUI() } -> Gets<types::AppEUI>;
                }) {
    SetID(out, "AppEUI", m.GetAppEUI());
  }
  if constexpr (requires {
                  { m.GetDevEUI() } -> Gets<types::DevEUI>;
                }) {
    SetID(out, "DevEUI", m.GetDevEUI());
  }
  if constexpr (requires {
                  { m.GetServiceName() } -> std::convertible_to<std::string_view>;
                }) {
    SetText(out, "ServiceName", m.GetServiceName());
  }
  if constexpr (requires {
                  { m.GetActivationMetadata()->GetLoRaWAN()->GetDevAddr() } -> Gets<types::DevAddr>;
                }) {
    if (const auto* a = m.GetActivationMetadata()) {
      if (const auto* l = a->GetLoRaWAN()) {
        SetID(out, "AppEUI", l->GetAppEUI());
        SetID(out, "DevEUI", l->GetDevEUI());
        SetID(out, "DevAddr", l->GetDevAddr());
      }
    }
  }
  if constexpr (requires {
                  { m.GetGatewayMetadata() } -> GatewayRecord;
                }) {
    FillGatewayRecord(out, m.GetGatewayMetadata());
  } else if constexpr (requires {
                         m.GetGatewayMetadata().size();
                         { m.GetGatewayMetadata()[0] } -> GatewayRecord;
                       }) {
    SetInt(out, "Gateways", static_cast<std::int64_t>(m.GetGatewayMetadata().size()));
  }
  if constexpr (requires {
                  { *m.GetMessage()->GetLoRaWAN() } -> Gets<lorawan::Message>;
                }) {
    if (const auto* p = m.GetMessage()) {
      if (const auto* l = p->GetLoRaWAN()) FillLoRaWANMessage(out, *l);
    }
  }
  if constexpr (requires {
                  { m.GetProtocolMetadata() } -> LoRaWANRadio;
                }) {
    FillRadio(out, m.GetProtocolMetadata());
  }
  if constexpr (requires { m.GetDownlinkOption()->GetGatewayConfiguration(); }) {
    if (const auto* o = m.GetDownlinkOption()) {
      SetText(out, "GatewayID", o->GetGatewayID());
      FillGatewayConfiguration(out, *o);
      FillProtocolConfiguration(out, *o);
    }
  } else if constexpr (requires {
                         m.GetDownlinkOptions().size();
                         m.GetDownlinkOptions()[0].GetGatewayConfiguration();
                       }) {
    SetInt(out, "DownlinkOptions", static_cast<std::int64_t>(m.GetDownlinkOptions().size()));
  }
  FillGatewayConfiguration(out, m);
  FillProtocolConfiguration(out, m);
  if constexpr (requires {
                  { m.GetPayload() } -> Gets<std::vector<std::uint8_t>>;
                }) {
    Set(out, "PayloadSize", static_cast<std::int64_t>(m.GetPayload().size()));
  }
  return out;
}

}  // namespace crv::api::logfields
