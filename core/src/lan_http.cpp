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

constexpr size_t kPeekBytes = 256;

Guarded<std::vector<LogEntry>> LOG;

}  // namespace

uint64_t ms_since(Clock::time_point t) {
  auto d = Clock::now() - t;
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string errno_text(int e) { return fsutil::os_error(e); }

int poll_ms(std::chrono::milliseconds d) { return static_cast<int>(std::clamp<int64_t>(d.count(), 0, INT32_MAX)); }

Result<size_t> recv_some(int fd, char* out, size_t n, std::chrono::milliseconds timeout, int flags) {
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

uint64_t content_length(std::string_view value) { return util::parse_u64(util::trim(value)).value_or(0); }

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

std::string peek_path(int fd, std::chrono::milliseconds timeout) {
  char buf[kPeekBytes];
  auto n = recv_some(fd, buf, sizeof buf, timeout, MSG_PEEK);
  if (!n || *n == 0) return "";
  return path_of(std::string_view(buf, *n));
}

void drain(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout * kDiscardRounds;
  char buf[kReadBuffer];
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

Result<Conn::Line> Conn::read_line(size_t cap) {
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

Result<size_t> Conn::read(char* out, size_t n) {
  if (pos_ < len_) {
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  auto got = recv_some(fd_, out, n, wait());
  if (got && closing_.load()) return err("closing");
  return got;
}

std::chrono::milliseconds Conn::wait() const {
  if (!head_deadline_) return timeout_;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline_ - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), timeout_);
}

Result<size_t> Conn::fill() {
  auto n = recv_some(fd_, buf_.data(), buf_.size(), wait());
  if (n && closing_.load()) return err("closing");
  if (n) {
    pos_ = 0;
    len_ = *n;
  }
  return n;
}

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

// One self-contained document (lan_page.html, embedded at build time): the
// browser records (or decodes a chosen file), makes a 16 kHz 16-bit mono WAV
// itself and posts it to /transcribe.
std::string_view page() { return kLanPageHtml; }

}  // namespace dorv::lan
