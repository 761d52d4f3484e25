#pragma once

// Payload fields as the per-field uplink topics carry them: every member at every depth of
// nested objects under its path ("gps", "gps/lat"); a nested object also stands whole under its
// own name. Arrays are not descended into.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/app_messages.h"

namespace crv::mqtt {

// Sorted by name; each entry points into fields, which must outlive the result.
std::vector<std::pair<std::string, const core::types::JSONValue*>> FlattenFields(
    const core::types::PayloadFields& fields);

// Whether a field name can stand in a topic: no wildcard ("+", "#"), no "*" and no NUL. A publish
// on a topic with a wildcard is a protocol error for which the broker drops the connection.
bool PublishableFieldName(std::string_view name);

}  // namespace crv::mqtt
