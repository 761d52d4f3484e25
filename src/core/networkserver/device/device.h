#pragma once

// The network server's session record of one device, as it is kept in a Redis hash: identity,
// session (address, network key, frame counters), options, adaptive-data-rate state and stamps.
// Callers read a record, call StartUpdate, change fields and save; the save writes only what
// ChangedFields names.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/types/identifiers.h"
#include "core/types/rfc3339.h"
#include "encoding/field.h"

namespace crv::core::networkserver::device {

using core::types::AppEUI;
using core::types::DevAddr;
using core::types::DevEUI;
using core::types::NwkSKey;
using core::types::SysNanos;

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

// Each field is a hash field of its own, "adr." and its name.
struct ADRSettings {
  std::string band{};  // a frequency-plan name
  std::int32_t margin = 0;
  bool sent_initial = false;
  bool confirmed_initial = false;
  bool send_req = false;
  bool expect_res = false;
  std::int32_t failed = 0;
  std::string data_rate{};
  std::int32_t tx_power = 0;
  std::int32_t nb_trans = 0;

  static constexpr auto Fields() {
    using encoding::F;
    return std::tuple{F("Band", "band", &ADRSettings::band),
                      F("Margin", "margin", &ADRSettings::margin),
                      F("SentInitial", "sent_initial", &ADRSettings::sent_initial),
                      F("ConfirmedInitial", "confirmed_initial", &ADRSettings::confirmed_initial),
                      F("SendReq", "send_req", &ADRSettings::send_req),
                      F("ExpectRes", "expect_res", &ADRSettings::expect_res),
                      F("Failed", "failed", &ADRSettings::failed),
                      F("DataRate", "data_rate", &ADRSettings::data_rate),
                      F("TxPower", "tx_power", &ADRSettings::tx_power),
                      F("NbTrans", "nb_trans", &ADRSettings::nb_trans)};
  }
  friend bool operator==(const ADRSettings&, const ADRSettings&) = default;
};

struct Device {
  DevEUI dev_eui{};  // all zero for a template device
  AppEUI app_eui{};
  std::string app_id{};
  std::string dev_id{};
  DevAddr dev_addr{};  // zero: no session yet
  NwkSKey nwk_s_key{};
  std::uint32_t f_cnt_up = 0;    // of the last uplink
  std::uint32_t f_cnt_down = 0;  // of the next downlink
  SysNanos last_seen{};
  Options options{};
  ADRSettings adr{};
  SysNanos created_at{};
  SysNanos updated_at{};
  SysNanos activated_at{};  // zero for a device activated by personalisation

  static constexpr auto Fields() {
    using encoding::F;
    return std::tuple{F("DevEUI", "dev_eui", &Device::dev_eui),
                      F("AppEUI", "app_eui", &Device::app_eui),
                      F("AppID", "app_id", &Device::app_id),
                      F("DevID", "dev_id", &Device::dev_id),
                      F("DevAddr", "dev_addr", &Device::dev_addr),
                      F("NwkSKey", "nwk_s_key", &Device::nwk_s_key),
                      F("FCntUp", "f_cnt_up", &Device::f_cnt_up),
                      F("FCntDown", "f_cnt_down", &Device::f_cnt_down),
                      F("LastSeen", "last_seen", &Device::last_seen),
                      F("Options", "options", &Device::options),
                      F("ADR", "adr,include", &Device::adr),
                      F("CreatedAt", "created_at", &Device::created_at),
                      F("UpdatedAt", "updated_at", &Device::updated_at),
                      F("ActivatedAt", "activated_at", &Device::activated_at)};
  }

  // Keeps a copy of the record as it is now: the base of ChangedFields.
  void StartUpdate();
  // The state at StartUpdate; null before it.
  const Device* old() const { return old_.get(); }

  // The record's own names of the fields that differ from the old copy, a nested record's changed
  // fields also as "Options.DisableFCntCheck"; every stored field without an old copy; nothing when
  // only UpdatedAt differs.
  std::vector<std::string> ChangedFields() const;

  // The stored fields; the old copy takes no part.
  friend bool operator==(const Device& a, const Device& b);

 private:
  // Shared by copies of the record: it never changes once taken.
  std::shared_ptr<const Device> old_;
};

// "{AppEUI}:{DevEUI}", "{AppEUI}:_empty_" for a template device: the hash's key below the store's
// prefix and the member of the address index.
std::string StoreKey(const AppEUI& app_eui, const DevEUI& dev_eui);

}  // namespace crv::core::networkserver::device
