#include "core/networkserver/device/device.h"

#include <string_view>
#include <type_traits>

namespace crv::core::networkserver::device {

namespace {

template <class R>
bool EqualFields(const R& a, const R& b) {
  return std::apply([&](const auto&... f) { return ((a.*f.member == b.*f.member) && ...); },
                    R::Fields());
}

template <class R>
void AddChanged(const R& now, const R& was, std::string_view prefix,
                std::vector<std::string>& out) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using T = std::remove_cvref_t<decltype(now.*f.member)>;
              if (now.*f.member == was.*f.member) return;
              std::string name(prefix);
              name.append(f.name);
              if constexpr (encoding::Record<T>) {
                out.push_back(name);
                AddChanged(now.*f.member, was.*f.member, name + ".", out);
              } else {
                out.push_back(std::move(name));
              }
            }(),
            ...);
      },
      R::Fields());
}

}  // namespace

void Device::StartUpdate() {
  Device copy = *this;
  copy.old_.reset();
  old_ = std::make_shared<const Device>(std::move(copy));
}

std::vector<std::string> Device::ChangedFields() const {
  std::vector<std::string> out;
  if (!old_) {
    std::apply([&](const auto&... f) { (out.emplace_back(f.name), ...); }, Fields());
    return out;
  }
  AddChanged(*this, *old_, "", out);
  if (out.size() == 1 && out[0] == "UpdatedAt") out.clear();
  return out;
}

bool operator==(const Device& a, const Device& b) { return EqualFields(a, b); }

std::string StoreKey(const AppEUI& app_eui, const DevEUI& dev_eui) {
  std::string key = app_eui.String();
  key += ':';
  key += dev_eui.IsEmpty() ? std::string("_empty_") : dev_eui.String();
  return key;
}

}  // namespace crv::core::networkserver::device
