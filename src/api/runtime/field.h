#pragma once

// The wire form of one field, for the generated code: each schema kind is a type of
// crv::api::runtime::kind (how its value travels), and the templates below size, write and read a
// singular value, a list, a oneof case or a map of it, so that the generated writers and readers
// are one call per field. The templates are always inlined: the generated code runs as it would
// written out field by field.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/runtime/ptr.h"
#include "api/runtime/wire.h"
#include "utils/errors/result.h"

namespace crv::api::runtime {

#define CRV_FIELD_INLINE [[gnu::always_inline]] inline

// What a map's tree node takes beside its entry (colour, parent and two children).
inline constexpr std::size_t kMapNodeLinks = 32;

// The decode error values of the generated file, fetched only when a read fails.
using FileErrorsFn = const FileErrors& (*)();

namespace kind {

// Wire type 0: the value as its varint and back.
struct Int32 {
  using T = std::int32_t;
  static constexpr std::uint32_t kWireType = 0;
  static constexpr std::uint64_t ToWire(T v) { return Int32Wire(v); }
  static constexpr T FromWire(std::uint64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  }
};
struct Int64 {
  using T = std::int64_t;
  static constexpr std::uint32_t kWireType = 0;
  static constexpr std::uint64_t ToWire(T v) { return static_cast<std::uint64_t>(v); }
  static constexpr T FromWire(std::uint64_t v) { return static_cast<std::int64_t>(v); }
};
struct Uint32 {
  using T = std::uint32_t;
  static constexpr std::uint32_t kWireType = 0;
  static constexpr std::uint64_t ToWire(T v) { return static_cast<std::uint64_t>(v); }
  static constexpr T FromWire(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
};
struct Uint64 {
  using T = std::uint64_t;
  static constexpr std::uint32_t kWireType = 0;
  static constexpr std::uint64_t ToWire(T v) { return v; }
  static constexpr T FromWire(std::uint64_t v) { return v; }
};
struct Sint32 {
  using T = std::int32_t;
  static constexpr std::uint32_t kWireType = 0;
  static constexpr std::uint64_t ToWire(T v) { return ZigZag32(v); }
  static constexpr T FromWire(std::uint64_t v) { return UnZigZag32(v); }
};
struct Sint64 {
  using T = std::int64_t;
  static constexpr std::uint32_t kWireType = 0;
  static constexpr std::uint64_t ToWire(T v) { return ZigZag64(v); }
  static constexpr T FromWire(std::uint64_t v) { return UnZigZag64(v); }
};
struct Bool {
  using T = bool;
  static constexpr std::uint32_t kWireType = 0;
  static constexpr std::uint64_t ToWire(T v) { return std::uint64_t{v ? 1u : 0u}; }
  static constexpr T FromWire(std::uint64_t v) { return v != 0; }
};
// Any number may be held, also one without a name.
template <typename E>
struct Enum {
  using T = E;
  static constexpr std::uint32_t kWireType = 0;
  static constexpr std::uint64_t ToWire(T v) { return Int32Wire(static_cast<std::int32_t>(v)); }
  static constexpr T FromWire(std::uint64_t v) {
    return static_cast<E>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  }
};

// Wire types 5 and 1: the value as its little-endian bits and back.
struct Fixed32 {
  using T = std::uint32_t;
  static constexpr std::uint32_t kWireType = 5;
  static std::uint32_t ToWire(T v) { return v; }
  static T FromWire(std::uint32_t u) { return u; }
};
struct Sfixed32 {
  using T = std::int32_t;
  static constexpr std::uint32_t kWireType = 5;
  static std::uint32_t ToWire(T v) { return static_cast<std::uint32_t>(v); }
  static T FromWire(std::uint32_t u) { return static_cast<std::int32_t>(u); }
};
struct Float {
  using T = float;
  static constexpr std::uint32_t kWireType = 5;
  static std::uint32_t ToWire(T v) { return FloatBits(v); }
  static T FromWire(std::uint32_t u) { return FloatFromBits(u); }
};
struct Fixed64 {
  using T = std::uint64_t;
  static constexpr std::uint32_t kWireType = 1;
  static std::uint64_t ToWire(T v) { return v; }
  static T FromWire(std::uint64_t u) { return u; }
};
struct Sfixed64 {
  using T = std::int64_t;
  static constexpr std::uint32_t kWireType = 1;
  static std::uint64_t ToWire(T v) { return static_cast<std::uint64_t>(v); }
  static T FromWire(std::uint64_t u) { return static_cast<std::int64_t>(u); }
};
struct Double {
  using T = double;
  static constexpr std::uint32_t kWireType = 1;
  static std::uint64_t ToWire(T v) { return DoubleBits(v); }
  static T FromWire(std::uint64_t u) { return DoubleFromBits(u); }
};

// Wire type 2: Size is the payload's size; Put writes the payload backwards, Read takes the
// payload p[0, len) (p is moved past it by the caller).
struct String {
  using T = std::string;
  static constexpr std::uint32_t kWireType = 2;
  static std::size_t Size(const T& v) { return v.size(); }
  static std::uint8_t* Put(std::uint8_t* p, const T& v) {
    return PutBytesBack(p, v.data(), v.size());
  }
  static Status Read(const std::uint8_t* p, std::size_t len, T& v, Decoding& d) {
    if (!d.Spend(len)) return ErrTooCostly();
    v.assign(reinterpret_cast<const char*>(p), len);
    return {};
  }
};
struct Bytes {
  using T = std::vector<std::uint8_t>;
  static constexpr std::uint32_t kWireType = 2;
  static std::size_t Size(const T& v) { return v.size(); }
  static std::uint8_t* Put(std::uint8_t* p, const T& v) {
    return PutBytesBack(p, v.data(), v.size());
  }
  static Status Read(const std::uint8_t* p, std::size_t len, T& v, Decoding& d) {
    if (!d.Spend(len)) return ErrTooCostly();
    v.assign(p, p + len);
    return {};
  }
};
// A generated message; a nested message is read one level deeper.
template <typename M>
struct Message {
  using T = M;
  static constexpr std::uint32_t kWireType = 2;
  static std::size_t Size(const T& v) { return v.Size(); }
  static std::uint8_t* Put(std::uint8_t* p, const T& v) { return v.MarshalBackward(p); }
  static Status Read(const std::uint8_t* p, std::size_t len, T& v, Decoding& d) {
    ++d.depth;
    Status s = v.MergeWire(p, p + len, d);
    --d.depth;
    return s;
  }
};
// An identifier or key type with Size, MarshalTo and Unmarshal.
template <typename C>
struct Custom {
  using T = C;
  static constexpr std::uint32_t kWireType = 2;
  static std::size_t Size(const T& v) { return v.Size(); }
  static std::uint8_t* Put(std::uint8_t* p, const T& v) {
    std::size_t n = v.Size();
    p -= n;
    v.MarshalTo(std::span<std::uint8_t>(p, n));
    return p;
  }
  static Status Read(const std::uint8_t* p, std::size_t len, T& v, Decoding&) {
    return v.Unmarshal(std::span<const std::uint8_t>(p, len));
  }
};

}  // namespace kind

// --- one value, without its key ---

template <typename K>
CRV_FIELD_INLINE std::size_t ValueSize(const typename K::T& v) {
  if constexpr (K::kWireType == 0) {
    return VarintSize(K::ToWire(v));
  } else if constexpr (K::kWireType == 5) {
    return 4;
  } else if constexpr (K::kWireType == 1) {
    return 8;
  } else {
    return LengthDelimitedSize(K::Size(v));
  }
}

// Writes the value backwards at p and returns the new start.
template <typename K>
CRV_FIELD_INLINE std::uint8_t* PutValue(std::uint8_t* p, const typename K::T& v) {
  if constexpr (K::kWireType == 0) {
    return PutVarintBack(p, K::ToWire(v));
  } else if constexpr (K::kWireType == 5) {
    return PutFixed32Back(p, K::ToWire(v));
  } else if constexpr (K::kWireType == 1) {
    return PutFixed64Back(p, K::ToWire(v));
  } else {
    std::uint8_t* e0 = p;
    p = K::Put(p, v);
    return PutVarintBack(p, static_cast<std::uint64_t>(e0 - p));
  }
}

// The value an optional member holds, made present (empty) first; a message is merged into.
template <typename T>
T& Present(T& member) {
  return member;
}
template <typename M>
M& Present(Ptr<M>& member) {
  return member.emplace();
}
template <typename T>
T& Present(std::optional<T>& member) {
  return member.emplace();
}

// What making a member present takes from the heap: a message held by Ptr, once.
template <typename T>
bool SpendPresent(const T&, Decoding&) {
  return true;
}
template <typename M>
bool SpendPresent(const Ptr<M>& member, Decoding& d) {
  return member || d.Spend(sizeof(M));
}

// Counts what one more element takes when it makes the list grow (as the library grows it,
// doubling), so a list is counted by the memory it holds.
template <typename T>
CRV_FIELD_INLINE bool SpendElement(const std::vector<T>& list, Decoding& d) {
  if (list.size() < list.capacity()) return true;
  return d.Spend(sizeof(T) * std::max<std::size_t>(list.size(), 1));
}

// Reads one value whose key (of the kind's wire type) has been read; p moves past it. `errs`
// gives the file's error values (fetched only on a fault), `d` the decode's depth and budget.
template <typename K>
CRV_FIELD_INLINE Status ReadValue(const std::uint8_t*& p, const std::uint8_t* end, typename K::T& v,
                                  FileErrorsFn errs, Decoding& d) {
  if constexpr (K::kWireType == 0) {
    std::uint64_t u = 0;
    if (auto f = ReadVarint(p, end, u); f != Fault::kNone) [[unlikely]] {
      return FaultError(f, errs());
    }
    v = K::FromWire(u);
  } else if constexpr (K::kWireType == 5) {
    std::uint32_t u = 0;
    if (ReadFixed32(p, end, u) != Fault::kNone) [[unlikely]]
      return ErrUnexpectedEOF();
    v = K::FromWire(u);
  } else if constexpr (K::kWireType == 1) {
    std::uint64_t u = 0;
    if (ReadFixed64(p, end, u) != Fault::kNone) [[unlikely]]
      return ErrUnexpectedEOF();
    v = K::FromWire(u);
  } else {
    std::size_t len = 0;
    if (auto f = ReadLength(p, end, len); f != Fault::kNone) [[unlikely]] {
      return FaultError(f, errs());
    }
    CRV_RETURN_IF_ERROR(K::Read(p, len, v, d));
    p += len;
  }
  return {};
}

// A singular field: the key's wire type is checked (unless kAnyWireType: a map entry's
// length-delimited field read by its number alone), then the member is set or merged into.
template <typename K, bool kAnyWireType = false, typename Member>
CRV_FIELD_INLINE Status ReadField(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t wt,
                                  Member& member, std::string_view name, FileErrorsFn errs,
                                  Decoding& d) {
  if (!kAnyWireType && wt != K::kWireType) return WrongWireTypeError(wt, name);
  if (!SpendPresent(member, d)) return ErrTooCostly();
  return ReadValue<K>(p, end, Present(member), errs, d);
}

// One element of a list of texts, byte strings, messages or custom types.
template <typename K, bool kAnyWireType = false>
CRV_FIELD_INLINE Status ReadElement(const std::uint8_t*& p, const std::uint8_t* end,
                                    std::uint32_t wt, std::vector<typename K::T>& list,
                                    std::string_view name, FileErrorsFn errs, Decoding& d) {
  if (!kAnyWireType && wt != K::kWireType) return WrongWireTypeError(wt, name);
  if (!SpendElement(list, d)) return ErrTooCostly();
  return ReadValue<K>(p, end, list.emplace_back(), errs, d);
}

// A oneof case: the case `Case` is set, holding the value read (a message case holds it by Ptr).
template <typename K, typename Case, typename Variant, typename Member>
CRV_FIELD_INLINE Status ReadCase(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t wt,
                                 Variant& choice, Member Case::*member, std::string_view name,
                                 FileErrorsFn errs, Decoding& d) {
  if (wt != K::kWireType) return WrongWireTypeError(wt, name);
  if (!SpendPresent(Member(), d)) return ErrTooCostly();
  typename K::T c{};
  CRV_RETURN_IF_ERROR(ReadValue<K>(p, end, c, errs, d));
  choice.template emplace<Case>().*member = Member(std::move(c));
  return {};
}

// --- fields: the key given as its one or two bytes, or as the whole key ---

template <typename K, typename... Key>
CRV_FIELD_INLINE std::uint8_t* PutField(std::uint8_t* p, const typename K::T& v, Key... key) {
  return PutKeyBack(PutValue<K>(p, v), key...);
}

// A list of numbers written packed: one key and the values as one length-delimited block.
template <typename K>
CRV_FIELD_INLINE std::size_t PackedSize(std::size_t key_size,
                                        const std::vector<typename K::T>& list) {
  if (list.empty()) return 0;
  std::size_t b = 0;
  if constexpr (K::kWireType == 0) {
    for (const auto& e : list) b += VarintSize(K::ToWire(e));
  } else {
    b = (K::kWireType == 5 ? 4 : 8) * list.size();
  }
  return key_size + LengthDelimitedSize(b);
}

template <typename K, typename... Key>
CRV_FIELD_INLINE std::uint8_t* PutPacked(std::uint8_t* p, const std::vector<typename K::T>& list,
                                         Key... key) {
  if (list.empty()) return p;
  std::uint8_t* e0 = p;
  for (std::size_t i = list.size(); i-- > 0;) p = PutValue<K>(p, list[i]);
  p = PutVarintBack(p, static_cast<std::uint64_t>(e0 - p));
  return PutKeyBack(p, key...);
}

// A list written as one key and value per element.
template <typename K>
CRV_FIELD_INLINE std::size_t ListSize(std::size_t key_size,
                                      const std::vector<typename K::T>& list) {
  std::size_t n = 0;
  for (const auto& e : list) n += key_size + ValueSize<K>(e);
  return n;
}

template <typename K, typename... Key>
CRV_FIELD_INLINE std::uint8_t* PutList(std::uint8_t* p, const std::vector<typename K::T>& list,
                                       Key... key) {
  for (std::size_t i = list.size(); i-- > 0;) p = PutKeyBack(PutValue<K>(p, list[i]), key...);
  return p;
}

// A list of numbers reads packed blocks and single values alike.
template <typename K>
CRV_FIELD_INLINE Status ReadNumbers(const std::uint8_t*& p, const std::uint8_t* end,
                                    std::uint32_t wt, std::vector<typename K::T>& list,
                                    std::string_view name, FileErrorsFn errs, Decoding& d) {
  if (wt == 2) {
    std::size_t blen = 0;
    if (auto f = ReadLength(p, end, blen); f != Fault::kNone) return FaultError(f, errs());
    const std::uint8_t* block_end = p + blen;
    if (list.empty()) {
      std::size_t n = 0;
      if constexpr (K::kWireType == 0) {
        n = CountVarints(p, block_end);
      } else {
        n = blen / (K::kWireType == 5 ? 4 : 8);
      }
      if (!d.Spend(n * sizeof(typename K::T))) return ErrTooCostly();
      list.reserve(n);
    }
    while (p < block_end) {
      typename K::T x{};
      CRV_RETURN_IF_ERROR(ReadValue<K>(p, block_end, x, errs, d));
      if (!SpendElement(list, d)) return ErrTooCostly();
      list.push_back(x);
    }
    return {};
  }
  if (wt != K::kWireType) return WrongWireTypeError(wt, name);
  typename K::T x{};
  CRV_RETURN_IF_ERROR(ReadValue<K>(p, end, x, errs, d));
  if (!SpendElement(list, d)) return ErrTooCostly();
  list.push_back(x);
  return {};
}

// A map is a list of entries, each a message with the key as field 1 and the value as field 2,
// both always written.
template <typename KK, typename VK>
CRV_FIELD_INLINE std::size_t MapSize(std::size_t key_size,
                                     const std::map<typename KK::T, typename VK::T>& map) {
  std::size_t n = 0;
  for (const auto& [k, val] : map) {
    std::size_t e = 1 + ValueSize<KK>(k) + 1 + ValueSize<VK>(val);
    n += key_size + LengthDelimitedSize(e);
  }
  return n;
}

template <typename KK, typename VK, typename... Key>
CRV_FIELD_INLINE std::uint8_t* PutMap(std::uint8_t* p,
                                      const std::map<typename KK::T, typename VK::T>& map,
                                      Key... key) {
  for (auto it = map.rbegin(); it != map.rend(); ++it) {
    std::uint8_t* e0 = p;
    p = PutField<VK>(p, it->second, std::uint8_t{2 << 3 | VK::kWireType});
    p = PutField<KK>(p, it->first, std::uint8_t{1 << 3 | KK::kWireType});
    p = PutVarintBack(p, static_cast<std::uint64_t>(e0 - p));
    p = PutKeyBack(p, key...);
  }
  return p;
}

// One entry. With kAnyWireType a length-delimited key or value is taken by its field number
// alone, whatever wire type its key carries; anything else in the entry is skipped. A missing key
// or value is the zero value.
template <typename KK, typename VK, bool kAnyWireType>
CRV_FIELD_INLINE Status ReadMapEntry(const std::uint8_t*& p, const std::uint8_t* end,
                                     std::uint32_t wt,
                                     std::map<typename KK::T, typename VK::T>& map,
                                     std::string_view name, FileErrorsFn errs, Decoding& d) {
  if (wt != 2) return WrongWireTypeError(wt, name);
  std::size_t elen = 0;
  if (auto f = ReadLength(p, end, elen); f != Fault::kNone) return FaultError(f, errs());
  // A tree node: the entry and the node's links.
  if (!d.Spend(sizeof(typename std::map<typename KK::T, typename VK::T>::value_type) +
               kMapNodeLinks)) {
    return ErrTooCostly();
  }
  const std::uint8_t* entry_end = p + elen;
  typename KK::T k{};
  typename VK::T val{};
  // The field number is the key shifted right by 3, taken as a signed 32-bit number.
  auto is = [](std::uint64_t ekey, std::int32_t number, std::uint32_t wire_type) {
    if (static_cast<std::int32_t>(static_cast<std::uint32_t>(ekey >> 3)) != number) return false;
    return (kAnyWireType && wire_type == 2) || (ekey & 7) == wire_type;
  };
  while (p < entry_end) {
    const std::uint8_t* estart = p;
    std::uint64_t ekey = 0;
    if (auto f = ReadVarint(p, entry_end, ekey); f != Fault::kNone) return FaultError(f, errs());
    if (is(ekey, 1, KK::kWireType)) {
      CRV_RETURN_IF_ERROR(ReadValue<KK>(p, entry_end, k, errs, d));
    } else if (is(ekey, 2, VK::kWireType)) {
      CRV_RETURN_IF_ERROR(ReadValue<VK>(p, entry_end, val, errs, d));
    } else {
      p = estart;
      CRV_RETURN_IF_ERROR(SkipField(p, entry_end, errs()));
    }
  }
  map.insert_or_assign(std::move(k), std::move(val));
  return {};
}

}  // namespace crv::api::runtime

#undef CRV_FIELD_INLINE
