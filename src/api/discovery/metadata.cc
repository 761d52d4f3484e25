/*
 * Turns an announcement's metadata into typed vectors through one shared walk over its entries.
 * Each public function names a variant case and passes a callback that copies or decodes the value
 * and tells whether to keep it. Order, duplicates and the choice of case are thus settled in one
 * place, and no state is kept between calls.
 */
#include "api/discovery/metadata.h"

#include <variant>

namespace crv::api::discovery {

namespace {

// The values of one case, in order; take returns false for a value to pass over.
template <typename Case, typename T, typename Take>
std::vector<T> Collect(const Announcement& a, Take take) {
  std::vector<T> out;
  for (const Metadata& m : a.GetMetadata()) {
    // Null for another case and for an entry with no case set, so take sees neither.
    const auto* c = std::get_if<Case>(&m.GetMetadata());
    if (c == nullptr) continue;
    // Made anew for each entry, so a failed decode leaves nothing behind for the next.
    T v{};
    if (take(*c, v)) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::vector<std::string> AppIDs(const Announcement& a) {
  return Collect<Metadata_AppID, std::string>(a, [](const Metadata_AppID& c, std::string& v) {
    v = c.AppID;
    return !v.empty();
  });
}

std::vector<std::string> GatewayIDs(const Announcement& a) {
  return Collect<Metadata_GatewayID, std::string>(a,
                                                  [](const Metadata_GatewayID& c, std::string& v) {
                                                    v = c.GatewayID;
                                                    return !v.empty();
                                                  });
}

std::vector<core::types::DevAddrPrefix> DevAddrPrefixes(const Announcement& a) {
  return Collect<Metadata_DevAddrPrefix, core::types::DevAddrPrefix>(
      a, [](const Metadata_DevAddrPrefix& c, core::types::DevAddrPrefix& v) {
        return v.UnmarshalBinary(c.DevAddrPrefix).ok();
      });
}

std::vector<core::types::AppEUI> AppEUIs(const Announcement& a) {
  return Collect<Metadata_AppEUI, core::types::AppEUI>(
      a, [](const Metadata_AppEUI& c, core::types::AppEUI& v) {
        return v.UnmarshalBinary(c.AppEUI).ok();
      });
}

}  // namespace crv::api::discovery
