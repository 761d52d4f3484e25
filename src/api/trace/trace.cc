#include "api/trace/trace.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "api/runtime/text.h"
#include "core/types/duration.h"
#include "utils/encoding/base64.h"

namespace crv::api::trace {

namespace {

// Written once at start-up, before any message is handled; only read afterwards.
std::string& ServiceName() {
  static std::string s;
  return s;
}
std::string& ServiceID() {
  static std::string s;
  return s;
}

// Trace IDs come from a generator per thread, seeded from the cryptographic source, so that
// tasks drawing IDs at once never wait for each other.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen = [] {
    std::array<std::uint32_t, 8> seed{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(sizeof(seed))) !=
        1) {
      std::random_device rd;
      for (auto& w : seed) w = rd();
    }
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  return gen;
}

// Whether any node of the trace has an ID. A trace is mostly a chain, which is followed without
// allocating; where it branches, the rest is walked with an explicit stack, since a trace built in
// this process may be deeper than anything a decoder would accept.
bool HasID(const Trace& t) {
  const Trace* n = &t;
  while (n->Parents.size() <= 1) {
    if (!n->ID.empty()) return true;
    if (n->Parents.empty()) return false;
    n = &n->Parents[0];
  }
  std::vector<const Trace*> todo{n};
  while (!todo.empty()) {
    n = todo.back();
    todo.pop_back();
    if (!n->ID.empty()) return true;
    for (const Trace& p : n->Parents) todo.push_back(&p);
  }
  return false;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void SetComponent(std::string_view service_name, std::string_view service_id) {
  ServiceName() = std::string(service_name);
  ServiceID() = std::string(service_id);
}

void GenID(Trace& t) {
  std::array<std::uint8_t, 16> b;
  auto& gen = Generator();
  std::uint64_t hi = gen(), lo = gen();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(hi >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(lo >> (8 * i));
  }
  t.ID = utils::encoding::Base64Encode(b, utils::encoding::kRawURLBase64);  // 22 characters
}

std::vector<std::string> GetIDs(const Trace* t) {
  std::vector<std::string> ids;
  if (t == nullptr) return ids;
  // Post-order: every parent's IDs (in list order) before the node's own.
  struct Frame {
    const Trace* node;
    std::size_t next;
  };
  std::vector<Frame> stack{{t, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.node->Parents.size()) {
      const Trace* p = &f.node->Parents[f.next++];
      stack.push_back({p, 0});
      continue;
    }
    if (!f.node->ID.empty()) ids.push_back(f.node->ID);
    stack.pop_back();
  }
  return ids;
}

std::vector<const Trace*> Flatten(const Trace& t) {
  std::vector<const Trace*> out;
  std::vector<const Trace*> todo{&t};
  while (!todo.empty()) {
    const Trace* n = todo.back();
    todo.pop_back();
    out.push_back(n);
    for (const Trace& p : n->Parents) todo.push_back(&p);
  }
  std::sort(out.begin(), out.end(),
            [](const Trace* a, const Trace* b) { return a->Time < b->Time; });
  return out;
}

std::string Dump(const Trace& t) {
  std::string out;
  for (const Trace* n : Flatten(t)) {
    runtime::AppendInt(out, n->Time);
    out += " | ";
    out += n->ServiceName;
    out += ' ';
    out += n->ServiceID;
    out += " | ";
    out += n->Event;
    for (const auto& [k, v] : n->Metadata) {
      out += " (";
      out += k;
      out += '=';
      out += v;
      out += ')';
    }
    out += '\n';
  }
  std::size_t begin = 0, end = out.size();
  while (begin < end && IsSpace(out[begin])) ++begin;
  while (end > begin && IsSpace(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

namespace internal {

void AppendValue(std::string& out, std::string_view v) { out += v; }
void AppendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendValue(std::string& out, std::int64_t v) { runtime::AppendInt(out, v); }
void AppendValue(std::string& out, std::uint64_t v) { runtime::AppendUint(out, v); }
void AppendValue(std::string& out, double v) { runtime::AppendDouble(out, v); }
void AppendValue(std::string& out, const Error& e) { out += e ? e.message() : "<nil>"; }
void AppendValue(std::string& out, std::chrono::nanoseconds d) {
  out += core::types::FormatDuration(d);
}

runtime::Ptr<Trace> NewNode(runtime::Ptr<Trace> parent, std::string_view event) {
  runtime::Ptr<Trace> node(Trace{});
  node->ServiceName = ServiceName();
  node->ServiceID = ServiceID();
  node->Time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  node->Event = std::string(event);
  if (parent) node->Parents.push_back(std::move(*parent));
  return node;
}

void Finish(Trace& node) {
  if (!HasID(node)) GenID(node);
}

}  // namespace internal

}  // namespace crv::api::trace
