/*
 * Tracks changes by snapshot: StartUpdate freezes a copy, ChangedFields later compares the live
 * record with it, and StoreKey builds the text key a record is stored under.
 */
#include "core/networkserver/device/device.h"

#include "encoding/changed_fields.h"

namespace crv::core::networkserver::device {

void Device::StartUpdate() {
  Device copy = *this;
  // Otherwise each snapshot would keep the previous one alive, a chain growing with every update.
  copy.old_.reset();
  old_ = std::make_shared<const Device>(std::move(copy));
}

std::vector<std::string> Device::ChangedFields() const {
  if (!old_) return encoding::FieldNamesOf<Device>();
  return encoding::ChangedFields(*this, *old_, "UpdatedAt");
}

bool operator==(const Device& a, const Device& b) { return encoding::EqualFields(a, b); }

std::string StoreKey(const AppEUI& app_eui, const DevEUI& dev_eui) {
  std::string key = app_eui.String();
  key += ':';
  key += dev_eui.IsEmpty() ? std::string("_empty_") : dev_eui.String();
  return key;
}

}  // namespace crv::core::networkserver::device
