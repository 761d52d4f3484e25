/*
 * Checks the drawing rules with a source whose bytes are fixed in advance, and the real generator
 * just for properties that hold for any bytes, such as lengths and alphabet. The count of bytes
 * taken shows whether Intn redraws when it must and reads no more than it needs.
 */
#include "random/random.h"

#include <gtest/gtest.h>

#include <deque>

namespace crv::random {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out the given bytes in order, and counts how many were taken.
class ScriptedSource : public Source {
 public:
  explicit ScriptedSource(Bytes script, std::size_t* taken)
      : script_(script.begin(), script.end()), taken_(taken) {}
  Status Read(std::span<std::uint8_t> out) override {
    // Refuses a read it cannot fill whole, before taking anything; CRVRandom turns that error into
    // an abort, so a test that draws too much dies instead of passing.
    if (out.size() > script_.size()) return utils::errors::New("script exhausted");
    for (auto& b : out) {
      b = script_.front();
      script_.pop_front();
    }
    *taken_ += out.size();
    return {};
  }

 private:
  std::deque<std::uint8_t> script_;
  std::size_t* taken_;
};

// Each script holds exactly the bytes its case needs, and a bound of 1 needs none. For 2^62 the
// bound less one has 62 bits, so the first byte is masked with 0x3F and 0xFF becomes 0x3F.
TEST(CRVRandom, IntnRejectsDrawsAtOrAboveTheBound) {
  struct {
    std::int64_t n;
    Bytes script;
    std::int64_t want;
    std::size_t taken;
  } cases[] = {
      {1, {}, 0, 0},
      // 2 bits for 0..2: 0xFF masks to 3 and is drawn again.
      {3, {0xFF, 0x02}, 2, 2},
      {3, {0xFC}, 0, 1},
      {256, {0xAB}, 0xAB, 1},
      // 9 bits, big-endian, first byte masked to its low bit: 0x012C = 300 is drawn again.
      {300, {0x01, 0x2C, 0xFF, 0x2B}, 0x12B, 4},
      {std::int64_t{1} << 62, {0xFF, 1, 2, 3, 4, 5, 6, 7}, 0x3F01020304050607, 8},
  };
  for (const auto& c : cases) {
    std::size_t taken = 0;
    CRVRandom r(std::make_unique<ScriptedSource>(c.script, &taken));
    auto got = r.Intn(c.n);
    ASSERT_TRUE(got.ok()) << c.n;
    EXPECT_EQ(*got, c.want) << c.n;
    EXPECT_EQ(taken, c.taken) << c.n;
  }

  auto r = New();
  for (std::int64_t n : {0, -1}) {
    auto got = r->Intn(n);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(utils::errors::GetErrType(got.error()), "invalid argument");
  }
}

TEST(CRVRandom, StringIsURLSafeBase64) {
  std::size_t taken = 0;
  CRVRandom scripted(std::make_unique<ScriptedSource>(Bytes{0xFB, 0xFF, 0xBF, 0x00, 0x10}, &taken));
  // Three bytes split into the 6-bit values 62, 63, 62, 63, which are "-" and "_" in the URL-safe
  // alphabet where the standard one has "+" and "/".
  EXPECT_EQ(scripted.String(4), "-_-_");
  EXPECT_EQ(scripted.String(3), "ABA");  // two bytes, unpadded

  auto r = New();
  struct {
    std::size_t n, len;
  } cases[] = {{0, 0}, {1, 0}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {9, 8}, {16, 16}, {32, 32}};
  for (const auto& c : cases) {
    std::string s = r->String(c.n);
    EXPECT_EQ(s.size(), c.len) << c.n;
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << s;
  }
}

TEST(CRVRandom, CryptographicBytes) {
  auto r = New();
  EXPECT_TRUE(r->Bytes(0).empty());
  Bytes a = r->Bytes(32), b = r->Bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // Bytes(32) is 32 zero bytes, so this fails if the buffer was never filled.
  EXPECT_NE(a, Bytes(32));

  Bytes c(16);
  FillBytes(c);
  EXPECT_NE(c, Bytes(16));
}

TEST(CRVRandomDeathTest, FailingSourceStopsTheProcess) {
  std::size_t taken = 0;
  CRVRandom r(std::make_unique<ScriptedSource>(Bytes{}, &taken));
  // The statement runs in a child process, so its abort does not end the test run; the text is
  // matched against the child's stderr.
  EXPECT_DEATH(r.Bytes(4), "random.Bytes: script exhausted");
}

}  // namespace
}  // namespace crv::random
