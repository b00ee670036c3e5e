/*
 * Records audio through libpulse's asynchronous API behind the blocking audio::Host, Device and
 * Stream interfaces. connect() opens one Connection, the host lists sources as devices, a device
 * builds a stream, and the stream stays corked until play(). Calls that need an answer take the
 * lock, start a request and sleep until a callback on the loop's thread signals them. Samples go
 * from on_read() to the data callback on that same thread, and the loss of a source or of the
 * server ends in lose(). Host, devices and streams share ownership of the Connection, so it
 * outlives them.
 */
#include "pulse.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "util.h"

namespace dorv::pulse {
namespace {

// A server that stops answering must not hang a hot key or the settings page.
constexpr pa_usec_t kTimeoutUsec = 2 * PA_USEC_PER_SEC;
// The server's own default for record streams is about 2 s of audio per
// fragment; the meters and the drain want small, steady blocks.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;

// A copy of what the server said about a source when asked. A device keeps this snapshot, so later
// changes to the source do not reach it.
struct Source {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;
};

// Copies the strings because libpulse's info struct is valid only during the callback. A null name
// or description becomes an empty string.
Source source_of(const pa_source_info& i) {
  Source s;
  s.index = i.index;
  s.name = i.name ? i.name : "";
  s.description = i.description ? i.description : "";
  s.spec = i.sample_spec;
  s.map = i.channel_map;
  s.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
  return s;
}

class PulseStream;

// One connection: a threaded main loop and a context, shared by the host,
// its devices and their streams. All pulse calls happen under the loop's
// (recursive) lock; callbacks run on the loop's thread with it held.
class Connection {
 public:
  // Holds the loop's lock for a scope. libpulse forbids taking it on the loop's thread, so a data
  // or error callback must not call play() or destroy its stream.
  class Lock {
   public:
    explicit Lock(Connection& c) : ml_(c.ml_) { pa_threaded_mainloop_lock(ml_); }
    ~Lock() { pa_threaded_mainloop_unlock(ml_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* ml_;
  };

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Must run without the lock, since the stop waits for a thread that may need it. The callbacks
  // are cleared before the disconnect, which would otherwise call on_context_state() during
  // destruction. The context goes before the loop whose API it uses. The null checks cover an
  // open() that failed half way.
  ~Connection() {
    // Stopping joins the loop's thread: no callback runs after it.
    if (ml_) pa_threaded_mainloop_stop(ml_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_threaded_mainloop_free(ml_);
  }

  // Connects; on failure gives the reason in `error`.
  bool open(std::string& error) {
    // No other thread exists until the loop is started, so the setup before that needs no lock. An
    // early return leaves ml_ and ctx_ for the destructor to release.
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return error = "pa_threaded_mainloop_new failed", false;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Dorv");
    if (!ctx_) return error = "pa_context_new failed", false;
    pa_context_set_state_callback(ctx_, &Connection::on_context_state, this);
    pa_context_set_subscribe_callback(ctx_, &Connection::on_event, this);
    // With PA_CONTEXT_NOAUTOSPAWN libpulse starts no server when none is running. The call only
    // begins the connection; its outcome is awaited below.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error = last_error(), false;
    pa_threaded_mainloop_set_name(ml_, "dorv-audio");
    if (pa_threaded_mainloop_start(ml_) < 0) return error = "pa_threaded_mainloop_start failed", false;
    Lock l(*this);
    // wait() also ends when the context dies, so dead() tells a refusal, which has its own error
    // text, from two seconds of silence.
    if (!wait([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }))
      return error = dead() ? last_error() : "the sound server did not answer", false;
    // Source removals reach the streams recording from them.
    if (pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
      pa_operation_unref(op);
    return true;
  }

  pa_context* ctx() const { return ctx_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }
  bool dead() const {
    pa_context_state_t s = pa_context_get_state(ctx_);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  }
  // Wakes the threads sleeping in wait(). Each checks its own condition again, so a signal meant
  // for another does no harm.
  void signal() { pa_threaded_mainloop_signal(ml_, 0); }

  // Under the lock: waits until done(), the context dies or the time-out
  // passes; gives done().
  bool wait(const std::function<bool()>& done) {
    // Lives on this frame and is written by the timer's callback, so the event must be freed
    // before the function returns.
    struct Timer {
      Connection* c;
      bool fired = false;
    } t{this};
    // Each call has its own two seconds. Sleeping gives up the lock so that callbacks can run, so
    // state read before a wait() may have changed after it.
    pa_time_event* ev = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + kTimeoutUsec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* timer = static_cast<Timer*>(ud);
          timer->fired = true;
          timer->c->signal();
        },
        &t);
    while (!done() && !t.fired && !dead()) pa_threaded_mainloop_wait(ml_);
    if (ev) pa_threaded_mainloop_get_api(ml_)->time_free(ev);
    // Asked once more, so an answer that arrives together with the time-out still counts.
    return done();
  }

  // Runs an operation started by `start` (given the completion flag to set
  // from its callback) to its end. Under the lock.
  Status finish(pa_operation* op, const bool& completed) {
    // libpulse gives a null operation when it could not start the request; no callback will come,
    // so there is nothing to wait for.
    if (!op) return err(last_error());
    // `completed` refers to the flag in the caller's frame, which the callback sets while this
    // thread sleeps.
    bool ok = wait([&] { return completed; });
    if (!ok) pa_operation_cancel(op);  // its callback must not run on a dead frame
    pa_operation_unref(op);
    if (!ok) return err(dead() ? last_error() : "the sound server did not answer");
    return {};
  }

  // Streams recording on this connection (under the lock).
  void add(PulseStream* s) { streams_.push_back(s); }
  // Does nothing for a stream that was not added, as after a failed connect().
  void remove(PulseStream* s) { std::erase(streams_, s); }

 private:
  static void on_context_state(pa_context*, void* ud);
  static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* ud);

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  // Not owned. A stream enters when its connect() succeeds and leaves in its destructor, both
  // under the lock, so the callbacks find no dead pointers here.
  std::vector<PulseStream*> streams_;
};

// One record stream. Its callbacks run on the loop's thread.
class PulseStream final : public audio::Stream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, audio::SampleFormat format, audio::DataCallback on_data,
              audio::ErrorCallback on_error)
      : conn_(std::move(conn)), format_(format), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // Once the callbacks are cleared under the lock, none can reach this object. The lock is
  // released at the end of the body, before the conn_ member: dropping that may destroy the
  // Connection, which must not happen with its lock held.
  ~PulseStream() override {
    Connection::Lock l(*conn_);
    conn_->remove(this);
    if (s_) {
      pa_stream_set_state_callback(s_, nullptr, nullptr);
      pa_stream_set_read_callback(s_, nullptr, nullptr);
      pa_stream_state_t st = pa_stream_get_state(s_);
      // A stream that already failed or ended has nothing to disconnect and is only released.
      if (st == PA_STREAM_CREATING || st == PA_STREAM_READY) pa_stream_disconnect(s_);
      pa_stream_unref(s_);
    }
  }

  // Under the lock: creates and connects the stream, corked, on `source`.
  Status connect(const Source& source, const audio::InputConfig& config) {
    pa_sample_spec ss{};
    ss.format = format_ == audio::SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    ss.rate = config.sample_rate;
    // The cast would turn 257 channels into 1, a valid spec, so the test below looks at
    // config.channels itself.
    ss.channels = static_cast<uint8_t>(config.channels);
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss))
      return err("invalid sample spec");
    // The source's own channel map, so the server passes the channels through.
    pa_channel_map map = source.map;
    if (source.spec.channels != ss.channels || !pa_channel_map_valid(&map))
      pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
    s_ = pa_stream_new(conn_->ctx(), "Dorv", &ss, &map);
    if (!s_) return err(conn_->last_error());
    pa_stream_set_state_callback(s_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(s_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
    // At 48 kHz in stereo floats, 20 ms is 960 frames of 8 bytes, so 7,680 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss));
    // Corked, so no audio flows before play(). PA_STREAM_DONT_MOVE keeps the server from switching
    // the stream to another source, so the index and name stored below stay true.
    // PA_STREAM_ADJUST_LATENCY lets the server fit the source's latency to fragsize.
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s_, source.name.c_str(), &attr, flags) < 0) return err(conn_->last_error());
    conn_->wait([&] {
      pa_stream_state_t st = pa_stream_get_state(s_);
      return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
    });
    // The state tells the outcomes apart: still creating after the wait means a time-out, while a
    // failed or ended stream has its error in the context.
    pa_stream_state_t st = pa_stream_get_state(s_);
    if (st != PA_STREAM_READY)
      return err(st == PA_STREAM_CREATING ? "the sound server did not answer" : conn_->last_error());
    source_index_ = pa_stream_get_device_index(s_);
    source_name_ = source.name;
    // Set only on success. Before this, on_state() leaves failures to the returned Status; from
    // here on they go to the error callback.
    ready_ = true;
    conn_->add(this);
    return {};
  }

  Status play() override {
    Connection::Lock l(*conn_);
    if (lost_) return err("the device is no longer available");
    // `completed` says that the server answered, `ok` that it agreed. finish() looks only at the
    // first, so `ok` is checked after it.
    struct Done {
      Connection* c;
      bool completed = false;
      bool ok = false;
    } done{conn_.get()};
    pa_operation* op = pa_stream_cork(
        s_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* d = static_cast<Done*>(ud);
          d->completed = true;
          d->ok = success != 0;
          d->c->signal();
        },
        &done);
    if (Status s = conn_->finish(op, done.completed); !s) return s;
    if (!done.ok) return err(conn_->last_error());
    return {};
  }

  // On the loop's thread: the device is gone or the stream broke. Reported
  // once; the stream stays, paused, until its owner releases it.
  void lose(const std::string& why) {
    // One loss can arrive by several ways, such as the source's removal and the killed stream. The
    // first reason is the one reported.
    if (lost_) return;
    lost_ = true;
    // Only a ready stream can be corked; after a server loss there is nothing to pause.
    if (s_ && pa_stream_get_state(s_) == PA_STREAM_READY)
      if (pa_operation* op = pa_stream_cork(s_, 1, nullptr, nullptr)) pa_operation_unref(op);
    // The owner's callback runs with the loop's lock held, so a slow one delays the other streams
    // and callers on this connection.
    guarded("error", [&] { on_error_(why); });
  }

  uint32_t source_index() const { return source_index_; }
  const std::string& source_name() const { return source_name_; }

 private:
  // No exception may unwind into libpulse's C frames.
  template <class F>
  static void guarded(const char* what, F&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      util::log_line(std::string("[dorv][audio] ") + what + " callback failed: " + e.what());
    } catch (...) {
      util::log_line(std::string("[dorv][audio] ") + what + " callback failed");
    }
  }

  template <class T>
  void deliver(const void* data, size_t bytes) {
    // Rounds down, so bytes that do not fill a whole sample are left out.
    size_t n = bytes / sizeof(T);
    if (n == 0) return;
    const T* p = static_cast<const T*>(data);
    std::vector<T> copy;
    // Reading a misaligned block through a T pointer would be undefined, so it is copied first.
    // Either way the span is valid only until the callback returns.
    if (reinterpret_cast<uintptr_t>(data) % alignof(T) != 0) {
      copy.resize(n);
      std::memcpy(copy.data(), data, n * sizeof(T));
      p = copy.data();
    }
    guarded("data", [&] { on_data_(audio::InputBuffer(std::span<const T>(p, n))); });
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    // One callback may stand for several queued blocks, so the loop runs until none is left.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      // With nothing queued, peek gives zero bytes and there is no block to drop, so the loop ends
      // without the drop.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      // A null block with a size is a hole in the recording: dropped.
      if (data && !self->lost_) {
        if (self->format_ == audio::SampleFormat::I16)
          self->deliver<int16_t>(data, bytes);
        else
          self->deliver<float>(data, bytes);
      }
      // Also needed for holes and after a loss: without it the next peek would give the same block
      // again and the loop would not end.
      pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    pa_stream_state_t st = pa_stream_get_state(s);
    // The server kills a stream whose source goes away (it may not move it).
    if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED))
      self->lose(pa_context_errno(self->conn_->ctx()) == PA_ERR_KILLED
                     ? "the device is no longer available (" + self->conn_->last_error() + ")"
                     : "the stream ended: " + self->conn_->last_error());
    // connect() sleeps until the state changes, so each change must wake it, including those that
    // lose() is not told about.
    self->conn_->signal();
  }

  std::shared_ptr<Connection> conn_;
  audio::SampleFormat format_;
  audio::DataCallback on_data_;
  audio::ErrorCallback on_error_;
  pa_stream* s_ = nullptr;
  uint32_t source_index_ = PA_INVALID_INDEX;
  std::string source_name_;
  bool ready_ = false;
  bool lost_ = false;
};

void Connection::on_context_state(pa_context* c, void* ud) {
  auto* self = static_cast<Connection*>(ud);
  pa_context_state_t s = pa_context_get_state(c);
  if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
    std::vector<PulseStream*> streams = self->streams_;  // lose() may not touch the list, but be safe
    for (PulseStream* st : streams) st->lose("lost the sound server: " + self->last_error());
  }
  // Wakes open() when the context is ready, and waiting requests when it dies, so they need not
  // run into the time-out.
  self->signal();
}

void Connection::on_event(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* ud) {
  auto* self = static_cast<Connection*>(ud);
  // `type` packs the facility and the kind of event into separate bits, so each is masked out
  // before it is compared.
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE ||
      (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE)
    return;
  std::vector<PulseStream*> streams = self->streams_;
  for (PulseStream* st : streams)
    if (st->source_index() == index)
      st->lose("the device is no longer available (source " + st->source_name() + " removed)");
}

// Asks the server nothing until a stream is built: name and formats come from the snapshot.
class PulseDevice final : public audio::Device {
 public:
  PulseDevice(std::shared_ptr<Connection> conn, Source source) : conn_(std::move(conn)), source_(std::move(source)) {}

  Result<std::string> name() const override {
    // Descriptions are what the desktop's sound settings show; a source
    // without one is known by its technical name.
    return util::lossy_utf8(source_.description.empty() ? source_.name : source_.description);
  }

  Result<std::vector<audio::InputConfig>> input_configs() const override {
    if (source_.monitor) return std::vector<audio::InputConfig>{};  // the sound of an output
    // Offers a single entry, the source's own rate and channels as F32. build_input_stream() also
    // takes I16, for which the server converts.
    auto c = default_input_config();
    if (!c) return err(c.error());
    return std::vector<audio::InputConfig>{*c};
  }

  Result<audio::InputConfig> default_input_config() const override {
    if (!pa_sample_spec_valid(&source_.spec)) return err("invalid sample spec");
    return audio::InputConfig{source_.spec.rate, source_.spec.channels, audio::SampleFormat::F32};
  }

  Result<std::unique_ptr<audio::Stream>> build_input_stream(const audio::InputConfig& config,
                                                            audio::DataCallback on_data,
                                                            audio::ErrorCallback on_error) override {
    if (config.format != audio::SampleFormat::F32 && config.format != audio::SampleFormat::I16)
      return err("sample format " + std::string(audio::format_name(config.format)) + " is not offered");
    // Declared outside the locked block, so a stream that failed to connect is destroyed after the
    // lock is released.
    auto stream = std::make_unique<PulseStream>(conn_, config.format, std::move(on_data), std::move(on_error));
    {
      Connection::Lock l(*conn_);
      // A device can outlive the server it came from, so the connection is checked before it is
      // used.
      if (conn_->dead()) return err(conn_->last_error());
      if (Status s = stream->connect(source_, config); !s) return err(s.error());
    }
    return std::unique_ptr<audio::Stream>(std::move(stream));
  }

 private:
  std::shared_ptr<Connection> conn_;
  Source source_;
};

class PulseHost final : public audio::Host {
 public:
  // A null `conn` comes with the reason in `error`, which devices() then returns.
  explicit PulseHost(std::shared_ptr<Connection> conn, std::string error)
      : conn_(std::move(conn)), error_(std::move(error)) {}

  Result<std::vector<std::shared_ptr<audio::Device>>> devices() override {
    if (!conn_) return err(error_);
    struct Query {
      Connection* c;
      std::vector<Source> sources{};
      bool completed = false;
      bool failed = false;
    } q{conn_.get()};
    Connection::Lock l(*conn_);
    pa_operation* op = pa_context_get_source_info_list(
        conn_->ctx(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* query = static_cast<Query*>(ud);
          // The callback comes once for each source with eol 0 and once more at the end, with a
          // negative eol on failure. Only that last call completes the query, so the caller does
          // not wake to a partial list.
          if (eol == 0 && i) {
            query->sources.push_back(source_of(*i));
            return;
          }
          query->failed = eol < 0;
          query->completed = true;
          query->c->signal();
        },
        &q);
    if (Status s = conn_->finish(op, q.completed); !s) return err(s.error());
    if (q.failed) return err(conn_->last_error());
    std::vector<std::shared_ptr<audio::Device>> out;
    // Monitors are listed too, but their input_configs() is empty.
    for (auto& s : q.sources) out.push_back(std::make_shared<PulseDevice>(conn_, std::move(s)));
    return out;
  }

  std::shared_ptr<audio::Device> default_input_device() override {
    if (!conn_) return nullptr;
    Connection::Lock l(*conn_);
    // Serves two requests in turn: the server's name for its default source, then the source of
    // that name. Both callbacks write into it, so it must outlive both.
    struct Query {
      Connection* c;
      std::optional<std::string> name{};
      std::optional<Source> source{};
      bool completed = false;
    } q{conn_.get()};
    pa_operation* op = pa_context_get_server_info(
        conn_->ctx(),
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* query = static_cast<Query*>(ud);
          if (i && i->default_source_name) query->name = i->default_source_name;
          query->completed = true;
          query->c->signal();
        },
        &q);
    if (!conn_->finish(op, q.completed) || !q.name) return nullptr;
    // Without this reset the second finish() would return at once, leaving its operation alive to
    // write into this frame after it is gone.
    q.completed = false;
    op = pa_context_get_source_info_by_name(
        conn_->ctx(), q.name->c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* query = static_cast<Query*>(ud);
          if (eol == 0 && i) {
            query->source = source_of(*i);
            return;
          }
          // A name the server does not know also ends here, with `source` still empty, which gives
          // null below.
          query->completed = true;
          query->c->signal();
        },
        &q);
    if (!conn_->finish(op, q.completed) || !q.source) return nullptr;
    // With no microphone the server falls back to an output's monitor: that
    // is no input device.
    if (q.source->monitor) return nullptr;
    return std::make_shared<PulseDevice>(conn_, std::move(*q.source));
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string error_;
};

}  // namespace

// Gives a host even on failure: its devices() returns the error and its default_input_device() is
// null. The half-opened Connection is destroyed on return. May block for about two seconds while
// the server is silent.
std::unique_ptr<audio::Host> connect() {
  auto conn = std::make_shared<Connection>();
  std::string error;
  if (!conn->open(error)) return std::make_unique<PulseHost>(nullptr, error);
  return std::make_unique<PulseHost>(std::move(conn), "");
}

}  // namespace dorv::pulse
