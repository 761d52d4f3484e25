#include "core/networkserver/device/frame.h"

#include "core/storage/redis/errors.h"
#include "encoding/codec.h"
#include "encoding/json.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver::device {

namespace {

Result<std::vector<Frame>> Decode(const std::vector<std::string>& entries) {
  std::vector<Frame> frames;
  frames.reserve(entries.size());
  for (const std::string& e : entries) {
    CRV_ASSIGN_OR_RETURN(Frame f, ParseFrame(e));
    frames.push_back(f);
  }
  return frames;
}

}  // namespace

std::string FrameJSON(const Frame& f) {
  std::string out;
  encoding::Codec<Frame>::WriteJSON(out, f);
  return out;
}

Result<Frame> ParseFrame(std::string_view json) {
  encoding::json::Document doc;
  CRV_RETURN_IF_ERROR(doc.Parse(json));
  Frame f;
  if (doc.root().IsNull()) return f;
  CRV_RETURN_IF_ERROR(encoding::Codec<Frame>::ReadJSON(doc.root(), f));
  return f;
}

Status RedisFrameHistory::Clear() { return queue_->Delete(key_); }

Result<std::vector<Frame>> RedisFrameHistory::Get() {
  CRV_ASSIGN_OR_RETURN(auto entries, queue_->GetFront(key_, kMaxFrames));
  return Decode(entries);
}

Status RedisFrameHistory::Push(const Frame& frame) {
  const std::string json = FrameJSON(frame);
  CRV_RETURN_IF_ERROR(queue_->AddFront(key_, {&json, 1}));
  return Trim();
}

Status RedisFrameHistory::Trim() { return queue_->Trim(key_, kMaxFrames); }

Result<std::vector<Frame>> RedisFrameHistory::PushAndGet(const Frame& frame) {
  const std::string full = queue_->FullKey(key_);
  storage::redis::Pipeline p;
  p.Add({"LPUSH", full, FrameJSON(frame)})
      .Add(storage::redis::Command{"LTRIM", full, "0"}.Int(kMaxFrames - 1))
      .Add(storage::redis::Command{"LRANGE", full, "0"}.Int(kMaxFrames - 1));
  // Each step fails the call as it would alone: the push on any failure, the trim on an error
  // reply, the range on an error reply (nil is an empty list).
  CRV_ASSIGN_OR_RETURN(auto replies, queue_->client().PipelinedRaw(p));
  using storage::redis::ReplyType;
  if (replies[0].type() == ReplyType::kNil) return storage::redis::ErrNil();
  for (const auto& r : replies) {
    if (r.type() == ReplyType::kError) return utils::errors::New(std::string(r.str()));
  }
  std::vector<std::string> entries;
  const auto& range = replies[2];
  entries.reserve(range.size());
  for (std::size_t i = 0; i < range.size(); ++i) entries.emplace_back(range[i].str());
  return Decode(entries);
}

}  // namespace crv::core::networkserver::device
