// The HTTP side of the local-network service (lan.h): socket reads and
// writes with time-outs, the request head read as its bytes arrive, the
// request line's path for the log, discarding what a client sends after
// its answer, and the replies. Internal to the service; any thread, nothing
// shared but the request log.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"
#include "lan.h"

namespace dorv::lan {

inline constexpr size_t kReadBuffer = 8192;
// What is read from a turned-away client at most, in each phase.
inline constexpr size_t kDiscardMax = 1'048'576;
// A turned-away client that keeps trickling bytes is let go after this many
// discard time-outs in total: the accept loop waits for nobody for long.
inline constexpr int kDiscardRounds = 5;

// Whole milliseconds since `t` (0 for a time not yet come).
uint64_t ms_since(std::chrono::steady_clock::time_point t);
// The system's text for an error number.
std::string errno_text(int e = errno);
// A duration as poll's time-out, clamped to 0..INT32_MAX.
int poll_ms(std::chrono::milliseconds d);

// Waits up to `timeout` for data, then reads what is there: the byte count,
// 0 at the end of input, or the system's text (a time-out reads as EAGAIN).
Result<size_t> recv_some(int fd, char* out, size_t n, std::chrono::milliseconds timeout, int flags = 0);
Status send_all(int fd, std::string_view data);
// The pieces between `sep`s, empty ones included.
std::vector<std::string_view> split(std::string_view s, char sep);
// The Content-Length value: trimmed, digits with an optional "+"; anything
// else (empty, other characters, overflow) counts as 0.
uint64_t content_length(std::string_view value);
// Equal texts, in a time that depends on the configured token's length only.
bool same_token(std::string_view supplied, std::string_view configured);
// The peer's IP address without port; empty when unreadable.
std::string peer_address(int fd);
// The log's path: the second space-separated field of the first line of
// what the client sent (its first 256 bytes), without its query.
std::string path_of(std::string_view first_bytes);
// Reads and drops what a client whose head was read still sends: until it
// stops or ends, or 1 MiB.
void drain(int fd, std::chrono::milliseconds timeout);

// What a reply sent.
struct Sent {
  uint16_t status = 0;
  uint64_t bytes = 0;
  bool unread = false;  // the client may still be sending what was not read
};

// A JSON reply with `status` and `body`, closing the connection.
Result<Sent> respond(int fd, uint16_t status, std::string_view body);
// The recording page.
Result<Sent> index_page(int fd);

// What a request head says.
struct Head {
  std::string method;
  std::string path;          // the target without its query
  std::string query_token;   // the query's first token= value
  std::string header_token;  // the last x-dorv-token header, trimmed
  uint64_t length = 0;       // its Content-Length (0 when absent or unreadable)
};

// Reads a request head from the bytes of a connection as they arrive,
// without waiting on anything: the accept loop feeds it what each
// non-blocking read gives. The limits of lan.h apply line by line; a line
// ends at "\n", and the head at its first blank line or at the end of input.
class HeadReader {
 public:
  enum class State {
    More,    // the head is not complete yet
    Done,    // head() holds it; rest() what followed it
    Bad,     // answered with 400 and bad_message()
    Broken,  // bytes that are not UTF-8: no answer at all
  };

  State feed(std::string_view data);
  // The client ended its input: what is there is the whole head.
  State finish();

  State state() const { return state_; }
  const Head& head() const { return head_; }
  std::string_view bad_message() const { return bad_; }
  // The bytes after the head: the start of the body.
  std::string rest() const { return buf_.substr(line_start_); }
  // The log's path for what arrived so far.
  std::string log_path() const { return path_of(buf_); }

 private:
  State line(std::string_view text);
  State fail(std::string_view message);

  std::string buf_;
  size_t line_start_ = 0;  // where the line being read starts in buf_
  bool request_line_ = false;
  size_t headers_ = 0, block_ = 0;
  Head head_;
  std::string bad_;
  State state_ = State::More;
};

// One connection's reads after its head, through an 8192-byte buffer that
// starts with what followed the head; each read waits up to `timeout`.
class Conn {
 public:
  Conn(int fd, std::chrono::milliseconds timeout, const std::atomic<bool>& closing, std::string first)
      : fd_(fd), timeout_(timeout), closing_(closing), buf_(first.begin(), first.end()), len_(first.size()) {
    buf_.resize(std::max(buf_.size(), kReadBuffer));
  }

  // Up to `n` bytes: buffered ones first, then one read. 0 at the end. An
  // error for a failed read (the time-out included) and once `closing` is
  // raised (the service is shutting down).
  Result<size_t> read(char* out, size_t n);

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
  const std::atomic<bool>& closing_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace dorv::lan
