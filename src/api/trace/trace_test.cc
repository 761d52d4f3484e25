/*
 * Tests traces from building to reading to encoding. WithEvent makes nodes the way message
 * handling does, while Node fills them by hand with fixed times and IDs, so that expected orders
 * and texts can be written out. Marshalled bytes are then decoded again to check map entries,
 * whole trees and the depth limit. The identity set by SetComponent is shared by the whole process
 * and outlives a test, so a test that checks it must set it first.
 */
#include "api/trace/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/runtime/registry.h"
#include "api/runtime/wire.h"
#include "utils/errors/errors.h"

namespace crv::api::trace {
namespace {

using runtime::Ptr;
using namespace std::chrono_literals;

// Every metadata key needs its value: an odd count must not compile.
template <typename... A>
concept CanRecord = requires(const A&... a) {
  // The cast settles on the pointer overload. An odd count selects its deleted twin, which makes
  // this expression invalid and the concept false instead of stopping the build.
  WithEvent(static_cast<const Trace*>(nullptr), "e", a...);
};
static_assert(CanRecord<>);
static_assert(CanRecord<const char*, int>);
static_assert(!CanRecord<const char*>);
static_assert(!CanRecord<const char*, int, const char*>);

bool IsIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Bypasses NewNode and Finish: no clock, no service identity, and an empty id stays empty.
Trace Node(std::int64_t time, std::string id, std::vector<Trace> parents = {}) {
  Trace t;
  t.Time = time;
  t.ID = std::move(id);
  t.Event = "e" + std::to_string(time);
  t.Parents = std::move(parents);
  return t;
}

TEST(WithEvent, StartsATrace) {
  SetComponent("router", "router-1");
  const auto before = std::chrono::system_clock::now();
  // A null pointer becomes an empty Ptr, so NewNode adds no parent and Finish, finding no ID,
  // draws one.
  Ptr<Trace> t = WithEvent(nullptr, "receive", "gateway", "gw-1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ServiceName, "router");
  EXPECT_EQ(t->ServiceID, "router-1");
  EXPECT_EQ(t->Event, "receive");
  EXPECT_GE(
      t->Time,
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_TRUE(t->Parents.empty());
  // 16 bytes are 128 bits; at 6 bits a character that takes 22 characters without padding.
  ASSERT_EQ(t->ID.size(), 22u);
  for (char c : t->ID) EXPECT_TRUE(IsIDChar(c)) << t->ID;
  EXPECT_EQ(t->Metadata, (std::map<std::string, std::string>{{"gateway", "gw-1"}}));
}

TEST(WithEvent, ExtendsATrace) {
  SetComponent("broker", "");
  Ptr<Trace> root = WithEvent(nullptr, "receive");
  const Trace copy = *root;

  // The shared form leaves the receiver as it was; the new node holds it as its one parent.
  Ptr<Trace> next = WithEvent(root.get(), "forward");
  EXPECT_EQ(*root, copy);
  // Finish looks through the parents too: the root already has an ID, so the new node stays
  // without one.
  EXPECT_TRUE(next->ID.empty());
  ASSERT_EQ(next->Parents.size(), 1u);
  EXPECT_EQ(next->Parents[0], copy);
  EXPECT_TRUE(next->Metadata.empty());

  // The moving form takes the trace over.
  Ptr<Trace> last = WithEvent(std::move(next), "drop", "reason", "no brokers");
  // NewNode takes its parent by value, and moving next into that parameter is what empties it.
  EXPECT_FALSE(next);
  EXPECT_EQ(GetIDs(last.get()), std::vector<std::string>{copy.ID});

  // A trace without any ID gets one on its new node.
  Ptr<Trace> anonymous(Node(1, "", {Node(0, "")}));
  Ptr<Trace> with_id = WithEvent(std::move(anonymous), "receive");
  EXPECT_EQ(with_id->ID.size(), 22u);
}

TEST(WithEvent, MetadataAsText) {
  Ptr<Trace> t = WithEvent(nullptr, "e",                                                     //
                           "int", 3, "neg", -2, "bool", true, "false", false,                //
                           "err", utils::errors::New("boom"), "none", Error(),               //
                           "duration", 350ms, "long", 1h + 250ms, "text", std::string("x"),  //
                           "dup", "first", "dup", "second", 7, "numeric key");
  const std::map<std::string, std::string> want = {
      {"int", "3"},    {"neg", "-2"},     {"bool", "true"},      {"false", "false"},
      {"err", "boom"}, {"none", "<nil>"}, {"duration", "350ms"}, {"long", "1h0m0.25s"},
      {"text", "x"},   {"dup", "second"}, {"7", "numeric key"},
  };
  // ToText tests for bool before the integer types, otherwise true would read "1". Keys pass
  // through it as well, which turns the number 7 into "7".
  EXPECT_EQ(t->Metadata, want);
}

TEST(GetIDs, ParentsBeforeChildOncePerPath) {
  EXPECT_TRUE(GetIDs(nullptr).empty());
  Trace merged = Node(5, "", {Node(1, "A"), Node(2, "B")});
  EXPECT_EQ(GetIDs(&merged), (std::vector<std::string>{"A", "B"}));

  Trace deep = Node(9, "Z", {Node(4, "", {Node(1, "A"), Node(2, "B")}), Node(3, "C")});
  // Node 4 has no ID and adds nothing, but its parents A and B still come before C, the next
  // parent of Z.
  EXPECT_EQ(GetIDs(&deep), (std::vector<std::string>{"A", "B", "C", "Z"}));
}

TEST(Flatten, EarliestFirst) {
  Trace chain = Node(30, "", {Node(20, "", {Node(10, "root")})});
  std::vector<const Trace*> flat = Flatten(chain);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0]->Time, 10);
  EXPECT_EQ(flat[1]->Time, 20);
  // Flatten returns pointers into the trace itself, not copies, so the trace must outlive the
  // list.
  EXPECT_EQ(flat[2], &chain);

  // Times sort as signed numbers.
  Trace odd = Node(5, "", {Node(-7, "x"), Node(6, "y")});
  flat = Flatten(odd);
  ASSERT_EQ(flat.size(), 3u);
  // Only time counts, not descent: node 5 comes before its own parent, node 6.
  EXPECT_EQ(flat[0]->Time, -7);
  EXPECT_EQ(flat[1]->Time, 5);
  EXPECT_EQ(flat[2]->Time, 6);
}

TEST(Dump, OneLinePerNode) {
  Trace single;
  single.Time = 1500000000123456789;
  single.ServiceName = "router";
  single.Event = "receive";
  // The blank between service name and ID is written even when the ID is empty, hence two blanks
  // before the bar.
  EXPECT_EQ(Dump(single), "1500000000123456789 | router  | receive");

  Trace parent = single;
  Trace child;
  // One nanosecond later than the parent, since nodes of equal time would have no fixed order.
  child.Time = 1500000000123456790;
  child.ServiceName = "broker";
  child.ServiceID = "dev";
  child.Event = "deduplicate";
  child.Metadata = {{"duplicates", "2"}};
  child.Parents = {parent};
  EXPECT_EQ(Dump(child),
            "1500000000123456789 | router  | receive\n"
            "1500000000123456790 | broker dev | deduplicate (duplicates=2)");
}

TEST(TraceWire, MapEntriesAndTrees) {
  Trace t;
  t.Metadata = {{"k", ""}};
  // The length is given because the last byte is zero and would otherwise be lost. An empty value
  // is still written, as a field of length 0.
  EXPECT_EQ(t.Marshal(), std::string("\x32\x05\x0A\x01k\x12\x00", 7));
  Trace back;
  ASSERT_TRUE(back.Unmarshal(t.Marshal()).ok());
  EXPECT_EQ(back.Metadata, t.Metadata);

  // The later of two entries with one key wins.
  Trace dup;
  // The letters stand in literals of their own because a and b are hex digits and would be read as
  // part of the \x01 escape.
  ASSERT_TRUE(dup.Unmarshal(std::string("\x32\x06\x0A\x01k\x12\x01"
                                        "a"
                                        "\x32\x06\x0A\x01k\x12\x01"
                                        "b",
                                        16))
                  .ok());
  EXPECT_EQ(dup.Metadata, (std::map<std::string, std::string>{{"k", "b"}}));

  // Entry fields 1 and 2 are text whatever wire type their keys carry (here 0 and 5), and the
  // field number is the key shifted right by 3 cut to 32 bits (an over-long key with bits beyond).
  for (std::string_view in :
       {std::string_view("\x32\x06\x08\x01k\x15\x01v", 8),
        std::string_view("\x32\x0b\x8a\x80\x80\x80\x80\x01\x01k\x12\x01v", 13)}) {
    // The long key of the second input is 2^35 + 10; shifted right by 3 it is 2^32 + 1, which cut
    // to 32 bits leaves field 1.
    Trace loose;
    ASSERT_TRUE(loose.Unmarshal(in).ok());
    EXPECT_EQ(loose.Metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  }

  // The entry type is registered, and made by name, like any message.
  const auto* entry = runtime::Registry::Global().FindMessage("trace.Trace.MetadataEntry");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->create, nullptr);
  void* e = entry->create();
  ASSERT_TRUE(entry->unmarshal(e, runtime::AsBytes("\x0A\x01k\x12\x01v")).ok());
  EXPECT_EQ(entry->marshal_json(e), R"({"key":"k","value":"v"})");
  // The registry hands out an untyped pointer, so the same entry has to destroy what it created.
  entry->destroy(e);

  Trace tree = Node(9, "", {Node(4, "", {Node(1, "A")}), Node(5, "", {Node(2, "B")})});
  tree.Metadata = {{"handler", "h1"}};
  Trace decoded;
  ASSERT_TRUE(decoded.Unmarshal(tree.Marshal()).ok());
  EXPECT_TRUE(decoded.Equal(tree));
}

TEST(TraceWire, DepthOfOutsideTracesIsBounded) {
  // Wraps the trace built so far in a new child each round, giving depth nodes in all with the
  // root innermost.
  auto chain = [](int depth) {
    Trace t = Node(0, "root");
    for (int i = 1; i < depth; ++i) {
      Trace child = Node(i, "");
      child.Parents.push_back(std::move(t));
      t = std::move(child);
    }
    return t;
  };
  Trace ok;
  EXPECT_TRUE(ok.Unmarshal(chain(50).Marshal()).ok());
  Trace deep;
  // Marshal writes all 1000 levels; the refusal comes from decoding. The two depths only bracket
  // the limit and don't pin its exact value.
  crv::Status s = deep.Unmarshal(chain(1000).Marshal());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "proto: max nesting depth exceeded");
}

TEST(GenID, DistinctAcrossThreads) {
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&ids, i] {
      Trace t;
      for (int j = 0; j < kPerThread; ++j) {
        GenID(t);
        // No lock is needed: ids has its full size before the threads start, and each thread
        // appends only to its own inner vector.
        ids[i].push_back(t.ID);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // The set drops duplicates, so it reaches 4 * 2000 = 8000 only if no two IDs are equal, within a
  // thread or between threads.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace crv::api::trace
