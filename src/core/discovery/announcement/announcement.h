#pragma once

// The stored record of one announced component: its identity and addresses as it last announced
// them, as one Redis hash, and its metadata, which live in a set of their own (metadata.h). A
// record tracks its changes from the copy StartUpdate took, and the store writes only those.
//
//   Announcement a = *stored;       // a copy: stored records are shared and never changed
//   a.StartUpdate();
//   a.Description = "new";
//   store.Set(std::move(a));        // writes description and updated_at

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/discovery/discovery.crv.h"
#include "core/discovery/announcement/metadata.h"
#include "core/types/rfc3339.h"
#include "encoding/field.h"

namespace crv::core::discovery::announcement {

// The layout the migrations bring stored hashes to.
inline constexpr std::string_view kLayoutVersion = "2.4.1";

struct Announcement {
  std::string ID;
  std::string ServiceName;  // "router", "broker" or "handler"
  std::string ServiceVersion;
  std::string Description;
  std::string URL;
  bool Public = false;
  std::string NetAddress;   // host:port, comma-separated
  std::string PublicKey;    // PEM
  std::string Certificate;  // PEM
  std::string APIAddress;
  std::string MQTTAddress;
  std::string AMQPAddress;
  std::vector<announcement::Metadata> Metadata;  // not in the hash
  types::SysNanos CreatedAt{};
  types::SysNanos UpdatedAt{};

  static constexpr auto Fields() {
    using A = Announcement;
    using encoding::F;
    return std::tuple{F("ID", "id", &A::ID),
                      F("ServiceName", "service_name", &A::ServiceName),
                      F("ServiceVersion", "service_version", &A::ServiceVersion),
                      F("Description", "description", &A::Description),
                      F("URL", "url", &A::URL),
                      F("Public", "public", &A::Public),
                      F("NetAddress", "net_address", &A::NetAddress),
                      F("PublicKey", "public_key", &A::PublicKey),
                      F("Certificate", "certificate", &A::Certificate),
                      F("APIAddress", "api_address", &A::APIAddress),
                      F("MQTTAddress", "mqtt_address", &A::MQTTAddress),
                      F("AMQPAddress", "amqp_address", &A::AMQPAddress),
                      F("CreatedAt", "created_at", &A::CreatedAt),
                      F("UpdatedAt", "updated_at", &A::UpdatedAt)};
  }

  // Keeps a copy of the record as it is now; ChangedFields measures against it.
  void StartUpdate();
  bool HasOldCopy() const { return old_ != nullptr; }

  // Without an old copy every field's name; otherwise those that differ from it, in field order
  // ("Metadata" among them, though the hash never holds it). UpdatedAt alone counts as no change.
  std::vector<std::string> ChangedFields() const;

  // Identity, addresses and metadata; the times are not carried.
  api::discovery::Announcement ToProto() const;

 private:
  std::shared_ptr<const Announcement> old_;
};

}  // namespace crv::core::discovery::announcement
