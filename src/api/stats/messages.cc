/*
 * Copies collected statistics and meter snapshots into the schema's message types, field by field.
 * Optional parts are created only when the source has them, so a missing part stays out of the
 * encoded message. The two getters take current figures from the process-wide collector and pass
 * them through the same conversions.
 */
#include "api/stats/messages.h"

namespace crv::api::stats {

::crv::api::Rates ToMessage(const metrics::meter::Meter::Snapshot& s) {
  ::crv::api::Rates r;
  r.Rate1 = static_cast<float>(s.rate1);
  r.Rate5 = static_cast<float>(s.rate5);
  r.Rate15 = static_cast<float>(s.rate15);
  return r;
}

::crv::api::SystemStats ToMessage(const SystemStats& s) {
  ::crv::api::SystemStats m;
  if (s.load) {
    // The emplace call makes the part present even if its figures are all zero, which keeps a
    // measured zero apart from no measurement.
    auto& l = m.Load.emplace();
    l.Load1 = s.load->load1;
    l.Load5 = s.load->load5;
    l.Load15 = s.load->load15;
  }
  if (s.cpu) {
    auto& c = m.Cpu.emplace();
    c.User = s.cpu->user;
    c.System = s.cpu->system;
    c.Idle = s.cpu->idle;
    c.Percentage = s.cpu->percentage;
  }
  if (s.memory) {
    auto& mem = m.Memory.emplace();
    mem.Total = s.memory->total;
    mem.Available = s.memory->available;
    mem.Used = s.memory->used;
  }
  return m;
}

::crv::api::ComponentStats ToMessage(const ComponentStats& c) {
  ::crv::api::ComponentStats m;
  m.Uptime = c.uptime;
  if (c.cpu) {
    auto& cpu = m.Cpu.emplace();
    cpu.User = c.cpu->user;
    cpu.System = c.cpu->system;
    cpu.Idle = c.cpu->idle;
    cpu.Percentage = c.cpu->percentage;
  }
  if (c.memory) {
    auto& mem = m.Memory.emplace();
    mem.Memory = c.memory->memory;
    mem.Swap = c.memory->swap;
    mem.Heap = c.memory->heap;
    mem.Stack = c.memory->stack;
  }
  m.Goroutines = c.goroutines;
  m.GcCpuFraction = c.gc_cpu_fraction;
  return m;
}

::crv::api::SystemStats GetSystemMessage() { return ToMessage(GetSystem()); }
::crv::api::ComponentStats GetComponentMessage() { return ToMessage(GetComponent()); }

}  // namespace crv::api::stats
