#pragma once

// Replies of the server, read in place from the client library's reply tree: no copies of the
// texts until the caller makes them.

#include <cstddef>
#include <string_view>

struct redisReply;

namespace crv::core::storage::redis {

enum class ReplyType { kString, kArray, kInteger, kNil, kStatus, kError };

// A reply or one element of an array reply; valid as long as the Reply it belongs to.
class ReplyView {
 public:
  explicit ReplyView(const redisReply* r) : r_(r) {}

  ReplyType type() const;
  bool IsNil() const { return type() == ReplyType::kNil; }
  // The text of a string, status or error reply; empty for the others.
  std::string_view str() const;
  // The number of an integer reply; 0 for the others.
  long long integer() const;
  // The elements of an array reply; 0 for the others.
  std::size_t size() const;
  ReplyView operator[](std::size_t i) const;

 protected:
  const redisReply* r_;
};

// A whole reply; frees its tree.
class Reply : public ReplyView {
 public:
  explicit Reply(redisReply* r) : ReplyView(r) {}
  ~Reply();
  Reply(Reply&& o) noexcept : ReplyView(o.r_) { o.r_ = nullptr; }
  Reply& operator=(Reply&& o) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
};

}  // namespace crv::core::storage::redis
