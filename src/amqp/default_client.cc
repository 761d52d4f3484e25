/*
 * Keeps one AMQP connection alive and runs the library calls on it from a single I/O thread. Other
 * threads hand work over with Post, or with Run when they need the result; Loop executes it
 * between reads. Incoming deliveries go by channel and consumer tag to a queue per consumer, whose
 * own thread runs the handler and posts the ack or reject back. When the connection is lost, the
 * thread dials again and Reopen restores the recorded channels and consumers. Connect must start
 * the loop before posted work finds a connection; Disconnect stops the consumers first and the
 * loop second.
 */
#include "amqp/default_client.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include "amqp/channel_client.h"
#include "amqp/publisher.h"
#include "amqp/reply.h"
#include "amqp/subscriber.h"
#include "utils/errors/errors.h"

namespace crv::amqp {

using utils::errors::Errorf;

// mu guards queue and closed, and cv reports a change of either. The thread must be joined through
// StopConsumer before the state goes away, since destroying a joinable std::thread ends the
// process.
struct Consumer::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;
  bool closed = false;
  std::thread thread;
};

namespace {

// Offered to the broker at login. Loop waits at most a second at a time, well inside this
// interval.
constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;

struct ConsumerEntry {
  ChannelClient* owner;
  std::shared_ptr<Consumer> consumer;
};

// The status of the last synchronous call on channel ch; a channel the broker closed gets its
// close-ok, so that the number can be opened again.
Status Check(Connection conn, std::uint16_t ch) {
  // The library keeps only the connection's latest reply, so Check must directly follow the call
  // it is about.
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  }
  return utils::errors::New(ReplyError(r));
}

// Deliveries still queued are dropped unsettled, so the broker keeps them as unacknowledged and
// can deliver them again. A handler already running is waited for, which means a handler must not
// stop its own consumer: the thread would join itself.
void StopConsumer(Consumer& c) {
  {
    std::lock_guard lock(c.state->mu);
    c.state->closed = true;
    c.state->queue.clear();
  }
  c.state->cv.notify_all();
  if (c.state->thread.joinable()) c.state->thread.join();
}

}  // namespace

struct DefaultClient::Impl {
  log::InterfacePtr log;
  Options opts;
  std::string user, password, host;
  int port = 5672;

  std::mutex mu;  // everything up to conn
  std::deque<Op> ops;
  bool running = false;
  // Reopen calls name() and exchange() through these keys, so an entry must be gone before its
  // owner is destroyed.
  std::map<ChannelClient*, std::uint16_t> channels;
  std::vector<ConsumerEntry> consumers;
  // Channel 0 belongs to the connection itself in AMQP, and ChannelClient uses 0 for not open.
  std::uint16_t next_channel = 1;

  std::atomic<bool> connected{false};
  // Goes up by one at each lost connection and is copied into each delivery, so that a late ack
  // can be matched with the connection its tag belongs to.
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> stop{false};
  // An eventfd that lets other threads interrupt the poll in WaitWake.
  int wake = -1;

  // The I/O thread's own (and Connect's before the thread starts).
  Connection conn = nullptr;
  // Tags are assigned by the broker and hold for one connection only, which is why Lost empties
  // this table while consumers keeps its entries for Reopen.
  std::map<std::pair<std::uint16_t, std::string>, std::shared_ptr<Consumer>> by_tag;
  std::thread io;

  Result<Connection> Dial() {
    Connection c = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(c);
    if (sock == nullptr) {
      amqp_destroy_connection(c);
      return utils::errors::New("could not create a socket");
    }
    timeval tv{10, 0};
    if (int s = amqp_socket_open_noblock(sock, host.c_str(), port, &tv); s != AMQP_STATUS_OK) {
      amqp_destroy_connection(c);
      return utils::errors::New(amqp_error_string2(s));
    }
    // User and password go to the broker as they are: nothing is parsed out of a URL.
    amqp_rpc_reply_t r = amqp_login(c, "/", 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                                    user.c_str(), password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      // The text is built first because the reply can point into memory that destroying the
      // connection frees.
      std::string err = ReplyError(r);
      amqp_destroy_connection(c);
      return utils::errors::New(err);
    }
    // Set once the login is done: a broker that stops answering then holds up a synchronous call,
    // and with it the I/O thread, for 30 seconds at most.
    timeval rpc{30, 0};
    amqp_set_rpc_timeout(c, &rpc);
    return c;
  }

  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void RunOps() {
    std::deque<Op> batch;
    {
      std::lock_guard lock(mu);
      // Swapping the batch out frees mu before the operations run. They need that, as
      // OpenChannel's and EnsureExchange's lock mu themselves, and other threads can keep posting
      // meanwhile.
      batch.swap(ops);
    }
    // While reconnecting conn is null, so each operation has to cope with a null connection.
    for (auto& op : batch) op(conn, generation.load());
  }

  // Waits for posted work or the time-out; drains the wake-up.
  void WaitWake(int sockfd, int timeout_ms, bool* readable) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {sockfd, POLLIN, 0}};
    ::poll(fds, sockfd >= 0 ? 2 : 1, timeout_ms);
    if (fds[0].revents & POLLIN) {
      // One read resets the eventfd's counter, so several wake-ups collapse into one. Nothing is
      // lost by that, since RunOps takes the whole queue.
      std::uint64_t n;
      (void)!::read(wake, &n, sizeof n);
    }
    if (readable != nullptr) *readable = sockfd >= 0 && fds[1].revents != 0;
  }

  Status Use(Consumer& c, std::uint16_t ch) {
    // The prefetch limit goes out before the consume, so it already holds for the first
    // deliveries.
    amqp_basic_qos(conn, ch, opts.prefetch_size, opts.prefetch_count, 0);
    if (Status s = Check(conn, ch); !s.ok()) {
      return Errorf("Failed to set channel QoS ({})", s.error().message());
    }
    // The empty tag lets the broker choose one. The zeros leave no-ack off, so each message stays
    // unacknowledged until it is settled.
    amqp_basic_consume_ok_t* ok =
        amqp_basic_consume(conn, ch, Bytes(c.queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (Status s = Check(conn, ch); !s.ok() || ok == nullptr) {
      return s.ok() ? utils::errors::New("no consume-ok") : s;
    }
    c.tag = std::string(View(ok->consumer_tag));
    // Only a placeholder, which Dispatch ignores. Both callers put the consumer in its place
    // before the I/O thread reads another frame.
    by_tag[{ch, c.tag}] = nullptr;
    return {};
  }

  void Lost(const std::string& err) {
    log->Warnf("Connection closed ({}). Reconnecting...", err);
    amqp_destroy_connection(conn);
    conn = nullptr;
    connected = false;
    ++generation;
    by_tag.clear();
  }

  void Reopen() {
    std::map<ChannelClient*, std::uint16_t> chans;
    std::vector<ConsumerEntry> cons;
    {
      std::lock_guard lock(mu);
      // Copied so that mu is not held through the broker's round trips below, during which other
      // threads may call Post.
      chans = channels;
      cons = consumers;
    }
    for (const auto& [owner, ch] : chans) {
      // Reopened under the old number, so the value a ChannelClient stored in Open stays valid
      // across reconnects.
      amqp_channel_open(conn, ch);
      if (Status s = Check(conn, ch); !s.ok()) {
        log->Warnf("Failed to reopen channel {} for {} ({})", owner->name(), owner->exchange(),
                   s.error().message());
        // One channel that fails does not keep the others from being restored.
        continue;
      }
      log->Infof("Reopened channel {} for {}", owner->name(), owner->exchange());
      for (const auto& e : cons) {
        if (e.owner != owner) continue;
        if (Status s = Use(*e.consumer, ch); !s.ok()) {
          log->Warnf("Failed to use channel ({})", s.error().message());
        } else {
          by_tag[{ch, e.consumer->tag}] = e.consumer;
        }
      }
    }
  }

  void Reconnect() {
    for (int attempt = 1; !stop; ++attempt) {
      auto c = Dial();
      if (c.ok()) {
        conn = *c;
        connected = true;
        log->Info("Connected to AMQP");
        Reopen();
        return;
      }
      log->Warnf("Could not connect to AMQP server ({}). Retry attempt {}, reconnect is true...",
                 c.error().message(), attempt);
      const auto until = std::chrono::steady_clock::now() + opts.connect_retry_delay;
      while (!stop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // The cast to milliseconds cuts off the fraction, so one is added to avoid waking early:
        // with 4.7 ms left, count() is 4 and the poll waits 5.
        WaitWake(-1, static_cast<int>(left.count()) + 1, nullptr);
        // Work posted during the pause runs at once with a null connection, so a caller in Run
        // gets its error now and does not sit out the retry delay.
        RunOps();
      }
    }
  }

  void Dispatch(const amqp_envelope_t& env) {
    auto it = by_tag.find({env.channel, std::string(View(env.consumer_tag))});
    if (it == by_tag.end() || it->second == nullptr) return;  // a consumer that has gone
    // The fields are copied because Loop destroys the envelope right after this call, while the
    // handler runs later on another thread.
    Delivery d;
    d.channel = env.channel;
    d.tag = env.delivery_tag;
    d.generation = generation.load();
    d.exchange = std::string(View(env.exchange));
    d.routing_key = std::string(View(env.routing_key));
    d.body = std::string(View(env.message.body));
    const amqp_basic_properties_t& p = env.message.properties;
    // Properties the sender left out are not set in the struct; the flags say which ones may be
    // read, and the rest keep Delivery's defaults.
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) d.content_type = std::string(View(p.content_type));
    if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) d.timestamp = p.timestamp;
    if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d.delivery_mode = p.delivery_mode;
    auto& st = *it->second->state;
    {
      std::lock_guard lock(st.mu);
      // Disconnect stops consumers without taking them out of by_tag, so a delivery can still find
      // a closed one here.
      if (st.closed) return;
      st.queue.push_back(std::move(d));
    }
    st.cv.notify_one();
  }

  // A frame outside a delivery: the broker closing a channel or the connection.
  void OtherFrame() {
    amqp_frame_t frame;
    timeval zero{0, 0};
    int s = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
    if (s == AMQP_STATUS_TIMEOUT) return;
    if (s != AMQP_STATUS_OK) {
      Lost(amqp_error_string2(s));
      return;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        log->Warnf("Channel {} closed by the broker ({}: {})", frame.channel, m->reply_code,
                   View(m->reply_text));
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        std::string err =
            fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, View(m->reply_text));
        // The broker expects this answer before the socket goes; Lost then destroys the
        // connection, and Loop dials again because conn is null.
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Lost(err);
        break;
      }
      default:
        break;
    }
  }

  void Loop() {
    while (true) {
      // Run before the test of stop, so that work queued ahead of a Disconnect gets its turn while
      // the connection is still there.
      RunOps();
      if (stop) break;
      if (conn == nullptr) {
        Reconnect();
        continue;
      }
      // Bytes the library has already read no longer make the socket readable, so polling with
      // frames or data in its buffers would leave them lying for up to a second.
      if (!amqp_frames_enqueued(conn) && !amqp_data_in_buffer(conn)) {
        // At least once a second, so that heartbeats go out.
        WaitWake(amqp_get_sockfd(conn), 1000, nullptr);
        RunOps();
        if (stop) break;
        if (conn == nullptr) continue;
      }
      amqp_maybe_release_buffers(conn);
      amqp_envelope_t env;
      timeval zero{0, 0};
      // The zero time-out makes this return at once when no whole message is there, so posted work
      // is not held up.
      amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &zero, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        Dispatch(env);
        amqp_destroy_envelope(&env);
      } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                 r.library_error == AMQP_STATUS_TIMEOUT) {
        continue;
      } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                 r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // The library returns this status when the next frame is not a delivery and leaves that
        // frame to be read separately, which OtherFrame does.
        OtherFrame();
      } else {
        Lost(ReplyError(r));
      }
    }
    // Disconnect: the channels, then the connection.
    if (conn != nullptr) {
      std::map<ChannelClient*, std::uint16_t> chans;
      {
        std::lock_guard lock(mu);
        chans.swap(channels);
      }
      for (const auto& [_, ch] : chans) amqp_channel_close(conn, ch, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(conn);
      conn = nullptr;
    }
    connected = false;
    std::deque<Op> left;
    {
      std::lock_guard lock(mu);
      // Clearing running and taking the rest of the queue under one lock leaves no gap: an
      // operation posted earlier is in left, and a later one sees running false and is called
      // directly by Post. Without this a thread could wait in Run for ever.
      running = false;
      left.swap(ops);
    }
    for (auto& op : left) op(nullptr, generation.load());
  }
};

DefaultClient::DefaultClient(log::InterfacePtr logger, std::string username, std::string password,
                             std::string host, Options options)
    : impl_(std::make_shared<Impl>()),
      log_(logger ? std::move(logger) : log::Default()),
      options_(std::move(options)) {
  impl_->log = log_;
  impl_->opts = options_;
  // An empty user name selects both defaults, so a password passed along with it is ignored.
  if (username.empty()) {
    username = options_.default_username;
    password = options_.default_password;
  }
  impl_->user = std::move(username);
  impl_->password = std::move(password);
  // "broker:5673" gives host broker and port 5673, while plain "broker" keeps the default 5672.
  const auto colon = host.rfind(':');
  if (colon != std::string::npos) {
    impl_->port = std::atoi(host.c_str() + colon + 1);
    impl_->host = host.substr(0, colon);
  } else {
    impl_->host = host;
  }
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

DefaultClient::~DefaultClient() {
  // The loop polls and drains wake, so its thread has to be joined before the descriptor is
  // closed.
  Disconnect();
  ::close(impl_->wake);
}

std::string DefaultClient::url() const {
  // Leaves out the password, so the text can be shown.
  return "amqp://" + impl_->user + "@" + impl_->host + ":" + std::to_string(impl_->port);
}

Status DefaultClient::Connect() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->running) return {};
  }
  // Stays the reported reason when connect_retries is zero or less and the loop below never dials.
  std::string last = "no attempt";
  for (int attempt = 1; attempt <= options_.connect_retries; ++attempt) {
    auto c = impl_->Dial();
    if (c.ok()) {
      // Set before the thread starts, since from then on conn belongs to the I/O thread.
      impl_->conn = *c;
      impl_->connected = true;
      impl_->stop = false;
      log_->Info("Connected to AMQP");
      {
        std::lock_guard lock(impl_->mu);
        impl_->running = true;
      }
      impl_->io = std::thread([impl = impl_.get()] { impl->Loop(); });
      return {};
    }
    last = c.error().message();
    log_->Warnf("Could not connect to AMQP server ({}). Retry attempt {}, reconnect is false...",
                last, attempt);
    std::this_thread::sleep_for(options_.connect_retry_delay);
  }
  return Errorf("Could not connect to AMQP server ({})", last);
}

void DefaultClient::Disconnect() {
  if (!impl_->io.joinable()) return;
  log_->Debug("Disconnecting from AMQP");
  std::vector<ConsumerEntry> cons;
  {
    std::lock_guard lock(impl_->mu);
    cons.swap(impl_->consumers);
  }
  // Done while the I/O thread still runs, so acks posted by the last handlers can still go out.
  // Holding mu here would deadlock, because those handlers' threads need it in Post.
  for (auto& e : cons) StopConsumer(*e.consumer);
  impl_->stop = true;
  impl_->Wake();
  impl_->io.join();
  log_->Info("Connection closed");
}

bool DefaultClient::IsConnected() const { return impl_->connected.load(); }

std::uint64_t DefaultClient::generation() const { return impl_->generation.load(); }

void DefaultClient::Post(Op fn) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->running) {
      impl_->ops.push_back(std::move(fn));
      impl_->Wake();
      return;
    }
  }
  // Without a running loop the operation is called on the caller's thread with a null connection,
  // so it is still called exactly once.
  fn(nullptr, impl_->generation.load());
}

Status DefaultClient::Run(std::function<Status(Connection)> fn) {
  std::promise<Status> done;
  auto result = done.get_future();
  // Capturing done and fn by reference works because Run waits for the result. For the same reason
  // it must not be called on the I/O thread, which would wait for itself.
  Post([&](Connection c, std::uint64_t) {
    done.set_value(c == nullptr ? utils::errors::New("not connected to AMQP") : fn(c));
  });
  return result.get();
}

Result<std::uint16_t> DefaultClient::OpenChannel(ChannelClient* owner) {
  std::uint16_t ch = 0;
  Status s = Run([&](Connection c) {
    {
      std::lock_guard lock(impl_->mu);
      ch = impl_->next_channel++;
    }
    amqp_channel_open(c, ch);
    return Check(c, ch);
  });
  if (!s.ok()) return Errorf("Could not open AMQP channel ({})", s.error().message());
  std::lock_guard lock(impl_->mu);
  // Recorded only after the broker has accepted the channel, so Reopen does not restore one that
  // failed to open.
  impl_->channels[owner] = ch;
  return ch;
}

Status DefaultClient::CloseChannel(ChannelClient* owner) {
  std::uint16_t ch = 0;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(owner);
    if (it == impl_->channels.end()) return {};
    ch = it->second;
    // Taken out before the close is sent, so a reconnect that comes in between does not bring the
    // channel back. A second call finds no entry and succeeds.
    impl_->channels.erase(it);
  }
  return Run([&](Connection c) {
    amqp_channel_close(c, ch, AMQP_REPLY_SUCCESS);
    return Check(c, ch);
  });
}

Status DefaultClient::StartConsumer(ChannelClient* owner, std::shared_ptr<Consumer> consumer) {
  // The state has to exist before consuming starts, as Dispatch dereferences it without a check.
  consumer->state = std::make_shared<Consumer::State>();
  Consumer* raw = consumer.get();
  std::weak_ptr<Impl> weak = impl_;
  consumer->state->thread = std::thread([this, raw, weak] {
    auto& st = *raw->state;
    while (true) {
      Delivery d;
      {
        std::unique_lock lock(st.mu);
        st.cv.wait(lock, [&] { return st.closed || !st.queue.empty(); });
        // Looked at before the queue, so a stopped consumer begins no further handler.
        if (st.closed) return;
        d = std::move(st.queue.front());
        st.queue.pop_front();
      }
      const Settle settle = raw->handler(d);
      Post([d = std::move(d), settle](Connection c, std::uint64_t gen) {
        // Delivery tags count per channel and start anew with each connection. If a delivery came
        // under generation 1 and the connection has since been replaced, gen is 2 and the ack is
        // dropped; the broker redelivers the message, so a handler can see it twice.
        if (c == nullptr || gen != d.generation) return;
        if (settle == Settle::kAck) {
          amqp_basic_ack(c, d.channel, d.tag, 0);
        } else {
          // The final 0 means no requeue: the broker discards the message or dead-letters it if
          // the queue is set up for that.
          amqp_basic_reject(c, d.channel, d.tag, 0);
        }
      });
    }
  });
  const std::uint16_t ch = owner->channel();
  Status s = Run([&](Connection) {
    Status u = impl_->Use(*consumer, ch);
    if (u.ok()) impl_->by_tag[{ch, consumer->tag}] = consumer;
    return u;
  });
  if (!s.ok()) {
    // The thread is already waiting for deliveries, so it must be ended and joined before the
    // consumer is released.
    StopConsumer(*consumer);
    return s;
  }
  std::lock_guard lock(impl_->mu);
  impl_->consumers.push_back({owner, std::move(consumer)});
  return {};
}

void DefaultClient::StopConsumers(ChannelClient* owner) {
  std::vector<ConsumerEntry> mine;
  {
    std::lock_guard lock(impl_->mu);
    auto& all = impl_->consumers;
    for (auto it = all.begin(); it != all.end();) {
      if (it->owner == owner) {
        // Removed from the list first, so that a later Reopen does not consume for them again.
        mine.push_back(std::move(*it));
        it = all.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (mine.empty()) return;
  // No delivery reaches them once they are out of the I/O thread's table.
  (void)Run([&](Connection) {
    for (auto it = impl_->by_tag.begin(); it != impl_->by_tag.end();) {
      bool gone = false;
      for (const auto& e : mine) gone = gone || it->second == e.consumer;
      it = gone ? impl_->by_tag.erase(it) : std::next(it);
    }
    return Status();
  });
  for (auto& e : mine) StopConsumer(*e.consumer);
}

Status DefaultClient::EnsureExchange(const std::string& name) {
  auto declare = [&](bool passive) {
    // Each attempt uses a channel of its own because a failed passive declare makes the broker
    // close the channel it came on. Check then sends the close-ok, so only the successful path
    // closes the channel here.
    return Run([&](Connection c) {
      std::uint16_t ch;
      {
        std::lock_guard lock(impl_->mu);
        ch = impl_->next_channel++;
      }
      amqp_channel_open(c, ch);
      if (Status s = Check(c, ch); !s.ok()) return s;
      // Passive only asks whether the exchange exists; otherwise a durable topic exchange is
      // created.
      amqp_exchange_declare(c, ch, Bytes(name), Bytes("topic"), passive ? 1 : 0, 1, 0, 0,
                            amqp_empty_table);
      Status s = Check(c, ch);
      if (s.ok()) {
        amqp_channel_close(c, ch, AMQP_REPLY_SUCCESS);
        (void)Check(c, ch);
      }
      return s;
    });
  };
  // Whatever the failure, even a missing connection, leads to the attempt to create, whose error
  // is the one returned.
  if (declare(true).ok()) return {};
  log_->Warnf("Could not assert presence of AMQP Exchange {}, trying to create...", name);
  if (Status s = declare(false); !s.ok()) {
    log_->WithError(s.error())->Errorf("Could not create AMQP Exchange {}.", name);
    return s;
  }
  log_->Infof("Created AMQP Exchange {}", name);
  return {};
}

std::unique_ptr<Publisher> DefaultClient::NewPublisher(std::string exchange) {
  return std::make_unique<Publisher>(*this, std::move(exchange));
}

std::unique_ptr<Subscriber> DefaultClient::NewSubscriber(std::string exchange, std::string queue,
                                                         bool durable, bool auto_delete) {
  return std::make_unique<Subscriber>(*this, std::move(exchange), std::move(queue), durable,
                                      auto_delete);
}

// Channel clients.

ChannelClient::~ChannelClient() = default;

Status ChannelClient::Open() {
  CRV_ASSIGN_OR_RETURN(std::uint16_t ch, client_.OpenChannel(this));
  channel_ = ch;
  return {};
}

Status ChannelClient::Close() {
  // Stopping first lets the last handler post its ack, which then stands in the queue ahead of the
  // channel's close. The other way round the tag would refer to a closed channel.
  client_.StopConsumers(this);
  Status s = client_.CloseChannel(this);
  channel_ = 0;
  return s;
}

}  // namespace crv::amqp
