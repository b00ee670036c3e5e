// The HTTP side of the local-network service (lan.h): socket reads and
// writes with time-outs, the request line's path for the log, discarding
// what a turned-away client sends, and the replies. Internal to the service;
// any thread, nothing shared but the request log.
#pragma once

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
// path_of what the client sent so far, looked at, not taken.
std::string peek_path(int fd, std::chrono::milliseconds timeout);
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

// One connection's reads, through an 8192-byte buffer, each waiting up to
// `timeout`. Until the head has been read, every read also ends at the
// head's deadline.
class Conn {
 public:
  Conn(int fd, std::chrono::milliseconds timeout, const std::atomic<bool>& closing,
       std::chrono::steady_clock::time_point head_deadline)
      : fd_(fd), timeout_(timeout), closing_(closing), buf_(kReadBuffer), head_deadline_(head_deadline) {}

  // The head is in: from now on only the per-read time-out applies.
  void head_read() { head_deadline_.reset(); }

  struct Line {
    std::string text;  // up to and including "\n"; what was left at the end of input
    bool too_long = false;
  };

  // One line of at most `cap` bytes. An error for a failed read (the
  // time-out included), for bytes that are not UTF-8, and once `closing`
  // is raised (the service is shutting down).
  Result<Line> read_line(size_t cap);

  // Up to `n` bytes: buffered ones first, then one read. 0 at the end.
  Result<size_t> read(char* out, size_t n);

 private:
  Result<size_t> fill();
  std::chrono::milliseconds wait() const;

  int fd_;
  std::chrono::milliseconds timeout_;
  const std::atomic<bool>& closing_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  std::optional<std::chrono::steady_clock::time_point> head_deadline_;
};

}  // namespace dorv::lan
