// The local-network service: the listener, the per-request threads and
// what each request does; lan_http.cpp holds the HTTP reads, replies and log.
#include "lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "audio.h"
#include "fsutil.h"
#include "lan_http.h"
#include "pipeline.h"
#include "util.h"
#include "vad.h"

namespace dorv::lan {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleWake = 80ms;
constexpr uint64_t kMinSamples = 4000;  // 0.25 s at 16 kHz

std::atomic<uint64_t> IN_FLIGHT{0};

// What one upload gave: the joined text and the number of recognised and
// failed segments.
struct Recognition {
  std::string text;
  uint64_t segments = 0;
};

// Recognises an upload the way the decode of a WAV does, holding the engine
// slot for the whole run (waiting while dictation or the other request has
// it). Without a usable detector the pipeline goes by fixed windows; a
// segment the engine fails on only leaves its text out. A closing service
// stops the run before its next segment.
Result<Recognition> recognise(EngineSlot& slot, vad::Spare& spare, const fs::path& vad_model,
                              std::span<const float> samples, const std::atomic<bool>& cancel) {
  auto engine = slot.try_lock_or_empty();
  if (!engine || !**engine) return err("引擎忙（上一个请求还没做完），稍后重试");
  std::optional<vad::Segmenter> segmenter;
  if (auto made = spare.take(vad_model)) segmenter = std::move(*made);
  auto out =
      pipeline::run_filtered(***engine, segmenter ? &*segmenter : nullptr, samples, audio::kSampleRate, &cancel, {});
  if (segmenter) spare.park(vad_model, std::move(*segmenter));  // before the engine goes back
  if (!out) return err(out.error());
  return Recognition{std::move(out->text), out->segments.size()};
}

}  // namespace

uint64_t in_flight() { return IN_FLIGHT.load(); }

// --- the service ------------------------------------------------------------------------------

struct Service::State {
  std::shared_ptr<EngineSlot> engine;
  Timeouts timeouts;
  vad::Spare spare;  // the detector one request leaves for the next
  // Raised by shutdown: requests end without a response from then on.
  std::atomic<bool> closing{false};

  struct Request {
    int fd = -1;  // closed (and set to -1) under the lock by its thread
    std::thread thread;
    bool done = false;
  };
  std::mutex m;
  std::list<Request> requests;

  // Joins the request threads that have finished.
  void reap() {
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> l(m);
      for (auto it = requests.begin(); it != requests.end();) {
        if (it->done && it->thread.joinable()) {
          finished.push_back(std::move(it->thread));
          it = requests.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : finished) t.join();
  }
};

namespace {

using State = Service::State;

Result<Sent> fail(int fd, uint16_t status, std::string_view code, std::string_view message, bool unread) {
  auto sent = respond(fd, status, error_body(code, message));
  if (sent) sent->unread = unread;
  return sent;
}

Result<Sent> transcribe(int fd, Conn& conn, State& st, const fs::path& vad_model, uint64_t length) {
  if (length == 0) return fail(fd, 400, "empty_body", "请求体是空的：请把 WAV 文件内容放在 body 里", false);
  if (length > kMaxBody)
    return fail(fd, 413, "too_large", "太长了（" + std::to_string(length) + " 字节）：上限 25MB（约 13 分钟 16k 音频）",
                true);

  std::string body(static_cast<size_t>(length), '\0');
  size_t filled = 0;
  auto started = Clock::now();
  while (filled < body.size()) {
    auto n = conn.read(body.data() + filled, body.size() - filled);
    if (!n) return err(n.error());
    if (*n == 0) {
      body.resize(filled);
      break;
    }
    filled += *n;
    if (Clock::now() - started > st.timeouts.body)
      return fail(fd, 408, "timeout", "收数据太慢了，已断开", filled < body.size());
  }

  // Decoded from memory: an upload never touches the shared temporary directory.
  Result<std::vector<float>> samples = err("不是 WAV 文件（要从 RIFF 开头）");
  if (body.size() >= 44 && body.starts_with("RIFF")) samples = audio::read_wav16_data(body, "请求体");
  std::string().swap(body);
  if (!samples) return fail(fd, 400, "bad_wav", samples.error(), false);
  if (samples->size() < kMinSamples) return fail(fd, 400, "too_short", "音频太短了：至少 0.25 秒", false);

  // A core going away does not wait for one more recognition.
  if (st.closing.load()) return err("closing");
  auto t0 = Clock::now();
  auto out = recognise(*st.engine, st.spare, vad_model, *samples, st.closing);
  uint64_t ms = ms_since(t0);
  if (st.closing.load()) return err("closing");
  if (!out) return fail(fd, 500, "decode_failed", out.error(), false);
  std::string text = util::trim(out->text);
  if (text.empty()) return respond(fd, 200, kEmptyBody);
  return respond(fd, 200,
                 "{\"ok\":true,\"text\":\"" + json_escape(text) + "\",\"ms\":" + std::to_string(ms) + ",\"segments\":" +
                     std::to_string(out->segments) + ",\"chars\":" + std::to_string(util::char_count(text)) + "}");
}

// One request whose head was read and allowed, on its own connection; the
// status and body length sent, or why no response could be completed.
Result<Sent> handle(int fd, State& st, const fs::path& vad_model, const Head& head, std::string rest) {
  Conn conn(fd, st.timeouts.read, st.closing, std::move(rest));
  const std::string& method = head.method;
  const std::string& path = head.path;
  bool is_page = method == "GET" && (path == "/" || path == "/index.html");
  if (is_page) {
    auto sent = index_page(fd);
    if (sent) sent->unread = head.length > 0;
    return sent;
  }
  if (method == "GET" && path == "/health") {
    std::string name;
    if (auto engine = st.engine->try_lock_or_empty(); engine && **engine) name = std::string((**engine)->name());
    std::error_code ec;
    bool vad_ready = fs::exists(vad_model, ec);
    auto sent = respond(fd, 200,
                        "{\"ok\":true,\"engine\":\"" + json_escape(name) +
                            "\",\"vad_ready\":" + (vad_ready ? "true" : "false") + ",\"protocol\":1}");
    if (sent) sent->unread = head.length > 0;
    return sent;
  }
  if (method == "POST" && path == "/transcribe") return transcribe(fd, conn, st, vad_model, head.length);
  return fail(fd, 404, "not_found", "只支持 GET /health 和 POST /transcribe", head.length > 0);
}

// The body of one dorv-lan-req thread. The connection is counted in flight
// already; the thread releases the count, logs and closes.
void serve(std::shared_ptr<State> st, State::Request* req, int fd, std::string src, std::string path, Head head,
           std::string rest, fs::path vad_model, Clock::time_point t0) {
  Result<Sent> sent = err("");
  try {
    sent = handle(fd, *st, vad_model, head, std::move(rest));
  } catch (const std::exception& e) {
    util::log_line(std::string("[dorv][lan] 请求处理内部错误：") + e.what());
  } catch (...) {
    util::log_line("[dorv][lan] 请求处理内部错误");
  }
  IN_FLIGHT.fetch_sub(1);
  log_request(std::move(src), std::move(path), sent ? sent->status : 0, ms_since(t0), sent ? sent->bytes : 0);
  // A reply sent before the client finished sending: let it read the reply
  // instead of meeting a reset.
  if (sent && sent->unread && !st->closing.load()) {
    ::shutdown(fd, SHUT_WR);
    drain(fd, st->timeouts.discard);
  }
  std::lock_guard<std::mutex> l(st->m);
  ::close(fd);
  req->fd = -1;
  req->done = true;
}

}  // namespace

struct Service::Listener {
  int fd = -1;
  int wake = -1;  // an eventfd: readable once the loop is asked to stop
  std::atomic<bool> stop{false};
  std::thread thread;

  ~Listener() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  // Waits up to `d` for a connection or the stop request.
  void wait(std::chrono::milliseconds d, bool with_listener) {
    pollfd p[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    (void)::poll(p, with_listener ? 2 : 1, poll_ms(d));
  }
};

namespace {

// The whole reply of an answer the accept loop gives itself.
std::string reply_bytes(uint16_t status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

struct Answer {
  uint16_t status = 0;
  std::string body;
};

Answer busy() { return {503, std::string(kBusyBody)}; }

// Connections the accept loop answers itself: a head it refuses (400, 403)
// and a request beyond the two in flight (503 busy). It sends the answer,
// at once or once the request's body is in, then reads on until the client
// is done, and logs and closes the connection: never blocking on a client,
// so a slow stranger stalls neither new connections nor a stop.
class Answered {
 public:
  explicit Answered(std::chrono::milliseconds idle) : idle_(idle) {}
  Answered(const Answered&) = delete;
  Answered& operator=(const Answered&) = delete;
  ~Answered() {
    for (Client& c : clients_) finish(c);
  }

  // `at_once`: the answer goes out now, and the connection is read on only
  // when `unread` (the client may still be sending); otherwise it goes out
  // once `length` body bytes (`body` of them read already) are in.
  void add(int fd, std::string src, std::string path, Clock::time_point t0, Answer answer, bool at_once, bool unread,
           uint64_t length, uint64_t body) {
    Client& c = clients_.emplace_back();
    c.fd = fd;
    c.src = std::move(src);
    c.path = std::move(path);
    c.t0 = t0;
    c.answer = std::move(answer);
    c.length = length;
    c.body = body;
    c.last = c.since = Clock::now();
    if (clients_.size() > kMaxClients || (at_once && !unread)) {
      // Nothing more to read, or too many at once: answered and let go.
      reply(c);
      finish(c);
      clients_.pop_back();
      return;
    }
    if (at_once || c.body >= c.length) reply(c);
    if (!step(c)) return;
    finish(c);
    clients_.pop_back();
  }

  // Adds one entry per client to a poll set.
  void watch(std::vector<pollfd>& set) const {
    for (const Client& c : clients_) set.push_back({c.fd, POLLIN, 0});
  }

  // The soonest moment a client's wait runs out, at most `cap` from now.
  Clock::time_point next_due(Clock::time_point cap) const {
    for (const Client& c : clients_) cap = std::min(cap, deadline(c));
    return cap;
  }

  // Reads what has arrived (without waiting) and moves each client on.
  void serve() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (step(*it)) {
        finish(*it);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  static constexpr size_t kMaxClients = 64;

  struct Client {
    int fd = -1;
    std::string src, path;
    Answer answer;
    uint64_t length = 0;  // its Content-Length
    uint64_t body = 0;    // body bytes read
    uint64_t total = 0;   // bytes read in the current phase
    bool replied = false;
    Clock::time_point t0, last, since;
  };

  // Each phase (reading the request, reading after the reply) ends when the
  // client pauses for the discard time-out, or after five of them in all.
  Clock::time_point deadline(const Client& c) const {
    return std::min(c.last + idle_, c.since + idle_ * kDiscardRounds);
  }

  // True once the client is done with.
  bool step(Client& c) {
    char buf[kReadBuffer];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {  // the end of its input, or a reset
        if (!c.replied && n == 0) reply(c);
        return true;
      }
      c.last = Clock::now();
      c.total += static_cast<uint64_t>(n);
      if (!c.replied) c.body += static_cast<uint64_t>(n);
      if (c.total >= kDiscardMax) {
        if (c.replied) return true;
        reply(c);
      } else if (!c.replied && c.body >= c.length) {
        reply(c);
      }
    }
    if (Clock::now() < deadline(c)) return false;
    if (c.replied) return true;
    reply(c);
    return false;
  }

  void reply(Client& c) {
    // A fresh connection's send buffer takes a short reply whole: no waiting.
    std::string data = reply_bytes(c.answer.status, c.answer.body);
    (void)::send(c.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(c.fd, SHUT_WR);
    c.replied = true;
    c.total = 0;
    c.last = c.since = Clock::now();
  }

  void finish(Client& c) {
    // Unanswered only when the service stopped first.
    log_request(std::move(c.src), std::move(c.path), c.replied ? c.answer.status : 0, ms_since(c.t0),
                c.replied ? c.answer.body.size() : 0);
    ::close(c.fd);
    c.fd = -1;
  }

  std::chrono::milliseconds idle_;
  std::list<Client> clients_;
};

// Connections whose request head is still coming in. Heads are read here,
// by the accept loop, as their bytes arrive, and hold no request slot: a
// client that trickles its head keeps nobody else waiting. Each head has
// its deadline (Timeouts::head from the connection on, and the read
// time-out between bytes); past it the connection is dropped unanswered.
// One address has at most kPerSource heads open: a new one beyond them
// pushes out that address's oldest (answered busy), so a client that sends
// its head at once gets through however many slow ones an address opens.
class Heads {
 public:
  // What became of a head: complete, refused or dropped.
  struct Outcome {
    int fd = -1;
    std::string src;
    Clock::time_point t0;
    HeadReader reader;
  };

  explicit Heads(const Timeouts& t) : head_(t.head), read_(t.read) {}
  Heads(const Heads&) = delete;
  Heads& operator=(const Heads&) = delete;
  ~Heads() {
    for (Pending& p : pending_) drop(p, 0);
  }

  // A new connection, read at once: its head may be there already.
  void add(int fd, std::string src, Clock::time_point t0, std::vector<Outcome>& out) {
    size_t same = 0;
    auto oldest = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->src != src) continue;
      ++same;
      if (oldest == pending_.end()) oldest = it;
    }
    if (same >= kPerSource) {
      evict(oldest);
    } else if (pending_.size() >= kMaxHeads) {
      evict(pending_.begin());
    }
    Pending& p = pending_.emplace_back();
    p.fd = fd;
    p.src = std::move(src);
    p.t0 = t0;
    p.last = Clock::now();
    if (step(p)) {
      out.push_back(take(p));
      pending_.pop_back();
    }
  }

  void watch(std::vector<pollfd>& set) const {
    for (const Pending& p : pending_) set.push_back({p.fd, POLLIN, 0});
  }

  Clock::time_point next_due(Clock::time_point cap) const {
    for (const Pending& p : pending_) cap = std::min(cap, deadline(p));
    return cap;
  }

  // Reads what has arrived; the heads that are settled go to `out`, and
  // those past their deadline are dropped.
  void serve(std::vector<Outcome>& out) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (step(*it)) {
        out.push_back(take(*it));
        it = pending_.erase(it);
      } else if (Clock::now() >= deadline(*it)) {
        drop(*it, 0);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  static constexpr size_t kPerSource = 8;
  static constexpr size_t kMaxHeads = 256;

  struct Pending {
    int fd = -1;
    std::string src;
    Clock::time_point t0, last;
    HeadReader reader;
    bool reset = false;  // a read failed: dropped unanswered
  };

  Clock::time_point deadline(const Pending& p) const { return std::min(p.t0 + head_, p.last + read_); }

  // True once the head is settled: complete, refused, broken or reset.
  bool step(Pending& p) {
    char buf[kReadBuffer];
    for (;;) {
      ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0) {
        p.reset = true;
        return true;
      }
      if (n == 0) return p.reader.finish() != HeadReader::State::More;
      p.last = Clock::now();
      if (p.reader.feed(std::string_view(buf, static_cast<size_t>(n))) != HeadReader::State::More) return true;
    }
  }

  Outcome take(Pending& p) {
    Outcome o{p.fd, std::move(p.src), p.t0, std::move(p.reader)};
    if (p.reset) {
      drop_fd(o.fd, o.src, o.reader.log_path(), o.t0, 0);
      o.fd = -1;
    }
    return o;
  }

  void evict(std::list<Pending>::iterator it) {
    std::string data = reply_bytes(503, kBusyBody);
    (void)::send(it->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    drop(*it, 503);
    pending_.erase(it);
  }

  void drop(Pending& p, uint16_t status) { drop_fd(p.fd, p.src, p.reader.log_path(), p.t0, status); }

  static void drop_fd(int fd, std::string src, std::string path, Clock::time_point t0, uint16_t status) {
    log_request(std::move(src), std::move(path), status, ms_since(t0), status ? kBusyBody.size() : 0);
    ::close(fd);
  }

  std::chrono::milliseconds head_, read_;
  std::list<Pending> pending_;
};

// Starts the dorv-lan-req thread of a request whose head allows it one of
// the two slots (already counted in IN_FLIGHT).
void start_request(const std::shared_ptr<State>& st, int c, std::string src, std::string path, Head head,
                   std::string rest, const fs::path& vad_model, Clock::time_point t0) {
  std::lock_guard<std::mutex> lock(st->m);
  State::Request& req = st->requests.emplace_back();
  req.fd = c;
  try {
    req.thread = spawn_named("dorv-lan-req", [st, r = &req, c, src, path, head = std::move(head),
                                              rest = std::move(rest), vad_model, t0]() mutable {
      serve(std::move(st), r, c, std::move(src), std::move(path), std::move(head), std::move(rest),
            std::move(vad_model), t0);
    });
  } catch (const std::system_error& e) {
    util::log_line(std::string("[dorv][lan] 起请求线程失败：") + e.what());
    IN_FLIGHT.fetch_sub(1);
    log_request(std::move(src), std::move(path), 0, ms_since(t0), 0);
    ::close(c);
    st->requests.pop_back();
  }
}

// A settled head: refused, turned away or given a request slot. The token
// is checked before a slot is taken, so strangers never hold one.
void dispatch(const std::shared_ptr<State>& st, Answered& answered, Heads::Outcome o, const fs::path& vad_model,
              const std::string& token) {
  if (o.fd < 0) return;  // broken, logged already
  std::string path = o.reader.log_path();
  switch (o.reader.state()) {
    case HeadReader::State::Broken:
      log_request(std::move(o.src), std::move(path), 0, ms_since(o.t0), 0);
      ::close(o.fd);
      return;
    case HeadReader::State::Bad:
      answered.add(o.fd, std::move(o.src), std::move(path), o.t0,
                   {400, error_body("bad_request", o.reader.bad_message())}, true, true, 0, 0);
      return;
    default:
      break;
  }
  const Head& head = o.reader.head();
  bool is_page = head.method == "GET" && (head.path == "/" || head.path == "/index.html");
  if (!token.empty() && !is_page) {
    const std::string& supplied = head.header_token.empty() ? head.query_token : head.header_token;
    if (!same_token(supplied, token)) {
      answered.add(o.fd, std::move(o.src), std::move(path), o.t0,
                   {403, error_body("forbidden", "token 不对：请在请求头加 x-dorv-token")}, true, head.length > 0, 0,
                   0);
      return;
    }
  }
  std::string rest = o.reader.rest();
  if (IN_FLIGHT.fetch_add(1) >= 2) {
    IN_FLIGHT.fetch_sub(1);
    answered.add(o.fd, std::move(o.src), std::move(path), o.t0, busy(), false, true, head.length, rest.size());
    return;
  }
  start_request(st, o.fd, std::move(o.src), std::move(path), head, std::move(rest), vad_model, o.t0);
}

// The body of dorv-lan.
void accept_loop(std::shared_ptr<State> st, Service::Listener* l, fs::path vad_model, std::string token) {
  Answered answered(st->timeouts.discard);
  Heads heads(st->timeouts);
  std::vector<pollfd> set;
  std::vector<Heads::Outcome> settled;
  for (;;) {
    st->reap();
    if (l->stop.load()) break;
    set.assign({{l->wake, POLLIN, 0}, {l->fd, POLLIN, 0}});
    answered.watch(set);
    heads.watch(set);
    auto now = Clock::now();
    auto due = heads.next_due(answered.next_due(now + kIdleWake));
    (void)::poll(set.data(), set.size(), poll_ms(std::chrono::ceil<std::chrono::milliseconds>(due - now)));
    if (l->stop.load()) break;
    answered.serve();
    heads.serve(settled);
    int c = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      // Blocking for the request thread's writes; the loop's own reads and
      // writes never wait.
      int flags = ::fcntl(c, F_GETFL);
      if (flags < 0 || ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK) != 0)
        util::log_line("[dorv][lan] 连接设为阻塞失败：" + errno_text());
      // Writes to a client that reads nothing give up like reads do.
      timeval tv{static_cast<time_t>(st->timeouts.read.count() / 1000),
                 static_cast<suseconds_t>(st->timeouts.read.count() % 1000 * 1000)};
      (void)::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      heads.add(c, peer_address(c), Clock::now(), settled);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      l->wait(kIdleWake, false);
    }
    for (Heads::Outcome& o : settled) dispatch(st, answered, std::move(o), vad_model, token);
    settled.clear();
  }
  ::close(l->fd);
  l->fd = -1;
}

}  // namespace

Service::Service(std::shared_ptr<EngineSlot> engine, Timeouts timeouts) : st_(std::make_shared<State>()) {
  st_->engine = std::move(engine);
  st_->timeouts = timeouts;
}

Service::~Service() { shutdown(); }

Result<uint16_t> Service::spawn(const fs::path& vad_model, std::string token, uint16_t port, bool allow_lan) {
  stop();
  if (st_->closing.load()) return err("起监听线程失败：服务已关闭");
  const char* address = allow_lan ? "0.0.0.0" : "127.0.0.1";
  auto failed = [&](int e) {
    return err("监听 " + std::string(address) + ":" + std::to_string(port) + " 失败：" + errno_text(e));
  };
  auto l = std::make_unique<Listener>();
  l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd < 0) return failed(errno);
  int one = 1;
  (void)::setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::bind(l->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return failed(errno);
  if (::listen(l->fd, 128) != 0) return failed(errno);
  socklen_t len = sizeof sa;
  if (::getsockname(l->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return err("取端口失败：" + errno_text());
  uint16_t bound = ntohs(sa.sin_port);
  int flags = ::fcntl(l->fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(l->fd, F_SETFL, flags | O_NONBLOCK);
  l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake < 0) return err("起监听线程失败：" + errno_text());
  try {
    Listener* raw = l.get();
    l->thread = spawn_named("dorv-lan", [st = st_, raw, vad_model, token = std::move(token)]() mutable {
      try {
        accept_loop(std::move(st), raw, std::move(vad_model), std::move(token));
      } catch (const std::exception& e) {
        util::log_line(std::string("[dorv][lan] 监听线程内部错误：") + e.what());
      } catch (...) {
        util::log_line("[dorv][lan] 监听线程内部错误");
      }
    });
  } catch (const std::system_error& e) {
    return err(std::string("起监听线程失败：") + e.what());
  }
  listener_ = std::move(l);
  return bound;
}

void Service::stop() {
  if (!listener_) return;
  listener_->stop.store(true);
  uint64_t one = 1;
  (void)!::write(listener_->wake, &one, sizeof one);
  if (listener_->thread.joinable()) listener_->thread.join();
  listener_.reset();
}

void Service::shutdown() {
  stop();
  st_->closing.store(true);
  std::vector<std::thread> running;
  {
    std::lock_guard<std::mutex> l(st_->m);
    for (auto& r : st_->requests) {
      if (r.fd >= 0) ::shutdown(r.fd, SHUT_RDWR);
      if (r.thread.joinable()) running.push_back(std::move(r.thread));
    }
  }
  for (auto& t : running) t.join();
  std::lock_guard<std::mutex> l(st_->m);
  st_->requests.clear();
}

}  // namespace dorv::lan
