/*
 * Appends JSON scalars to the caller's string through the shared helpers, and reads parsed JSON
 * through nlohmann::json. A Document owns the tree that Parse fills; root() starts a walk in which
 * Nodes, bare pointers into that tree, lead to further Nodes. A second Parse or the end of the
 * Document therefore invalidates the element Nodes and string views taken from it.
 */
#include "encoding/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "utils/encoding/json_number.h"
#include "utils/encoding/json_string.h"

namespace crv::encoding::json {

void AppendString(std::string& out, std::string_view s) {
  utils::encoding::AppendJSONString(out, s, utils::encoding::JSONEscape::kHTMLSafe);
}

// Handed on as a float: widened to double first, 0.1f would come out as 0.10000000149011612.
void AppendFloat32(std::string& out, float v) {
  utils::encoding::AppendJSONFloat(out, v, utils::encoding::JSONNonFinite::kNull);
}

void AppendFloat64(std::string& out, double v) {
  utils::encoding::AppendJSONFloat(out, v, utils::encoding::JSONNonFinite::kNull);
}

void AppendInt(std::string& out, std::int64_t v) { utils::encoding::AppendJSONInt(out, v); }

void AppendUint(std::string& out, std::uint64_t v) { utils::encoding::AppendJSONUint(out, v); }

Node::Kind Node::kind() const {
  switch (v_->type()) {
    case nlohmann::json::value_t::boolean:
      return Kind::kBool;
    case nlohmann::json::value_t::number_integer:
      // Sorted by sign, not by storage type: a 5 held as a signed integer reports kUint just as a
      // parsed 5 does, and -5 reports kInt.
      return v_->get<std::int64_t>() < 0 ? Kind::kInt : Kind::kUint;
    case nlohmann::json::value_t::number_unsigned:
      return Kind::kUint;
    case nlohmann::json::value_t::number_float:
      return Kind::kFloat;
    case nlohmann::json::value_t::string:
      return Kind::kString;
    case nlohmann::json::value_t::array:
      return Kind::kArray;
    case nlohmann::json::value_t::object:
      return Kind::kObject;
    default:
      return Kind::kNull;
  }
}

// These getters throw the library's type_error on a node of an unrelated kind, so kind() has to be
// checked first.
bool Node::Bool() const { return v_->get<bool>(); }
std::int64_t Node::Int() const { return v_->get<std::int64_t>(); }
std::uint64_t Node::Uint() const { return v_->get<std::uint64_t>(); }
double Node::Float() const { return v_->get<double>(); }
std::string_view Node::String() const { return v_->get_ref<const std::string&>(); }
std::size_t Node::size() const { return v_->is_array() ? v_->size() : 0; }
// Unchecked: the node must be an array and i below size().
Node Node::operator[](std::size_t i) const { return Node(&(*v_)[i]); }

Status Node::ForEachMember(
    const std::function<Status(std::string_view key, Node value)>& fn) const {
  // A node that is no object counts as one without members: fn is not called and the result is ok.
  if (!v_->is_object()) return {};
  for (const auto& [k, v] : v_->items()) {
    CRV_RETURN_IF_ERROR(fn(k, Node(&v)));
  }
  return {};
}

std::string Node::Dump() const { return v_->dump(); }

std::string_view Node::KindName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

struct Document::Impl {
  nlohmann::json root;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Document::~Document() = default;

Status Document::Parse(std::string_view text) {
  try {
    // The parser throws on empty, malformed or trailing text before the assignment, so a failed
    // Parse keeps the previous root.
    impl_->root = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return utils::errors::Errorf("json: {}", e.what());
  }
  return {};
}

Node Document::root() const { return Node(&impl_->root); }

Error TypeError(const Node& got, std::string_view type) {
  return utils::errors::Errorf("json: cannot unmarshal {} into {}", got.KindName(), type);
}

}  // namespace crv::encoding::json
