/*
 * Translates the client library's reply nodes into the types and values callers read, and frees
 * the tree they sit in when its owner goes away or takes over another.
 */
#include "core/storage/redis/reply.h"

#include <hiredis/hiredis.h>

#include <utility>

namespace crv::core::storage::redis {

ReplyType ReplyView::type() const {
  switch (r_->type) {
    case REDIS_REPLY_STRING:
      return ReplyType::kString;
    case REDIS_REPLY_ARRAY:
      return ReplyType::kArray;
    case REDIS_REPLY_INTEGER:
      return ReplyType::kInteger;
    case REDIS_REPLY_STATUS:
      return ReplyType::kStatus;
    case REDIS_REPLY_ERROR:
      return ReplyType::kError;
    // Nil lands here, and so does every kind not listed above.
    default:
      return ReplyType::kNil;
  }
}

std::string_view ReplyView::str() const {
  switch (r_->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return {r_->str, r_->len};
    default:
      return {};
  }
}

long long ReplyView::integer() const { return r_->type == REDIS_REPLY_INTEGER ? r_->integer : 0; }

std::size_t ReplyView::size() const { return r_->type == REDIS_REPLY_ARRAY ? r_->elements : 0; }

// i must be below size(): the element is read without a check here.
ReplyView ReplyView::operator[](std::size_t i) const { return ReplyView(r_->element[i]); }

Reply::~Reply() {
  if (r_ != nullptr) freeReplyObject(const_cast<redisReply*>(r_));
}

Reply& Reply::operator=(Reply&& o) noexcept {
  // Without this test, moving a reply onto itself would free the tree and keep the dangling
  // pointer.
  if (this != &o) {
    if (r_ != nullptr) freeReplyObject(const_cast<redisReply*>(r_));
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}

}  // namespace crv::core::storage::redis
