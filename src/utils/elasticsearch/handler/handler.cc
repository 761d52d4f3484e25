/*
 * Turns log entries into pairs of lines, an action and a document, and gathers them in a batch
 * guarded by mu_. Full batches go to a queue with a mutex of its own, from which the sender
 * threads take and post them. Flush queues the partial batch and waits until the queue is empty
 * and no send is in flight. The two mutexes are not held together, and neither is held during a
 * send, so a slow server does not hold up logging.
 */
#include "utils/elasticsearch/handler/handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "log/json.h"
#include "utils/encoding/hex.h"
#include "utils/encoding/terminal_text.h"

namespace crv::utils::elasticsearch::handler {

namespace {

std::string HexText(std::span<const uint8_t> b) {
  return encoding::HexEncode(b, encoding::HexCase::kUpper);
}

void Report(int entries, std::string_view why) {
  // A server's answer may hold line ends or escapes: the report stays one plain line.
  std::string line = fmt::format("log/elastic: failed to flush {} logs: ", entries);
  utils::encoding::AppendTerminalText(line, why);
  line += '\n';
  // A single call, so that reports from several threads do not mix within a line.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void Config::Defaults() {
  if (BufferSize <= 0) BufferSize = 100;
  if (Prefix.empty()) Prefix = "logs";
  if (Hostname.empty()) {
    // The last byte stays zero, since a name that was cut may come back unterminated. If the call
    // fails, Hostname stays empty and HandleLog adds no such field.
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) == 0) Hostname = buf;
  }
  if (QueueSize <= 0) QueueSize = 64;
  if (Senders <= 0) Senders = 8;
  if (Clock == nullptr) Clock = &clock::SystemClock();
}

std::shared_ptr<Handler> Handler::New(Config c) { return std::make_shared<Handler>(std::move(c)); }

Handler::Handler(Config c) : cfg_(std::move(c)), state_(std::make_shared<State>()) {
  // Must come before the threads start, as it settles how many there are.
  cfg_.Defaults();
  senders_.reserve(cfg_.Senders);
  for (int i = 0; i < cfg_.Senders; ++i) senders_.emplace_back(&Handler::Send, state_, cfg_.Client);
}

Handler::~Handler() {
  Flush(std::chrono::steady_clock::now() + cfg_.CloseWait);
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  std::unique_lock lock(state_->mu);
  // When true, the senders have nothing left to do but see stop and return, so join is quick.
  // Otherwise they are detached and keep the state alive through their own pointer.
  bool done = state_->queue.empty() && state_->sending == 0;
  lock.unlock();
  // A send that hangs past the flush deadline must not hold up the shut-down.
  for (std::thread& t : senders_) done ? t.join() : t.detach();
}

std::string Handler::IndexName() const {
  std::time_t t = std::chrono::system_clock::to_time_t(cfg_.Clock->Wall());
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{}-{:04}.{:02}.{:02}", cfg_.Prefix, local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday);
}

Status Handler::HandleLog(const log::Entry& e) {
  // The document is written here, on the caller's thread but outside the lock, so the entry's
  // borrowed views need not outlive the call.
  std::vector<log::Field> fields;
  fields.reserve(e.fields.size() + 1);
  for (const log::Field& f : e.fields) {
    // The configured host name replaces one that the entry brings along.
    if (f.name().view() == "hostname" && !cfg_.Hostname.empty()) continue;
    if (f.value().kind() == log::Value::Kind::kBytes) {
      fields.emplace_back(f.name().Borrow(), log::Value(HexText(f.value().bytes())));
    } else {
      fields.push_back(f.Borrow());
    }
  }
  // The search needs the entry's fields in name order, and inserting at its result keeps that
  // order.
  if (!cfg_.Hostname.empty()) {
    auto at = std::lower_bound(
        fields.begin(), fields.end(), std::string_view("hostname"),
        [](const log::Field& f, std::string_view n) { return f.name().view() < n; });
    fields.insert(at, log::Field("hostname", log::Value(std::string_view(cfg_.Hostname))));
  }
  log::Entry doc = e;
  doc.fields = fields;
  std::string line;
  log::AppendEntryJSON(line, doc);
  line += '\n';

  Batch full;
  {
    std::lock_guard lock(mu_);
    if (!has_batch_) {
      // The index is fixed when the batch starts: entries after midnight join the earlier day.
      action_ = "{\"index\":{\"_index\":";
      log::AppendJSONString(action_, IndexName());
      action_ += ",\"_type\":\"log\"}}\n";
      has_batch_ = true;
      batch_.body.reserve(body_size_);
    }
    batch_.body += action_;
    batch_.body += line;
    // With a BufferSize of 10, entries one to nine return here and the tenth moves the batch out.
    if (++batch_.entries < cfg_.BufferSize) return Status();
    body_size_ = batch_.body.size();
    full = std::move(batch_);
    // Moving leaves the entry count as it was, so the batch is reset by hand.
    batch_ = Batch();
    has_batch_ = false;
  }
  Enqueue(std::move(full), false);
  return Status();
}

void Handler::Enqueue(Batch b, bool force) {
  {
    std::lock_guard lock(state_->mu);
    // Flush passes force, so its partial batch gets in even when the queue is full.
    if (!force && static_cast<int>(state_->queue.size()) >= cfg_.QueueSize) {
      Report(b.entries, "send queue full");
      return;
    }
    state_->queue.push_back(std::move(b));
  }
  state_->wake.notify_one();
}

void Handler::Flush(log::Deadline d) {
  Batch partial;
  {
    std::lock_guard lock(mu_);
    if (has_batch_) {
      partial = std::move(batch_);
      batch_ = Batch();
      has_batch_ = false;
    }
  }
  if (partial.entries > 0) Enqueue(std::move(partial), true);
  std::unique_lock lock(state_->mu);
  state_->idle.wait_until(lock, d, [&] { return state_->queue.empty() && state_->sending == 0; });
}

void Handler::Send(std::shared_ptr<State> s, std::shared_ptr<Elasticsearch> client) {
  std::unique_lock lock(s->mu);
  while (true) {
    // Stop alone does not end the loop: batches still queued are sent first.
    s->wake.wait(lock, [&] { return s->stop || !s->queue.empty(); });
    if (s->queue.empty()) return;  // stopped and drained
    Batch b = std::move(s->queue.front());
    s->queue.pop_front();
    // Counted before the lock is released, so Flush cannot take an empty queue for finished work
    // while this batch is on its way.
    ++s->sending;
    lock.unlock();
    Status st = client ? client->Bulk(b.body) : Status(errors::New("no Elasticsearch client"));
    if (!st.ok()) Report(b.entries, st.error().message());
    lock.lock();
    if (--s->sending == 0 && s->queue.empty()) s->idle.notify_all();
  }
}

}  // namespace crv::utils::elasticsearch::handler
