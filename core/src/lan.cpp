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
#include "pipeline.h"
#include "util.h"
#include "vad.h"

namespace dorv::lan {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kReadBuffer = 8192;
constexpr size_t kPeekBytes = 256;
constexpr size_t kDiscardMax = 1'048'576;
// A turned-away client that keeps trickling bytes is let go after this many
// discard time-outs in total: the accept loop waits for nobody for long.
constexpr int kDiscardRounds = 5;
constexpr auto kIdleWake = 80ms;
constexpr uint64_t kMinSamples = 4000;  // 0.25 s at 16 kHz

std::atomic<uint64_t> IN_FLIGHT{0};
Guarded<std::vector<LogEntry>> LOG;

uint64_t ms_since(Clock::time_point t) {
  auto d = Clock::now() - t;
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string errno_text(int e = errno) { return fsutil::os_error(e); }

int poll_ms(std::chrono::milliseconds d) { return static_cast<int>(std::clamp<int64_t>(d.count(), 0, INT32_MAX)); }

// Waits up to `timeout` for data, then reads what is there: the byte count,
// 0 at the end of input, or the system's text (a time-out reads as EAGAIN).
Result<size_t> recv_some(int fd, char* out, size_t n, std::chrono::milliseconds timeout, int flags = 0) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int r = ::poll(&p, 1, poll_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return err(errno_text());
    if (r == 0) return err(errno_text(EAGAIN));
    ssize_t got = ::recv(fd, out, n, flags | MSG_DONTWAIT);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return err(errno_text());
  }
}

Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno_text());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The Content-Length value: trimmed, digits with an optional "+"; anything
// else (empty, other characters, overflow) counts as 0.
uint64_t content_length(std::string_view value) { return util::parse_u64(util::trim(value)).value_or(0); }

// Equal texts, in a time that depends on the configured token's length only.
bool same_token(std::string_view supplied, std::string_view configured) {
  volatile unsigned diff = supplied.size() == configured.size() ? 0u : 1u;
  for (size_t i = 0; i < configured.size(); ++i) {
    unsigned char a = i < supplied.size() ? static_cast<unsigned char>(supplied[i]) : 0;
    diff = diff | (a ^ static_cast<unsigned char>(configured[i]));
  }
  return diff == 0;
}

std::string peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return buf;
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return buf;
  }
  return "";
}

// The log's path: the second space-separated field of the first line of
// what the client sent (its first 256 bytes), without its query.
std::string path_of(std::string_view first_bytes) {
  std::string text = util::lossy_utf8(first_bytes.substr(0, kPeekBytes));
  if (size_t lf = text.find('\n'); lf != std::string::npos) {
    text.resize(lf);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  auto fields = split(text, ' ');
  if (fields.size() < 2) return "";
  std::string_view target = fields[1];
  return std::string(target.substr(0, target.find('?')));
}

// path_of what the client sent so far, looked at, not taken.
std::string peek_path(int fd, std::chrono::milliseconds timeout) {
  char buf[kPeekBytes];
  auto n = recv_some(fd, buf, sizeof buf, timeout, MSG_PEEK);
  if (!n || *n == 0) return "";
  return path_of(std::string_view(buf, *n));
}

// Reads and drops what a client whose head was read still sends: until it
// stops or ends, or 1 MiB.
void drain(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout * kDiscardRounds;
  char buf[kReadBuffer];
  for (size_t total = 0; total < kDiscardMax && Clock::now() < deadline;) {
    auto n = recv_some(fd, buf, sizeof buf, timeout);
    if (!n || *n == 0) return;
    total += *n;
  }
}

struct Sent {
  uint16_t status = 0;
  uint64_t bytes = 0;
  bool unread = false;  // the client may still be sending what was not read
};

Result<Sent> respond(int fd, uint16_t status, std::string_view body) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  if (Status s = send_all(fd, head); !s) return err(s.error());
  if (Status s = send_all(fd, body); !s) return err(s.error());
  return Sent{status, body.size()};
}

Result<Sent> index_page(int fd) {
  std::string_view html = page();
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (Status s = send_all(fd, head); !s) return err(s.error());
  if (Status s = send_all(fd, html); !s) return err(s.error());
  return Sent{200, html.size()};
}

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

// --- log -------------------------------------------------------------------------------

void log_request(std::string src, std::string path, uint16_t code, uint64_t ms, uint64_t bytes) {
  auto log = LOG.try_lock_or_empty();
  if (!log) return;
  (*log)->push_back(LogEntry{std::move(src), std::move(path), util::unix_secs(), code, ms, bytes});
  if ((*log)->size() > kLogSize) (*log)->erase((*log)->begin(), (*log)->end() - kLogSize);
}

std::vector<LogEntry> recent() {
  auto log = LOG.try_lock_or_empty();
  if (!log) return {};
  return **log;
}

std::string recent_json() {
  std::string out = "[";
  bool first = true;
  for (const LogEntry& e : recent()) {
    if (!first) out += ',';
    first = false;
    out += "{\"at\":" + std::to_string(e.at) + ",\"src\":\"" + json_escape(e.src) + "\",\"path\":\"" +
           json_escape(e.path) + "\",\"code\":" + std::to_string(e.code) + ",\"ms\":" + std::to_string(e.ms) +
           ",\"bytes\":" + std::to_string(e.bytes) + "}";
  }
  return out + "]";
}

uint64_t in_flight() { return IN_FLIGHT.load(); }

// --- bodies --------------------------------------------------------------------------------

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string error_body(std::string_view code, std::string_view message) {
  return "{\"ok\":false,\"code\":\"" + std::string(code) + "\",\"message\":\"" + json_escape(message) + "\"}";
}

std::string_view reason(uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    default:
      return "Internal Server Error";
  }
}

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

// One connection's reads, through an 8192-byte buffer. Until the head has
// been read, every read also ends at the head's deadline.
class Conn {
 public:
  Conn(int fd, State& st, Clock::time_point head_deadline)
      : fd_(fd), st_(st), buf_(kReadBuffer), head_deadline_(head_deadline) {}

  // The head is in: from now on only the per-read time-out applies.
  void head_read() { head_deadline_.reset(); }

  struct Line {
    std::string text;  // up to and including "\n"; what was left at the end of input
    bool too_long = false;
  };

  // One line of at most `cap` bytes. An error for a failed read (the
  // time-out included), for bytes that are not UTF-8, and once the service
  // is closing.
  Result<Line> read_line(size_t cap) {
    Line line;
    for (;;) {
      if (pos_ == len_) {
        auto n = fill();
        if (!n) return err(n.error());
        if (*n == 0) break;
      }
      const char* start = buf_.data() + pos_;
      size_t avail = len_ - pos_;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
      size_t take = lf ? static_cast<size_t>(lf - start) + 1 : avail;
      if (line.text.size() + take > cap) {
        line.too_long = true;
        return line;
      }
      line.text.append(start, take);
      pos_ += take;
      if (lf) break;
    }
    if (!util::valid_utf8(line.text)) return err("stream did not contain valid UTF-8");
    return line;
  }

  // Up to `n` bytes: buffered ones first, then one read. 0 at the end.
  Result<size_t> read(char* out, size_t n) {
    if (pos_ < len_) {
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    auto got = recv_some(fd_, out, n, wait());
    if (got && st_.closing.load()) return err("closing");
    return got;
  }

 private:
  std::chrono::milliseconds wait() const {
    if (!head_deadline_) return st_.timeouts.read;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline_ - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), st_.timeouts.read);
  }

  Result<size_t> fill() {
    auto n = recv_some(fd_, buf_.data(), buf_.size(), wait());
    if (n && st_.closing.load()) return err("closing");
    if (n) {
      pos_ = 0;
      len_ = *n;
    }
    return n;
  }

  int fd_;
  State& st_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  std::optional<Clock::time_point> head_deadline_;
};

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

// One request on its own connection; the status and body length sent, or
// why no response could be completed.
Result<Sent> handle(int fd, State& st, const fs::path& vad_model, const std::string& token,
                    Clock::time_point head_deadline) {
  Conn conn(fd, st, head_deadline);

  auto request_line = conn.read_line(kMaxRequestLine);
  if (!request_line) return err(request_line.error());
  if (request_line->too_long) return fail(fd, 400, "bad_request", "请求行看不懂", true);
  std::string line = util::trim_end(request_line->text);
  auto fields = split(line, ' ');
  if (fields.size() < 2) return fail(fd, 400, "bad_request", "请求行看不懂", true);
  std::string_view method = fields[0];
  std::string_view target = fields[1];
  std::string_view path = target.substr(0, target.find('?'));
  std::string query_token;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('?'));
    for (std::string_view piece : split(query, '&')) {
      if (piece.starts_with("token=")) {
        query_token = piece.substr(6);
        break;
      }
    }
  }

  uint64_t length = 0;
  std::string header_token;
  size_t headers = 0, block = 0;
  for (;;) {
    auto h = conn.read_line(kMaxHeaderLine);
    if (!h) return err(h.error());
    block += h->text.size();
    if (h->too_long || block > kMaxHeaderBlock) return fail(fd, 400, "bad_request", "请求头太大了", true);
    if (h->text.empty() || util::trim_end(h->text).empty()) break;
    if (++headers > kMaxHeaders) return fail(fd, 400, "bad_request", "请求头太大了", true);
    std::string lower = util::ascii_lower(h->text);
    if (lower.size() >= 15 && lower.starts_with("content-length:")) length = content_length(h->text.substr(15));
    if (lower.size() >= 13 && lower.starts_with("x-dorv-token:")) header_token = util::trim(h->text.substr(13));
  }
  conn.head_read();

  bool is_page = method == "GET" && (path == "/" || path == "/index.html");
  if (!token.empty() && !is_page) {
    const std::string& supplied = header_token.empty() ? query_token : header_token;
    if (!same_token(supplied, token))
      return fail(fd, 403, "forbidden", "token 不对：请在请求头加 x-dorv-token", length > 0);
  }

  if (is_page) {
    auto sent = index_page(fd);
    if (sent) sent->unread = length > 0;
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
    if (sent) sent->unread = length > 0;
    return sent;
  }
  if (method == "POST" && path == "/transcribe") return transcribe(fd, conn, st, vad_model, length);
  return fail(fd, 404, "not_found", "只支持 GET /health 和 POST /transcribe", length > 0);
}

// The body of one dorv-lan-req thread. The connection is counted in flight
// already; the thread releases the count, logs and closes.
void serve(std::shared_ptr<State> st, State::Request* req, int fd, std::string src, fs::path vad_model,
           std::string token) {
  const auto head_deadline = Clock::now() + st->timeouts.head;
  std::string path = peek_path(fd, std::min(st->timeouts.read, st->timeouts.head));
  auto t0 = Clock::now();
  Result<Sent> sent = err("");
  try {
    sent = handle(fd, *st, vad_model, token, head_deadline);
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

// Connections beyond the two in flight. The accept loop reads each one's
// request as it arrives, answers with the busy reply, reads on until the
// client is done, then logs and closes it: never blocking on a client, so a
// slow stranger stalls neither new connections nor a stop.
class TurnedAway {
 public:
  explicit TurnedAway(std::chrono::milliseconds idle) : idle_(idle) {}
  TurnedAway(const TurnedAway&) = delete;
  TurnedAway& operator=(const TurnedAway&) = delete;
  ~TurnedAway() {
    for (Client& c : clients_) finish(c);
  }

  void add(int fd, std::string src, Clock::time_point t0) {
    Client& c = clients_.emplace_back();
    c.fd = fd;
    c.src = std::move(src);
    c.t0 = t0;
    c.last = c.since = Clock::now();
    if (clients_.size() > kMaxClients) {
      // Too many strangers at once: the newest gets its answer straight away.
      reply(c);
      finish(c);
      clients_.pop_back();
    }
  }

  // Adds one entry per client to a poll set.
  void watch(std::vector<pollfd>& set) const {
    for (const Client& c : clients_) set.push_back({c.fd, POLLIN, 0});
  }

  // How long the loop may sleep before a client's wait runs out.
  std::chrono::milliseconds next_due(std::chrono::milliseconds cap) const {
    auto now = Clock::now();
    auto due = cap;
    for (const Client& c : clients_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline(c) - now);
      due = std::clamp(left, std::chrono::milliseconds(0), due);
    }
    return due;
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
    std::string src;
    std::string head;  // the request up to its blank line (at most kMaxHeaderBlock)
    bool head_done = false;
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

  void take(Client& c, std::string_view data) {
    c.total += data.size();
    if (c.replied) return;
    if (c.head_done) {
      c.body += data.size();
      return;
    }
    size_t before = c.head.size();
    c.head.append(data.substr(0, kMaxHeaderBlock + 4 - std::min(before, kMaxHeaderBlock + 4)));
    size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) {
      c.head_done = c.head.size() > kMaxHeaderBlock;
      return;
    }
    c.head_done = true;
    c.body = before + data.size() - (end + 4);
    c.head.resize(end);
    for (std::string_view line : split(c.head, '\n')) {
      std::string lower = util::ascii_lower(line);
      if (lower.starts_with("content-length:")) c.length = content_length(line.substr(15));
    }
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
      take(c, std::string_view(buf, static_cast<size_t>(n)));
      if (c.total >= kDiscardMax) {
        if (c.replied) return true;
        reply(c);
      } else if (!c.replied && c.head_done && c.body >= c.length) {
        reply(c);
      }
    }
    if (Clock::now() < deadline(c)) return false;
    if (c.replied) return true;
    reply(c);
    return false;
  }

  void reply(Client& c) {
    // A fresh connection's send buffer takes the reply whole: no waiting.
    std::string data =
        "HTTP/1.1 503 " + std::string(reason(503)) +
        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(kBusyBody.size()) +
        "\r\nConnection: close\r\n\r\n" + std::string(kBusyBody);
    (void)::send(c.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(c.fd, SHUT_WR);
    c.replied = true;
    c.total = 0;
    c.last = c.since = Clock::now();
  }

  void finish(Client& c) {
    // Unanswered only when the service stopped first.
    log_request(std::move(c.src), path_of(c.head), c.replied ? 503 : 0, ms_since(c.t0),
                c.replied ? kBusyBody.size() : 0);
    ::close(c.fd);
    c.fd = -1;
  }

  std::chrono::milliseconds idle_;
  std::list<Client> clients_;
};

// The body of dorv-lan.
void accept_loop(std::shared_ptr<State> st, Service::Listener* l, fs::path vad_model, std::string token) {
  TurnedAway away(st->timeouts.discard);
  std::vector<pollfd> set;
  for (;;) {
    st->reap();
    if (l->stop.load()) break;
    set.assign({{l->wake, POLLIN, 0}, {l->fd, POLLIN, 0}});
    away.watch(set);
    (void)::poll(set.data(), set.size(), poll_ms(away.next_due(kIdleWake)));
    if (l->stop.load()) break;
    away.serve();
    int c = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) l->wait(kIdleWake, false);
      continue;
    }
    int flags = ::fcntl(c, F_GETFL);
    if (flags < 0 || ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK) != 0)
      util::log_line("[dorv][lan] 连接设为阻塞失败：" + errno_text());
    // Writes to a client that reads nothing give up like reads do.
    timeval tv{static_cast<time_t>(st->timeouts.read.count() / 1000),
               static_cast<suseconds_t>(st->timeouts.read.count() % 1000 * 1000)};
    (void)::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string src = peer_address(c);

    auto t0 = Clock::now();
    if (IN_FLIGHT.fetch_add(1) >= 2) {
      IN_FLIGHT.fetch_sub(1);
      away.add(c, std::move(src), t0);
      away.serve();  // what it sent already
      continue;
    }

    std::lock_guard<std::mutex> lock(st->m);
    State::Request& req = st->requests.emplace_back();
    req.fd = c;
    try {
      req.thread = spawn_named("dorv-lan-req", [st, r = &req, c, src, vad_model, token]() mutable {
        serve(std::move(st), r, c, std::move(src), std::move(vad_model), std::move(token));
      });
    } catch (const std::system_error& e) {
      util::log_line(std::string("[dorv][lan] 起请求线程失败：") + e.what());
      IN_FLIGHT.fetch_sub(1);
      log_request(std::move(src), "", 0, ms_since(t0), 0);
      ::close(c);
      st->requests.pop_back();
    }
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

// --- the recording page -------------------------------------------------------------------------

namespace dorv::lan {

// One self-contained document: the browser records (or decodes a chosen
// file), makes a 16 kHz 16-bit mono WAV itself and posts it to /transcribe.
std::string_view page() {
  static constexpr std::string_view kPage = R"page(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Dorv 听写</title>
<style>
:root{--bg:#f6f6f4;--card:#fff;--fg:#1d1d1f;--muted:#6e6e73;--line:#d9d9de;--accent:#2f6fed;--rec:#e5484d}
@media (prefers-color-scheme:dark){:root{--bg:#161618;--card:#222225;--fg:#ececf0;--muted:#9b9ba3;--line:#3a3a40;--accent:#5b8ef7;--rec:#ff6369}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:16px/1.55 -apple-system,"PingFang SC","Noto Sans CJK SC","Microsoft YaHei",sans-serif}
main{max-width:640px;margin:0 auto;padding:28px 18px 40px}
h1{font-size:24px;margin:0 0 18px}
.card{background:var(--card);border:1px solid var(--line);border-radius:14px;padding:18px;margin-bottom:14px}
button{font:inherit;border:1px solid var(--line);background:var(--card);color:var(--fg);border-radius:10px;padding:8px 14px;cursor:pointer}
button:disabled{opacity:.5;cursor:default}
#rec{display:block;width:100%;padding:18px;font-size:18px;background:var(--accent);border-color:var(--accent);color:#fff}
#rec.on{background:var(--rec);border-color:var(--rec)}
.bar{height:6px;border-radius:3px;background:var(--line);overflow:hidden;margin-top:12px}
.bar>div{height:100%;width:0;background:var(--rec)}
label{display:block;color:var(--muted);font-size:14px;margin:12px 0 6px}
label:first-child{margin-top:0}
input{font:inherit;color:var(--fg);width:100%}
input[type=password]{background:var(--bg);border:1px solid var(--line);border-radius:8px;padding:8px 10px}
#out{min-height:96px;white-space:pre-wrap;word-break:break-word;font-size:18px}
.row{display:flex;gap:8px;margin-top:12px}
#hint{color:var(--muted);font-size:14px;margin:10px 2px 0;min-height:1.5em}
</style>
</head>
<body>
<main>
<h1>Dorv 听写</h1>
<div class="card">
<button id="rec" type="button">点一下开始录音</button>
<div class="bar"><div id="bar"></div></div>
</div>
<div class="card">
<label for="file">或者选一个音频文件</label>
<input id="file" type="file" accept="audio/*">
<label for="token">token（电脑上设了才需要填）</label>
<input id="token" type="password" autocomplete="off" placeholder="没设就留空">
</div>
<div class="card">
<div id="out"></div>
<div class="row"><button id="copy" type="button">复制</button><button id="clear" type="button">清空</button></div>
</div>
<p id="hint">录一段话，或者选一个文件：识别结果只显示在这里，不会上屏。</p>
</main>
<script>
(function () {
  'use strict';
  var RATE = 16000, LIMIT = 60;
  var $ = function (id) { return document.getElementById(id); };
  var rec = $('rec'), bar = $('bar'), out = $('out'), hint = $('hint'), token = $('token');
  var state = null;

  try { token.value = localStorage.getItem('dorv_token') || ''; } catch (e) {}
  token.addEventListener('input', function () {
    try { localStorage.setItem('dorv_token', token.value); } catch (e) {}
  });

  function say(text) { hint.textContent = text; }
  function show(text) { out.textContent = text; }
  function Ctx() { return new (window.AudioContext || window.webkitAudioContext)(); }

  // Linear interpolation to 16 kHz.
  function resample(x, from) {
    if (from === RATE) return x;
    var n = Math.max(1, Math.round(x.length * RATE / from)), y = new Float32Array(n), step = from / RATE;
    for (var i = 0; i < n; i++) {
      var p = i * step, k = Math.floor(p), f = p - k;
      var a = x[Math.min(k, x.length - 1)], b = x[Math.min(k + 1, x.length - 1)];
      y[i] = a + (b - a) * f;
    }
    return y;
  }

  // 16-bit PCM mono WAV with the 44-byte header.
  function wav(s) {
    var buf = new ArrayBuffer(44 + s.length * 2), v = new DataView(buf);
    function text(at, t) { for (var i = 0; i < t.length; i++) v.setUint8(at + i, t.charCodeAt(i)); }
    text(0, 'RIFF'); v.setUint32(4, 36 + s.length * 2, true); text(8, 'WAVE');
    text(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
    v.setUint32(24, RATE, true); v.setUint32(28, RATE * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
    text(36, 'data'); v.setUint32(40, s.length * 2, true);
    for (var i = 0; i < s.length; i++) {
      var x = Math.max(-1, Math.min(1, s[i]));
      v.setInt16(44 + i * 2, x < 0 ? x * 0x8000 : x * 0x7fff, true);
    }
    return new Blob([buf], { type: 'audio/wav' });
  }

  function send(body) {
    var headers = { 'Content-Type': 'audio/wav' }, t = token.value.trim(), t0 = performance.now();
    if (t) headers['x-dorv-token'] = t;
    say('识别中…');
    fetch('/transcribe', { method: 'POST', headers: headers, body: body }).then(function (r) {
      return r.json().catch(function () { return null; }).then(function (j) {
        var ms = Math.round(performance.now() - t0);
        if (!j || !j.ok) {
          show('失败：' + (j && j.message ? j.message : 'HTTP ' + r.status));
          say('往返 ' + ms + ' ms');
          return;
        }
        show(j.text ? j.text : '（这段没听出内容）');
        say('往返 ' + ms + ' ms' + (typeof j.chars === 'number' ? '，' + j.chars + ' 字' : ''));
      });
    }).catch(function (e) {
      show('失败：' + e.message);
      say('');
    });
  }

  function start() {
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
      say('浏览器不让这个页面用麦克风（要 https 或在本机打开）：可以改用上面的选文件。');
      return;
    }
    rec.disabled = true;
    navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } })
      .then(function (stream) {
        var ctx = Ctx(), src = ctx.createMediaStreamSource(stream), node = ctx.createScriptProcessor(4096, 1, 1);
        state = { ctx: ctx, stream: stream, src: src, node: node, chunks: [], t0: performance.now() };
        node.onaudioprocess = function (e) {
          if (state && state.node === node) state.chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
        };
        src.connect(node);
        node.connect(ctx.destination);
        state.timer = setInterval(function () {
          var secs = (performance.now() - state.t0) / 1000;
          bar.style.width = Math.min(100, secs / LIMIT * 100) + '%';
          if (secs >= LIMIT) stop();
        }, 100);
        rec.textContent = '正在录…点一下停止';
        rec.classList.add('on');
        rec.disabled = false;
        say('正在录音，最长 60 秒。');
        return ctx.resume();
      })
      .catch(function (e) {
        state = null;
        rec.disabled = false;
        say('拿不到麦克风：' + e.message);
      });
  }

  function stop() {
    var s = state;
    state = null;
    clearInterval(s.timer);
    s.src.disconnect();
    s.node.disconnect();
    s.stream.getTracks().forEach(function (t) { t.stop(); });
    var rate = s.ctx.sampleRate;
    s.ctx.close();
    rec.textContent = '点一下开始录音';
    rec.classList.remove('on');
    bar.style.width = '0';
    var n = 0;
    s.chunks.forEach(function (c) { n += c.length; });
    if (n < rate * 0.3) {
      say('太短了，再录长一点');
      return;
    }
    var all = new Float32Array(n), at = 0;
    s.chunks.forEach(function (c) { all.set(c, at); at += c.length; });
    send(wav(resample(all, rate)));
  }

  rec.addEventListener('click', function () { if (state) stop(); else start(); });

  $('file').addEventListener('change', function (e) {
    var f = e.target.files[0];
    if (!f) return;
    say('读取文件…');
    f.arrayBuffer().then(function (data) {
      var ctx = Ctx();
      return ctx.decodeAudioData(data).then(function (audio) {
        ctx.close();
        var n = audio.length, ch = audio.numberOfChannels, mono = new Float32Array(n);
        for (var k = 0; k < ch; k++) {
          var d = audio.getChannelData(k);
          for (var i = 0; i < n; i++) mono[i] += d[i] / ch;
        }
        e.target.value = '';
        send(wav(resample(mono, audio.sampleRate)));
      });
    }).catch(function () {
      show('失败：浏览器解不开这个文件');
      say('');
    });
  });

  $('copy').addEventListener('click', function () {
    var t = out.textContent;
    if (!t) return;
    var done = function () { say('已复制'); };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(t).then(done, function () { say('复制失败：请手动选中复制'); });
    } else {
      var r = document.createRange();
      r.selectNodeContents(out);
      var sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(r);
      try { document.execCommand('copy'); done(); } catch (e) { say('复制失败：请手动选中复制'); }
      sel.removeAllRanges();
    }
  });

  $('clear').addEventListener('click', function () { show(''); say(''); });
})();
</script>
</body>
</html>
)page";
  return kPage;
}

}  // namespace dorv::lan
