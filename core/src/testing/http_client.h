// A plain HTTP client for the tests of the local-network service: raw bytes
// over a TCP socket to 127.0.0.1, the reply read until the server closes.
// Standalone (std only), so the tests of the public C interface and the
// benchmarks can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dorv::test {

using namespace std::chrono_literals;

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool can_connect(uint16_t port) {
  int fd = connect_local(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A port nobody listens on right now (bound to 0, read back, released).
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes, or until `limit` passes.
inline std::string read_all(int fd, std::chrono::milliseconds limit = 120s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct HttpReply {
  int status = 0;  // 0: no reply before the connection closed
  std::string head;
  std::string body;
  std::string raw;
  // A value of the head, matched case-sensitively on "Name: ".
  std::string header(std::string_view name) const {
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

inline HttpReply parse_reply(std::string raw) {
  HttpReply r;
  r.raw = std::move(raw);
  size_t end = r.raw.find("\r\n\r\n");
  if (!r.raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return r;
  r.head = r.raw.substr(0, end + 2);
  r.body = r.raw.substr(end + 4);
  r.status = std::atoi(r.raw.c_str() + 9);
  return r;
}

// Sends `request` on a new connection, then (half_close) ends the sending
// side, and reads the reply until the server closes.
inline HttpReply round_trip(uint16_t port, std::string_view request, bool half_close = true,
                            std::chrono::milliseconds limit = 120s) {
  int fd = connect_local(port);
  if (fd < 0) return {};
  send_all(fd, request);
  if (half_close) ::shutdown(fd, SHUT_WR);
  HttpReply r = parse_reply(read_all(fd, limit));
  ::close(fd);
  return r;
}

inline std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) + "\r\n";
}

inline std::string post(std::string_view target, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Type: audio/wav\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// A client that sends a request head one byte at a time, `every` apart,
// from a thread of its own until it is destroyed or the head is out.
class Trickler {
 public:
  explicit Trickler(uint16_t port, std::chrono::milliseconds every = 200ms)
      : fd_(connect_local(port)), thread_([this, every] {
          const std::string head = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a') + "\r\n\r\n";
          for (char c : head) {
            if (stop_.load() || !send_all(fd_, std::string_view(&c, 1))) return;
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;
  bool connected() const { return fd_ >= 0; }
  // What the server sends until it closes the connection (or `limit` passes).
  std::string reply(std::chrono::milliseconds limit) { return read_all(fd_, limit); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A 16-bit PCM mono WAV with the 44-byte header.
inline std::string wav_bytes(std::span<const float> samples, uint32_t rate = 16000) {
  std::string out;
  auto u16 = [&out](uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto data = static_cast<uint32_t>(samples.size() * 2);
  out += "RIFF";
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  for (float x : samples) {
    float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    u16(static_cast<uint16_t>(static_cast<int16_t>(c * 32767.0f)));
  }
  return out;
}

}  // namespace dorv::test
