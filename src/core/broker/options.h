#pragma once

// The downlink option a road picks from the copies of a frame: the lowest score, in one pass.

#include <span>
#include <string_view>

#include "api/broker/broker.crv.h"

namespace crv::core::broker {

// The best option of all copies; with router set, only of the options whose identifier names that
// router (before the ":"). Null when there is none.
template <class Copy>
const api::broker::DownlinkOption* SelectBestDownlink(std::span<const Copy> copies,
                                                      std::string_view router = {}) {
  const api::broker::DownlinkOption* best = nullptr;
  for (const Copy& c : copies) {
    for (const api::broker::DownlinkOption& o : c.DownlinkOptions) {
      if (!router.empty()) {
        const std::string_view id = o.Identifier;
        const auto colon = id.find(':');
        if (colon == std::string_view::npos || id.substr(0, colon) != router) continue;
      }
      if (best == nullptr || o.Score < best->Score) best = &o;
    }
  }
  return best;
}

}  // namespace crv::core::broker
