#pragma once

// The handler's record of one device, as it is kept in a Redis hash: identity, root and session
// keys, the nonces of earlier joins, location, free attributes, the last uplink counter and the
// downlink under way. Callers read a record, call StartUpdate, change fields and save; the save
// writes only what ChangedFields names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/handler/handler.crv.h"
#include "api/protocol/lorawan/device.crv.h"
#include "core/types/app_messages.h"
#include "core/types/identifiers.h"
#include "core/types/rfc3339.h"
#include "encoding/codec.h"
#include "encoding/downlink_message.h"
#include "encoding/field.h"

namespace crv::core::handler::device {

using core::types::AppEUI;
using core::types::AppKey;
using core::types::AppSKey;
using core::types::DevAddr;
using core::types::DevEUI;
using core::types::DownlinkMessage;
using core::types::NwkSKey;
using core::types::SysNanos;

// A join nonce as the record keeps it: bytes only, stored as a JSON array of numbers.
template <std::size_t N>
struct Nonce {
  std::array<std::uint8_t, N> bytes{};
  friend bool operator==(const Nonce&, const Nonce&) = default;
};
using DevNonce = Nonce<2>;
using AppNonce = Nonce<3>;

// Stored as one JSON object in "options".
struct Options {
  std::string activation_constraints{};  // comma-separated usages a joining device needs
  bool disable_fcnt_check = false;
  bool uses_32_bit_fcnt = false;

  static constexpr auto Fields() {
    return std::tuple{
        encoding::F("ActivationConstraints", "activation_constraints",
                    &Options::activation_constraints, "activation_constraints,omitempty"),
        encoding::F("DisableFCntCheck", "disable_fcnt_check", &Options::disable_fcnt_check,
                    "disable_fcnt_check"),
        encoding::F("Uses32BitFCnt", "uses_32_bit_fcnt", &Options::uses_32_bit_fcnt,
                    "uses_32_bit_fcnt")};
  }
  friend bool operator==(const Options&, const Options&) = default;
};

using Attributes = std::map<std::string, std::string>;

struct Device {
  DevEUI dev_eui{};  // all zero in an application's template device
  AppEUI app_eui{};
  std::string app_id{};
  std::string dev_id{};
  std::string description{};
  float latitude = 0;
  float longitude = 0;
  std::int32_t altitude = 0;
  Options options{};
  AppKey app_key{};  // all zero when not set
  // Absent is stored as "", an empty list as "[]".
  std::optional<std::vector<DevNonce>> used_dev_nonces{};
  std::optional<std::vector<AppNonce>> used_app_nonces{};
  DevAddr dev_addr{};
  NwkSKey nwk_s_key{};
  AppSKey app_s_key{};
  std::uint32_t f_cnt_up = 0;                         // of the last uplink processed
  std::optional<DownlinkMessage> current_downlink{};  // being sent or awaiting its ack
  SysNanos created_at{};
  SysNanos updated_at{};
  Attributes attributes{};

  static constexpr auto Fields() {
    using encoding::F;
    return std::tuple{F("DevEUI", "dev_eui", &Device::dev_eui),
                      F("AppEUI", "app_eui", &Device::app_eui),
                      F("AppID", "app_id", &Device::app_id),
                      F("DevID", "dev_id", &Device::dev_id),
                      F("Description", "description", &Device::description),
                      F("Latitude", "latitude", &Device::latitude),
                      F("Longitude", "longitude", &Device::longitude),
                      F("Altitude", "altitude", &Device::altitude),
                      F("Options", "options", &Device::options),
                      F("AppKey", "app_key", &Device::app_key),
                      F("UsedDevNonces", "used_dev_nonces", &Device::used_dev_nonces),
                      F("UsedAppNonces", "used_app_nonces", &Device::used_app_nonces),
                      F("DevAddr", "dev_addr", &Device::dev_addr),
                      F("NwkSKey", "nwk_s_key", &Device::nwk_s_key),
                      F("AppSKey", "app_s_key", &Device::app_s_key),
                      F("FCntUp", "f_cnt_up", &Device::f_cnt_up),
                      F("CurrentDownlink", "current_downlink", &Device::current_downlink),
                      F("CreatedAt", "created_at", &Device::created_at),
                      F("UpdatedAt", "updated_at", &Device::updated_at),
                      F("Attributes", "attributes", &Device::attributes)};
  }

  // Keeps a copy of the record as it is now: the base of ChangedFields.
  void StartUpdate();
  // The state at StartUpdate; null before it.
  const Device* old() const { return old_.get(); }
  // The names of the fields that differ from the old copy, Options' own also as
  // "Options.DisableFCntCheck"; every field without an old copy; nothing when only UpdatedAt
  // differs.
  std::vector<std::string> ChangedFields() const;
  // A copy without the old copy (a new device to its store).
  Device Clone() const;

  // The four keys and the address always present, zero or not; no counters but FCntUp stay 0.
  api::protocol::lorawan::Device ToLoRaWANPb() const;
  api::handler::Device ToPb() const;
  // Identity, description, location and attributes (an absent value empties the field), then
  // FromLoRaWANPb of the LoRaWAN case when it is set.
  void FromPb(const api::handler::Device& msg);
  // The EUIs, the keys and address the message holds, the nonce lists when not empty, FCntUp and
  // the options; not the application and device IDs. Nothing without a message.
  void FromLoRaWANPb(const api::protocol::lorawan::Device* msg);

  // The stored fields; the old copy takes no part.
  friend bool operator==(const Device& a, const Device& b);

 private:
  // Shared by copies of the record: it never changes once taken.
  std::shared_ptr<const Device> old_;
};

}  // namespace crv::core::handler::device

namespace crv::encoding {

// [1,2] for the bytes 01 02; the elements of the stored nonce lists.
template <std::size_t N>
struct Codec<core::handler::device::Nonce<N>> {
  using T = core::handler::device::Nonce<N>;
  static bool Zero(const T& v) { return v == T{}; }
  static bool JSONEmpty(const T&) { return false; }
  static Status Write(std::string& out, const T& v) {
    WriteJSON(out, v);
    return {};
  }
  static Status Read(std::string_view s, T& v) { return detail::ReadAsJSON(s, v); }
  static void WriteJSON(std::string& out, const T& v) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out += ',';
      json::AppendUint(out, v.bytes[i]);
    }
    out += ']';
  }
  static Status ReadJSON(json::Node n, T& v) {
    if (n.kind() != json::Node::Kind::kArray || n.size() != N) {
      return json::TypeError(n, N == 2 ? "[2]uint8" : "[3]uint8");
    }
    T out;
    for (std::size_t i = 0; i < N; ++i) {
      CRV_RETURN_IF_ERROR(Codec<std::uint8_t>::ReadJSON(n[i], out.bytes[i]));
    }
    v = out;
    return {};
  }
};

}  // namespace crv::encoding
