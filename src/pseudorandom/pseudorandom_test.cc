#include "pseudorandom/pseudorandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace crv::pseudorandom {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Pseudorandom, SameSeedSameStream) {
  // Pinned, so that a change of generator is noticed.
  EXPECT_EQ(New(1)->Bytes(10), (Bytes{0x68, 0x6F, 0x68, 0xBB, 0x5F, 0xBD, 0x45, 0x22, 0x4E, 0xFA}));

  auto a = New(42), b = New(42), other = New(43);
  Bytes whole = a->Bytes(29);
  Bytes pieces;
  for (std::size_t n : {3, 1, 8, 0, 17}) {
    Bytes part = b->Bytes(n);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pieces, whole) << "the stream must not depend on how it is read";
  EXPECT_NE(other->Bytes(29), whole);

  EXPECT_EQ(New(7)->String(16), New(7)->String(16));
  EXPECT_EQ(*New(7)->Intn(1000), *New(7)->Intn(1000));
}

TEST(Pseudorandom, IntnIsUniform) {
  auto r = New(5);
  int counts[3] = {};
  for (int i = 0; i < 3000; ++i) {
    auto v = r->Intn(3);
    ASSERT_TRUE(v.ok());
    ASSERT_GE(*v, 0);
    ASSERT_LT(*v, 3);
    ++counts[*v];
  }
  for (int c : counts) {
    EXPECT_GT(c, 900);
    EXPECT_LT(c, 1100);
  }

  // A bound of 1 needs no bytes: the stream goes on where it was.
  auto x = New(9), y = New(9);
  EXPECT_EQ(*x->Intn(1), 0);
  EXPECT_EQ(x->Bytes(8), y->Bytes(8));

  EXPECT_FALSE(r->Intn(0).ok());
  EXPECT_FALSE(Intn(-3).ok());
  EXPECT_EQ(*Intn(1), 0);
}

TEST(Pseudorandom, ConcurrentCallsDoNotInterleave) {
  constexpr int kThreads = 4, kDraws = 200;
  auto shared = New(11);
  std::vector<std::vector<Bytes>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(shared->Bytes(13));
    });
  }
  for (auto& th : threads) th.join();

  // Each call took 13 consecutive bytes of the stream: the same chunks as one reader gets.
  std::vector<Bytes> got, want;
  for (auto& d : drawn) got.insert(got.end(), d.begin(), d.end());
  auto alone = New(11);
  for (int i = 0; i < kThreads * kDraws; ++i) want.push_back(alone->Bytes(13));
  // By the chunks' text: GCC 12 at -O3 warns on the memcmp of a sort over byte vectors.
  auto texts = [](const std::vector<Bytes>& chunks) {
    std::vector<std::string> out;
    for (const Bytes& c : chunks) out.emplace_back(c.begin(), c.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts(got), texts(want));
}

}  // namespace
}  // namespace crv::pseudorandom
