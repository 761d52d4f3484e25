/*
 * Checks two promises of Ptr: constness reaches the message it holds, at compile time, and a copy
 * shares nothing with its source, at run time.
 */
#include "api/runtime/ptr.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace crv::api::runtime {
namespace {

// Holds a Ptr to its own type, so it also proves that Ptr accepts a type still being defined.
struct Node {
  std::string name;
  Ptr<Node> child;
};

// A message reached through a const holder is read-only; only a writable holder gives it writable.
template <typename P>
using Pointee = std::remove_reference_t<decltype(*std::declval<P>())>;
static_assert(std::is_same_v<Pointee<const Ptr<Node>&>, const Node>);
static_assert(std::is_same_v<decltype(std::declval<const Ptr<Node>&>().get()), const Node*>);
static_assert(std::is_same_v<decltype(std::declval<const Ptr<Node>&>().operator->()), const Node*>);
static_assert(std::is_same_v<Pointee<Ptr<Node>&>, Node>);
static_assert(std::is_same_v<decltype(std::declval<Ptr<Node>&>().get()), Node*>);

TEST(RuntimePtrTest, CopiesAreDeep) {
  // Two levels are needed: copying only the outer node would leave the child shared, and the
  // rename would show through a.
  Ptr<Node> a(Node{"a", Ptr<Node>(Node{"b", nullptr})});
  Ptr<Node> copy = a;
  copy->child->name = "changed";
  EXPECT_EQ(a->child->name, "b");
  EXPECT_NE(copy->child.get(), a->child.get());
}

}  // namespace
}  // namespace crv::api::runtime
