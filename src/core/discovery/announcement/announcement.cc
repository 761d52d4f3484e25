/*
 * Works out which fields of a record changed and turns the record into its API message.
 * StartUpdate freezes a snapshot in old_, later edits go straight to the members, and
 * ChangedFields compares the two through ForEachField. ToProto reads the current members and
 * ignores the snapshot.
 */
#include "core/discovery/announcement/announcement.h"

namespace crv::core::discovery::announcement {

namespace {

// Every field of the record with its name, in field order; "Metadata" included.
template <class Fn>
void ForEachField(const Announcement& a, const Announcement& b, Fn&& fn) {
  fn("ID", a.ID == b.ID);
  fn("ServiceName", a.ServiceName == b.ServiceName);
  fn("ServiceVersion", a.ServiceVersion == b.ServiceVersion);
  fn("Description", a.Description == b.Description);
  fn("URL", a.URL == b.URL);
  fn("Public", a.Public == b.Public);
  fn("NetAddress", a.NetAddress == b.NetAddress);
  fn("PublicKey", a.PublicKey == b.PublicKey);
  fn("Certificate", a.Certificate == b.Certificate);
  fn("APIAddress", a.APIAddress == b.APIAddress);
  fn("MQTTAddress", a.MQTTAddress == b.MQTTAddress);
  fn("AMQPAddress", a.AMQPAddress == b.AMQPAddress);
  fn("Metadata", a.Metadata == b.Metadata);
  fn("CreatedAt", a.CreatedAt == b.CreatedAt);
  fn("UpdatedAt", a.UpdatedAt == b.UpdatedAt);
}

}  // namespace

void Announcement::StartUpdate() {
  auto copy = std::make_shared<Announcement>(*this);
  // The copy brought along the previous snapshot; dropping it keeps one snapshot per record
  // instead of a chain that grows with each StartUpdate.
  copy->old_ = nullptr;
  old_ = std::move(copy);
}

std::vector<std::string> Announcement::ChangedFields() const {
  std::vector<std::string> out;
  // With no snapshot the record is compared with itself, just to have a valid reference; the !old_
  // test then reports each name.
  ForEachField(*this, old_ ? *old_ : *this, [&](const char* name, bool same) {
    if (!old_ || !same) out.emplace_back(name);
  });
  if (old_ && out.size() == 1 && out.front() == "UpdatedAt") out.clear();
  return out;
}

api::discovery::Announcement Announcement::ToProto() const {
  api::discovery::Announcement out;
  out.ID = ID;
  out.ServiceName = ServiceName;
  out.ServiceVersion = ServiceVersion;
  out.Description = Description;
  out.Url = URL;
  out.Public = Public;
  out.NetAddress = NetAddress;
  out.PublicKey = PublicKey;
  out.Certificate = Certificate;
  out.ApiAddress = APIAddress;
  out.MqttAddress = MQTTAddress;
  out.AmqpAddress = AMQPAddress;
  out.Metadata.reserve(Metadata.size());
  // The qualifier is needed: inside this member, plain ToProto would find the member and not the
  // namespace's function for metadata.
  for (const auto& m : Metadata) out.Metadata.push_back(announcement::ToProto(m));
  return out;
}

}  // namespace crv::core::discovery::announcement
