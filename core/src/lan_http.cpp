// The HTTP side of the local-network service: socket reads and writes, the
// replies, the request log and the JSON bodies.
#include "lan_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "fsutil.h"
#include "lan_page.h"
#include "util.h"

namespace dorv::lan {

using Clock = std::chrono::steady_clock;

namespace {

// Caps what path_of decodes for the log, so a long target is logged cut: after "GET " at most 252
// of its raw bytes are looked at.
constexpr size_t kPeekBytes = 256;

// Shared by every Service in the process. A writer that gets no lock drops its entry and a reader
// gets an empty list, so logging never fails a request.
Guarded<std::vector<LogEntry>> LOG;

}  // namespace

uint64_t ms_since(Clock::time_point t) {
  auto d = Clock::now() - t;
  // A negative count cast to uint64_t would wrap to a huge number, hence the check first. Part
  // milliseconds are cut off: 1.9 ms gives 1.
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string errno_text(int e) { return fsutil::os_error(e); }

// The lower bound matters: poll takes a negative time-out as "wait forever", and a deadline just
// passed yields one.
int poll_ms(std::chrono::milliseconds d) { return static_cast<int>(std::clamp<int64_t>(d.count(), 0, INT32_MAX)); }

Result<size_t> recv_some(int fd, char* out, size_t n, std::chrono::milliseconds timeout, int flags) {
  // Fixed once, so that interrupted polls and empty wake-ups retry within the same wait instead of
  // starting a new one.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int r = ::poll(&p, 1, poll_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return err(errno_text());
    if (r == 0) return err(errno_text(EAGAIN));
    // Readiness reported by poll can be gone by now. MSG_DONTWAIT turns that into EAGAIN and
    // another round, where a blocking recv could outlast the deadline.
    ssize_t got = ::recv(fd, out, n, flags | MSG_DONTWAIT);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return err(errno_text());
  }
}

Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. Without
    // MSG_NOSIGNAL, a client that has closed its end would raise SIGPIPE, which by default ends
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno_text());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The pieces are views into `s`, so its storage must outlive them. Empty input gives one empty
// piece, and "GET  /health" split at spaces gives "GET", "" and "/health".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

uint64_t content_length(std::string_view value) { return util::parse_u64(util::trim(value)).value_or(0); }

bool same_token(std::string_view supplied, std::string_view configured) {
  // Starts at 1 when the lengths differ: "Sesam-421" matches all 8 bytes of "Sesam-42" and is
  // still refused. volatile keeps the compiler from leaving the loop at the first difference.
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

std::string path_of(std::string_view first_bytes) {
  // The cut at 256 bytes can split a character and the client may send invalid UTF-8; decoding
  // leniently keeps the log valid text, with a byte such as 0xFF logged as U+FFFD.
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

// Closing a TCP socket with unread input can send a reset, which may destroy the reply before the
// client has read it; reading the leftovers first avoids that.
void drain(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout * kDiscardRounds;
  char buf[kReadBuffer];
  // Both limits are tested between reads only. With a 1 s time-out the deadline is 5 s, but a last
  // read begun just before it can stretch the call to about 6 s.
  for (size_t total = 0; total < kDiscardMax && Clock::now() < deadline;) {
    auto n = recv_some(fd, buf, sizeof buf, timeout);
    if (!n || *n == 0) return;
    total += *n;
  }
}

Result<Sent> respond(int fd, uint16_t status, std::string_view body) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  // If either send fails the caller gets an error and no Sent, even though part of the reply may
  // already be out.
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

HeadReader::State HeadReader::fail(std::string_view message) {
  bad_ = std::string(message);
  return state_ = State::Bad;
}

HeadReader::State HeadReader::feed(std::string_view data) {
  // Done, Bad and Broken are final: later bytes are dropped without being stored, so body bytes
  // fed after Done would not show up in rest().
  if (state_ != State::More) return state_;
  // Earlier bytes of the unfinished line were already searched for "\n", so only the new ones are
  // scanned. Rescanning would make a head sent byte by byte cost quadratic time.
  size_t scan = buf_.size();
  buf_.append(data);
  for (;;) {
    const size_t cap = request_line_ ? kMaxHeaderLine : kMaxRequestLine;
    const char* start = buf_.data() + scan;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', buf_.size() - scan));
    size_t end = lf ? static_cast<size_t>(lf - buf_.data()) + 1 : buf_.size();
    // Tested before the check for a missing "\n", so an endless line is refused once it passes the
    // cap instead of growing buf_. The cap includes the line ending: 8192 bytes leave 8190 before
    // "\r\n".
    if (end - line_start_ > cap) return fail(request_line_ ? "请求头太大了" : "请求行看不懂");
    if (!lf) return state_;
    std::string_view text(buf_.data() + line_start_, end - line_start_);
    // Moved on before line() runs, so that when the blank line gives Done, line_start_ already
    // points at the first body byte for rest().
    line_start_ = scan = end;
    if (line(text) != State::More) return state_;
  }
}

HeadReader::State HeadReader::finish() {
  if (state_ != State::More) return state_;
  // The line cut by the end, then the empty one every later read would give.
  std::string_view left = std::string_view(buf_).substr(line_start_);
  line_start_ = buf_.size();
  // With no request line yet, even an empty remainder is parsed, which makes empty input Bad. For
  // "GET /health" without a newline, this call takes the request line and the line("") below
  // completes the head.
  if (!request_line_ || !left.empty()) {
    if (line(left) != State::More) return state_;
  }
  return line("");
}

HeadReader::State HeadReader::line(std::string_view text) {
  if (!util::valid_utf8(text)) return state_ = State::Broken;
  if (!request_line_) {
    request_line_ = true;
    // `fields` and `target` are views into `l`, so it has to stay alive until the parts are copied
    // into head_.
    std::string l = util::trim_end(text);
    auto fields = split(l, ' ');
    if (fields.size() < 2) return fail("请求行看不懂");
    head_.method = std::string(fields[0]);
    std::string_view target = fields[1];
    head_.path = std::string(target.substr(0, target.find('?')));
    if (size_t q = target.find('?'); q != std::string_view::npos) {
      std::string_view query = target.substr(q + 1);
      // The query ends at a second "?": "/health?token=t?more" yields the token "t".
      query = query.substr(0, query.find('?'));
      for (std::string_view piece : split(query, '&')) {
        if (piece.starts_with("token=")) {
          head_.query_token = std::string(piece.substr(6));
          break;
        }
      }
    }
    return state_;
  }
  // Counts line endings and the closing blank line, but not the request line.
  block_ += text.size();
  if (block_ > kMaxHeaderBlock) return fail("请求头太大了");
  // Comes before the header count, so exactly 100 headers and then the blank line still pass. A
  // line of white space alone ends the head too.
  if (text.empty() || util::trim_end(text).empty()) return state_ = State::Done;
  if (++headers_ > kMaxHeaders) return fail("请求头太大了");
  std::string lower = util::ascii_lower(text);
  // Names are matched in the lowered copy, but values are cut from `text`, which keeps the token's
  // case. 15 and 13 are the prefix lengths with the colon; a repeated header overwrites the
  // earlier value.
  if (lower.size() >= 15 && lower.starts_with("content-length:")) head_.length = content_length(text.substr(15));
  if (lower.size() >= 13 && lower.starts_with("x-dorv-token:")) head_.header_token = util::trim(text.substr(13));
  return state_;
}

Result<size_t> Conn::read(char* out, size_t n) {
  // Buffered and fresh bytes are never combined in one call, so a short count is normal and only 0
  // means the end. Callers must pass a nonzero `n`, or the 0 would be ambiguous.
  if (pos_ < len_) {
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  auto got = recv_some(fd_, out, n, timeout_);
  // Checked after the wait, because shutting the connection down wakes the read as an ordinary end
  // of input; without this a cut upload would pass for a complete one.
  if (got && closing_.load()) return err("closing");
  return got;
}

// --- log -------------------------------------------------------------------------------

void log_request(std::string src, std::string path, uint16_t code, uint64_t ms, uint64_t bytes) {
  auto log = LOG.try_lock_or_empty();
  if (!log) return;
  (*log)->push_back(LogEntry{std::move(src), std::move(path), util::unix_secs(), code, ms, bytes});
  // The size check keeps `end() - kLogSize` inside the vector; at 41 entries just the oldest goes.
  if ((*log)->size() > kLogSize) (*log)->erase((*log)->begin(), (*log)->end() - kLogSize);
}

std::vector<LogEntry> recent() {
  auto log = LOG.try_lock_or_empty();
  if (!log) return {};
  // Returns a copy, so recent_json formats its text without holding the lock.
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
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as controls
        // without the cast.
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
  // Only `message` is escaped; `code` goes in as is and must hold no quotes, backslashes or
  // control characters.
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
    // 503 lands here as well, so the busy reply's status line reads "503 Internal Server Error",
    // which the tests expect.
    default:
      return "Internal Server Error";
  }
}

// One self-contained document (lan_page.html, embedded at build time): the
// browser records (or decodes a chosen file), makes a 16 kHz 16-bit mono WAV
// itself and posts it to /transcribe.
std::string_view page() { return kLanPageHtml; }

}  // namespace dorv::lan
