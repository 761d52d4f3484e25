/*
 * Change tracking for a record: StartUpdate snapshots it before edits, and ChangedFields later
 * compares the two field by field to name what a save must write.
 */
#include "core/handler/application/application.h"

#include "encoding/changed_fields.h"

namespace crv::core::handler::application {

void Application::StartUpdate() {
  Application copy = *this;
  // Without this each snapshot would keep the previous one alive, a chain growing with every
  // StartUpdate.
  copy.old_.reset();
  old_ = std::make_shared<const Application>(std::move(copy));
}

std::vector<std::string> Application::ChangedFields() const {
  if (!old_) return encoding::FieldNamesOf<Application>();
  return encoding::ChangedFields(*this, *old_, "UpdatedAt");
}

bool operator==(const Application& a, const Application& b) { return encoding::EqualFields(a, b); }

}  // namespace crv::core::handler::application
