#include "core/networkserver/device/candidates.h"

#include "utils/fcnt/fcnt.h"

namespace crv::core::networkserver::device {

bool MayHaveSent(const Device& d, std::uint32_t f_cnt) {
  if (d.options.disable_fcnt_check) return true;
  if (f_cnt >= d.f_cnt_up) return true;
  return d.options.uses_32_bit_fcnt &&
         utils::fcnt::GetFull(d.f_cnt_up, static_cast<std::uint16_t>(f_cnt & 0xFFFFu)) >=
             d.f_cnt_up;
}

Result<std::vector<Device>> GetDevices(Store& store, const DevAddr& addr, std::uint32_t f_cnt) {
  CRV_ASSIGN_OR_RETURN(auto slots, store.ListForAddress(addr));
  std::vector<Device> out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    // A member whose record holds another address is stale (an index written by an older save):
    // its session cannot have sent the frame.
    if (s && s->dev_addr == addr && MayHaveSent(*s, f_cnt)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace crv::core::networkserver::device
