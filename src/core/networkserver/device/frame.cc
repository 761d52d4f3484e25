#include "core/networkserver/device/frame.h"

#include <charconv>

#include "core/storage/redis/errors.h"
#include "encoding/codec.h"
#include "encoding/json.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver::device {

namespace {

// The form FrameJSON writes, read without building a document: the uplink road reads twenty of
// them per uplink. Anything else (another order, spacing, case) takes the JSON reader.
bool ParseOwnForm(std::string_view s, Frame& f) {
  auto take = [&s](std::string_view text) {
    if (!s.starts_with(text)) return false;
    s.remove_prefix(text.size());
    return true;
  };
  auto number = [&s](auto& v) {
    // JSON numbers only: from_chars would also take "inf" and "nan".
    if (s.empty() || !(s.front() == '-' || (s.front() >= '0' && s.front() <= '9'))) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return true;
  };
  Frame out;
  if (!take(R"({"f_cnt":)") || !number(out.f_cnt) || !take(R"(,"snr":)") || !number(out.snr) ||
      !take(R"(,"gw_cnt":)") || !number(out.gateway_count) || !take("}") || !s.empty()) {
    return false;
  }
  f = out;
  return true;
}

template <class Entries>
Result<std::vector<Frame>> Decode(const Entries& entries, std::size_t n) {
  std::vector<Frame> frames;
  frames.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    CRV_ASSIGN_OR_RETURN(Frame f, ParseFrame(entries(i)));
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
  if (Frame f; ParseOwnForm(json, f)) return f;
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
  return Decode([&](std::size_t i) { return std::string_view(entries[i]); }, entries.size());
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
  const auto& range = replies[2];
  return Decode([&](std::size_t i) { return range[i].str(); }, range.size());
}

}  // namespace crv::core::networkserver::device
