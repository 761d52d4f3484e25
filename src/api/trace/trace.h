#pragma once

// Building and reading message traces. Every processing step that matters adds one node on top of
// the trace the message carries; a node names the component that made it, the moment, an event and
// a few details as text pairs.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/runtime/ptr.h"
#include "api/trace/trace.crv.h"
#include "utils/errors/result.h"

namespace crv::api::trace {

// The identity stamped on every node made afterwards. Called once while the component is created,
// before any message is handled.
void SetComponent(std::string_view service_name, std::string_view service_id);

// Gives the node a new random ID: 16 bytes in unpadded URL-safe base64 (22 characters).
void GenID(Trace& t);

// The non-empty IDs of the node and of every node behind it, parents before their child, once per
// path.
std::vector<std::string> GetIDs(const Trace* t);

// The node and every node behind it (once per path), earliest first; nodes of equal time in no
// fixed order.
std::vector<const Trace*> Flatten(const Trace& t);

// One line per node of the flattened trace: "<time> | <service name> <service ID> | <event>",
// followed by " (key=value)" per metadata entry; no final line break.
std::string Dump(const Trace& t);

namespace internal {

// Metadata values as text: text as it is, numbers in decimal, booleans as true/false, errors by
// their message, durations in their short form, and anything with a String form by that.
void AppendValue(std::string& out, std::string_view v);
inline void AppendValue(std::string& out, const char* v) { AppendValue(out, std::string_view(v)); }
void AppendValue(std::string& out, bool v);
void AppendValue(std::string& out, std::int64_t v);
void AppendValue(std::string& out, std::uint64_t v);
void AppendValue(std::string& out, double v);
void AppendValue(std::string& out, const Error& e);
void AppendValue(std::string& out, std::chrono::nanoseconds d);

template <typename T>
std::string ToText(const T& v) {
  std::string out;
  if constexpr (std::is_same_v<T, bool>) {
    AppendValue(out, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendValue(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, crv::Status>) {
    AppendValue(out, v.error());
  } else if constexpr (std::is_same_v<T, Error>) {
    AppendValue(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendValue(out, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendValue(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    AppendValue(out, static_cast<std::uint64_t>(v));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    AppendValue(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (requires { v.String(); }) {
    out = v.String();
  } else if constexpr (std::is_enum_v<T> && requires { String(v); }) {
    out = String(v);  // generated enumerations: their name
  } else {
    static_assert(sizeof(T) == 0, "trace metadata value has no text form");
  }
  return out;
}

// A new node on top of parent (moved in; may be absent), with the service identity and the time.
runtime::Ptr<Trace> NewNode(runtime::Ptr<Trace> parent, std::string_view event);
// Gives the node an ID when no node of the trace has one.
void Finish(Trace& node);

inline void SetPairs(std::map<std::string, std::string>&) {}
template <typename K, typename V, typename... Rest>
void SetPairs(std::map<std::string, std::string>& m, const K& k, const V& v, const Rest&... rest) {
  m.insert_or_assign(ToText(k), ToText(v));  // a key given twice keeps the later value
  SetPairs(m, rest...);
}

}  // namespace internal

// A new node that records the event on top of the trace, which it takes over without copying (the
// caller stores the result back into the message). Metadata comes as key, value, key, value...; an
// odd count does not compile. The node gets a new ID when the trace has none.
template <typename... KV>
requires(sizeof...(KV) % 2 == 0) runtime::Ptr<Trace> WithEvent(runtime::Ptr<Trace>&& t,
                                                               std::string_view event,
                                                               const KV&... kv) {
  runtime::Ptr<Trace> node = internal::NewNode(std::move(t), event);
  if constexpr (sizeof...(KV) > 0) internal::SetPairs(node->Metadata, kv...);
  internal::Finish(*node);
  return node;
}

// The same on top of a trace that is shared and stays as it is: the new node holds a copy of it.
template <typename... KV>
requires(sizeof...(KV) % 2 ==
         0) runtime::Ptr<Trace> WithEvent(const Trace* t, std::string_view event, const KV&... kv) {
  runtime::Ptr<Trace> parent = t ? runtime::Ptr<Trace>(*t) : nullptr;
  return WithEvent(std::move(parent), event, kv...);
}

// Got an odd number of key-value pairs: every metadata key needs its value.
template <typename... KV>
requires(sizeof...(KV) % 2 == 1) runtime::Ptr<Trace> WithEvent(runtime::Ptr<Trace>&& t,
                                                               std::string_view event,
                                                               const KV&... kv)
= delete;
template <typename... KV>
requires(sizeof...(KV) % 2 ==
         1) runtime::Ptr<Trace> WithEvent(const Trace* t, std::string_view event, const KV&... kv)
= delete;

}  // namespace crv::api::trace
