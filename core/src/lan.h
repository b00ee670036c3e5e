// The local-network transcription service: a small HTTP/1.1 server over
// POSIX sockets that serves the recording page (GET / and /index.html),
// GET /health and POST /transcribe (a 16 kHz WAV body, a JSON answer). The
// text goes back to the caller only: no insertion, no history.
//
// Threads: `dorv-lan` accepts connections and reads every request head
// itself, as its bytes arrive, without blocking on any client. A head that
// is complete and carries the token (when one is set) gets one of two
// request slots: its request runs on its own `dorv-lan-req` thread. Refused
// heads (400, 403) and requests beyond the two slots (503 busy) are answered
// by the accept loop. So clients that trickle their heads or have no token
// hold no slot and keep nobody waiting. The request log and the in-flight
// count are process-wide.
// A Service belongs to one core: only the worker starts, restarts and shuts
// it down, and shutting it down joins every thread it started, so no audio
// is taken in after the core is gone and a new core can bind the port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr.h"
#include "base.h"

namespace dorv::lan {

inline constexpr uint64_t kMaxBody = 26'214'400;  // 25 MiB
inline constexpr size_t kLogSize = 40;
// Limits on what precedes the body; beyond them the reply is 400 bad_request.
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxHeaderLine = 8192;
inline constexpr size_t kMaxHeaders = 100;
inline constexpr size_t kMaxHeaderBlock = 65536;

// The fixed reply to a connection beyond the two in flight (89 bytes).
inline constexpr std::string_view kBusyBody =
    "{\"ok\":false,\"code\":\"busy\",\"message\":\"Dorv 正在处理别的请求，稍等一下再试\"}";
inline constexpr std::string_view kEmptyBody = "{\"ok\":true,\"text\":\"\",\"ms\":0,\"empty\":true}";

// One request of the log, fields in the order of its JSON.
struct LogEntry {
  std::string src;     // peer IP address without port; empty when unreadable
  std::string path;    // request target without its query; empty when unreadable
  uint64_t at = 0;     // Unix seconds when logged
  uint16_t code = 0;   // status sent; 0 when no response was completed
  uint64_t ms = 0;     // handling time
  uint64_t bytes = 0;  // response body length; 0 when none
};

// Appends an entry stamped now, keeping the newest 40.
void log_request(std::string src, std::string path, uint16_t code, uint64_t ms, uint64_t bytes);
// A copy of the log, oldest first (empty when its lock is poisoned).
std::vector<LogEntry> recent();
// [{"at":..,"src":"..","path":"..","code":..,"ms":..,"bytes":..},...], compact.
std::string recent_json();
// Requests holding a request slot (their head read and allowed), in this process.
uint64_t in_flight();

// Escaping for JSON string values: \t \n \r \" \\, other controls as \u00xx,
// everything else (non-ASCII and DEL included) unchanged.
std::string json_escape(std::string_view text);
// {"ok":false,"code":"<code>","message":"<escaped message>"}
std::string error_body(std::string_view code, std::string_view message);
// "OK", "Bad Request", ...; "Internal Server Error" for anything unlisted.
std::string_view reason(uint16_t status);
// The self-contained recording page (UTF-8 HTML, lan_page.html embedded at
// build time).
std::string_view page();

// The engine slot the core's recognitions share.
using EngineSlot = Guarded<std::unique_ptr<asr::AsrEngine>>;

// Waiting limits: every read (30 s), the whole body (180 s), the reads
// that discard what an answered client still sends (1 s each), and the
// whole request head, request line and headers, from the connection on
// (10 s). Tests shorten them.
struct Timeouts {
  std::chrono::milliseconds read{30'000};
  std::chrono::milliseconds body{180'000};
  std::chrono::milliseconds discard{1'000};
  std::chrono::milliseconds head{10'000};
};

class Service {
 public:
  explicit Service(std::shared_ptr<EngineSlot> engine, Timeouts timeouts = {});
  // shutdown()
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops a running listener (see stop), binds 0.0.0.0 (allow_lan) or
  // 127.0.0.1 on `port` (0: any free port) and starts dorv-lan. The port
  // actually bound, or "监听 {}:{} 失败：{}", "取端口失败：{}", "起监听线程失败：{}".
  // The token is kept as given (not trimmed); empty means none.
  Result<uint16_t> spawn(const std::filesystem::path& vad_model, std::string token, uint16_t port, bool allow_lan);
  // Ends the accept loop and closes its socket before returning. Requests
  // being handled finish normally.
  void stop();
  // stop(), then ends the requests still running (their connections are
  // shut and their recognition cancelled) and joins them. Final.
  void shutdown();

  // Defined in lan.cpp only.
  struct State;
  struct Listener;

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace dorv::lan
