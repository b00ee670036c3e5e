// test-labels: threaded
// The local-network service on 127.0.0.1 with fake engines, driven over real
// sockets: bodies and escaping, routing and tokens, uploads, limits, slow
// and concurrent clients, the busy reply, restarts, shutdown, and a corpus
// of malformed requests. Waits are on conditions with generous bounds.
#include "lan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan_http.h"
#include "testing/files.h"
#include "testing/http_client.h"
#include "util.h"

namespace dorv::lan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::get;
using test::post;
using test::round_trip;
using test::wav_bytes;

constexpr auto kBound = 60s;  // a loaded CI machine

// Waits until `cond` holds, at most kBound.
template <class F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// "" for (near) silence, else its text; the failing one fails every call.
class TextEngine final : public asr::AsrEngine {
 public:
  explicit TextEngine(std::string text, bool fails = false) : text_(std::move(text)), fails_(fails) {}
  std::string_view name() const override { return "text-engine"; }
  Result<std::string> transcribe(std::span<const float> samples, int32_t rate) const override {
    if (rate != 16000) return err("rate");
    if (fails_) return err("engine says no");
    for (float x : samples)
      if (std::fabs(x) > 0.001f) return text_;
    return std::string();
  }

 private:
  std::string text_;
  bool fails_;
};

// Holds every recognition until opened.
class GateEngine final : public asr::AsrEngine {
 public:
  std::string_view name() const override { return "gate"; }
  Result<std::string> transcribe(std::span<const float>, int32_t) const override {
    std::unique_lock<std::mutex> l(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    return std::string("好");
  }
  int entered() const {
    std::lock_guard<std::mutex> l(m_);
    return entered_;
  }
  void open() {
    {
      std::lock_guard<std::mutex> l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable int entered_ = 0;
  bool open_ = false;
};

struct Server {
  std::shared_ptr<EngineSlot> slot;
  std::unique_ptr<Service> svc;
  uint16_t port = 0;

  explicit Server(std::unique_ptr<asr::AsrEngine> engine, std::string token = "", Timeouts t = {},
                  fs::path vad = "/nonexistent/silero_vad.onnx") {
    slot = std::make_shared<EngineSlot>(std::move(engine));
    svc = std::make_unique<Service>(slot, t);
    auto p = svc->spawn(vad, std::move(token), 0, false);
    EXPECT_TRUE(p) << p.error();
    if (p) port = *p;
  }
  ~Server() {
    svc->shutdown();
    // Every request thread was joined: nothing stays counted.
    EXPECT_EQ(in_flight(), 0u);
  }
};

std::vector<float> tone(size_t n, float amp = 0.3f) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = amp * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

std::string head_for(int status, std::string_view reason_text, size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_text) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n";
}

LogEntry newest() {
  auto log = recent();
  return log.empty() ? LogEntry{} : log.back();
}

// --- bodies ---------------------------------------------------------------------------

TEST(LanBodies, EscapingErrorBodiesReasonsAndFixedBodies) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain 中文 é", "plain 中文 é"},  {"a\"b\\c", "a\\\"b\\\\c"},
      {"\t\n\r", "\\t\\n\\r"},           {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
      {std::string("\0", 1), "\\u0000"}, {"\b\f", "\\u0008\\u000c"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;

  EXPECT_EQ(error_body("not_found", "只支持 \"x\""), R"({"ok":false,"code":"not_found","message":"只支持 \"x\""})");
  EXPECT_EQ(kBusyBody.size(), 89u);
  EXPECT_EQ(kEmptyBody, R"({"ok":true,"text":"","ms":0,"empty":true})");

  const std::pair<uint16_t, const char*> reasons[] = {{200, "OK"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {408, "Request Timeout"},
                                                      {413, "Payload Too Large"},
                                                      {500, "Internal Server Error"},
                                                      {503, "Internal Server Error"},
                                                      {201, "Internal Server Error"}};
  for (auto [status, text] : reasons) EXPECT_EQ(reason(status), text) << status;
}

TEST(LanBodies, PageIsSelfContained) {
  std::string_view html = page();
  EXPECT_TRUE(util::valid_utf8(html));
  for (const char* part : {"<html lang=\"zh-CN\">", "<title>Dorv 听写</title>", "<h1>Dorv 听写</h1>", "color-scheme",
                           "prefers-color-scheme:dark", "正在录…点一下停止", "太短了，再录长一点", "（这段没听出内容）",
                           "失败：", "'HTTP '", "dorv_token", "x-dorv-token", "type=\"password\"",
                           "echoCancellation: true", "noiseSuppression: true", "channelCount: 1", "'/transcribe'"})
    EXPECT_NE(html.find(part), std::string_view::npos) << part;
  // Nothing is fetched from elsewhere, and the query token is never used.
  for (const char* absent : {"src=\"http", "href=\"http", "<link", "token="})
    EXPECT_EQ(html.find(absent), std::string_view::npos) << absent;
}

// --- request heads ----------------------------------------------------------------------

// A head reads the same whether its bytes come one at a time or at once.
TEST(LanHead, ByteByByteReadsLikeAllAtOnce) {
  using S = HeadReader::State;
  auto read = [](std::string_view bytes, size_t piece) {
    HeadReader r;
    for (size_t at = 0; at < bytes.size() && r.state() == S::More; at += piece) r.feed(bytes.substr(at, piece));
    if (r.state() == S::More) r.finish();
    return r;
  };
  struct Case {
    std::string bytes;
    S state;
  };
  const Case cases[] = {
      {post("/transcribe?a=1&token=t", "RIFFbody", "X-Dorv-Token:  k \r\n"), S::Done},
      {"GET /health\n\n", S::Done},
      {"GET /health HTTP/1.1\r\nHost: x", S::Done},  // ended by the end of input
      {"GET /health HTTP/1.1\r\nX: \xff\r\n\r\n", S::Broken},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderLine, 'v') + "\r\n\r\n", S::Bad},
      {"GET /" + std::string(kMaxRequestLine, 'a') + "\r\n\r\n", S::Bad},
      {"GET\r\n\r\n", S::Bad},
      {"", S::Bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    HeadReader whole = read(c.bytes, c.bytes.size() + 1), bytewise = read(c.bytes, 1);
    EXPECT_EQ(whole.state(), c.state);
    EXPECT_EQ(bytewise.state(), c.state);
    EXPECT_EQ(bytewise.bad_message(), whole.bad_message());
    EXPECT_EQ(bytewise.head().method, whole.head().method);
    EXPECT_EQ(bytewise.head().path, whole.head().path);
    EXPECT_EQ(bytewise.head().length, whole.head().length);
  }
  HeadReader r = read(cases[0].bytes, 7);
  ASSERT_EQ(r.state(), S::Done);
  EXPECT_EQ(r.head().method, "POST");
  EXPECT_EQ(r.head().path, "/transcribe");
  EXPECT_EQ(r.head().query_token, "t");
  EXPECT_EQ(r.head().header_token, "k");
  EXPECT_EQ(r.head().length, 8u);
  EXPECT_TRUE(std::string_view("RIFFbody").starts_with(r.rest())) << r.rest();  // what came with the last piece
  EXPECT_EQ(read(cases[0].bytes, cases[0].bytes.size()).rest(), "RIFFbody");
  EXPECT_EQ(r.log_path(), "/transcribe");
}

// --- routing and tokens -------------------------------------------------------------------

TEST(LanService, RoutesWithoutToken) {
  Server s(std::make_unique<asr::StubEngine>());
  auto page_reply = round_trip(s.port, get("/"));
  ASSERT_EQ(page_reply.status, 200);
  EXPECT_EQ(page_reply.head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(page().size()) +
                                 "\r\nCache-Control: no-store\r\nConnection: close\r\n");
  EXPECT_EQ(page_reply.body, page());
  EXPECT_EQ(newest().bytes, page().size());
  EXPECT_EQ(round_trip(s.port, get("/index.html")).body, page());

  auto health = round_trip(s.port, get("/health?x=1"));
  const std::string body = R"({"ok":true,"engine":"stub","vad_ready":false,"protocol":1})";
  EXPECT_EQ(health.head, head_for(200, "OK", body.size()));
  EXPECT_EQ(health.body, body);
  LogEntry e = newest();
  EXPECT_EQ(e.path, "/health");
  EXPECT_EQ(e.src, "127.0.0.1");
  EXPECT_EQ(e.code, 200);
  EXPECT_EQ(e.bytes, body.size());

  const std::string not_found = error_body("not_found", "只支持 GET /health 和 POST /transcribe");
  const std::string bad = error_body("bad_request", "请求行看不懂");
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST /health HTTP/1.1\r\n\r\n", 404, not_found},
      {get("/transcribe"), 404, not_found},
      {get("/index.htm"), 404, not_found},
      {"get /health HTTP/1.1\r\n\r\n", 404, not_found},
      {"GET  /health HTTP/1.1\r\n\r\n", 404, not_found},  // the empty second field is the target
      {"GET /health\r\n\r\n", 200, body},                 // no version needed
      {"GET /health HTTP/1.1 extra\n\n", 200, body},      // LF-only lines, extra fields ignored
      {"GET\r\n\r\n", 400, bad},
      {"\r\n", 400, bad},
      {"", 400, bad},
  };
  for (const Case& c : cases) {
    auto r = round_trip(s.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
  auto r = round_trip(s.port, "PUT / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.head, head_for(404, "Not Found", not_found.size()));
}

TEST(LanService, TokenFromHeaderOrQuery) {
  Server s(std::make_unique<asr::StubEngine>(), "Sesam-42");
  const std::string forbidden = error_body("forbidden", "token 不对：请在请求头加 x-dorv-token");
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {get("/"), 200},  // the page needs no token
      {get("/index.html?token=wrong"), 200},
      {get("/health"), 403},
      {get("/health", "x-dorv-token: Sesam-42\r\n"), 200},
      {get("/health", "X-Dorv-Token:   Sesam-42  \r\n"), 200},  // name case-insensitive, value trimmed
      {get("/health", "x-dorv-token: sesam-42\r\n"), 403},      // value case kept
      {get("/health?token=Sesam-42"), 200},
      {get("/health?a=1&token=Sesam-42&b=2"), 200},
      {get("/health?token=Sesam-42?more"), 200},
      {get("/health?token=Sesam-4"), 403},
      {get("/health?token=Sesam-421"), 403},
      {get("/health?xtoken=Sesam-42"), 403},
      {get("/health?token=Sesam-42", "x-dorv-token: \r\n"), 200},      // an empty header falls back
      {get("/health?token=Sesam-42", "x-dorv-token: nope\r\n"), 403},  // a header token wins
      {get("/health?token=nope", "x-dorv-token: Sesam-42\r\n"), 200},
      {get("/health", "x-dorv-token: nope\r\nx-dorv-token: Sesam-42\r\n"), 200},  // the last one counts
      {get("/nowhere", "x-dorv-token: Sesam-42\r\n"), 404},
      {get("/nowhere"), 403},  // the token is checked before routing
      {post("/transcribe", "xx"), 403},
  };
  for (const Case& c : cases) {
    auto r = round_trip(s.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    if (c.status == 403) {
      EXPECT_EQ(r.body, forbidden);
    }
  }
}

// --- uploads ------------------------------------------------------------------------------

TEST(LanService, UploadChecksAndAnswers) {
  Server s(std::make_unique<TextEngine>("你好 \"世界\"\n"));
  auto bad_wav = [](const std::string& m) { return error_body("bad_wav", m); };
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  std::string rate_8k = wav_bytes(tone(8000), 8000);
  std::string riff_junk = "RIFF" + std::string(60, 'x');
  std::string wav4000 = wav_bytes(tone(4000));
  const Case cases[] = {
      {"no length", "POST /transcribe HTTP/1.1\r\n\r\n", 400,
       error_body("empty_body", "请求体是空的：请把 WAV 文件内容放在 body 里")},
      {"unparsable length", "POST /transcribe HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400,
       error_body("empty_body", "请求体是空的：请把 WAV 文件内容放在 body 里")},
      {"too large", "POST /transcribe HTTP/1.1\r\ncontent-length: +26214401\r\n\r\n", 413,
       error_body("too_large", "太长了（26214401 字节）：上限 25MB（约 13 分钟 16k 音频）")},
      {"not riff", post("/transcribe", std::string(100, 'a')), 400, bad_wav("不是 WAV 文件（要从 RIFF 开头）")},
      {"43 bytes", post("/transcribe", "RIFF" + std::string(39, '\0')), 400,
       bad_wav("不是 WAV 文件（要从 RIFF 开头）")},
      {"riff junk", post("/transcribe", riff_junk), 400, bad_wav("读取 WAV 失败：请求体")},
      {"8 kHz", post("/transcribe", rate_8k), 400, bad_wav("暂存音频采样率 8000 不是 16000")},
      {"3999 samples", post("/transcribe", wav_bytes(tone(3999))), 400,
       error_body("too_short", "音频太短了：至少 0.25 秒")},
      {"silence", post("/transcribe", wav_bytes(std::vector<float>(16000, 0.0f))), 200, std::string(kEmptyBody)},
  };
  for (const Case& c : cases) {
    auto r = round_trip(s.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.name;
  }
  EXPECT_EQ(newest().path, "/transcribe");
  EXPECT_EQ(newest().bytes, kEmptyBody.size());

  // 4000 samples are enough; the text is trimmed, escaped and counted.
  auto r = round_trip(s.port, post("/transcribe", wav4000));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body.starts_with(R"({"ok":true,"text":"你好 \"世界\"","ms":)")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"segments":1,"chars":7})")) << r.body;

  // A body cut short by the end of input is what arrived.
  std::string cut =
      "POST /transcribe HTTP/1.1\r\nContent-Length: " + std::to_string(wav4000.size() + 500) + "\r\n\r\n" + wav4000;
  EXPECT_EQ(round_trip(s.port, cut).status, 200);
}

TEST(LanService, EngineFailuresAndAPoisonedSlot) {
  Server failing(std::make_unique<TextEngine>("x", true));
  // A failed segment only leaves its text out.
  EXPECT_EQ(round_trip(failing.port, post("/transcribe", wav_bytes(tone(8000)))).body, kEmptyBody);

  Server s(std::make_unique<asr::StubEngine>());
  try {
    auto l = s.slot->lock();
    throw Fault("a holder fails");
  } catch (const Fault&) {
  }
  auto r = round_trip(s.port, post("/transcribe", wav_bytes(tone(8000))));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("decode_failed", "引擎忙（上一个请求还没做完），稍后重试"));
  EXPECT_EQ(round_trip(s.port, get("/health")).body, R"({"ok":true,"engine":"","vad_ready":false,"protocol":1})");
}

TEST(LanService, VadReadyFollowsTheModelFile) {
  test::TempDir d;
  fs::path vad = d.path / "silero_vad.onnx";
  Server s(std::make_unique<asr::StubEngine>(), "", {}, vad);
  EXPECT_NE(round_trip(s.port, get("/health")).body.find("\"vad_ready\":false"), std::string::npos);
  test::spit(vad, "model");
  EXPECT_NE(round_trip(s.port, get("/health")).body.find("\"vad_ready\":true"), std::string::npos);
}

TEST(LanService, HeaderLimits) {
  Server s(std::make_unique<asr::StubEngine>());
  const std::string line_error = error_body("bad_request", "请求行看不懂");
  const std::string head_error = error_body("bad_request", "请求头太大了");
  auto headers = [](size_t n, size_t len) {
    std::string h;
    for (size_t i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": " + std::string(len, 'v') + "\r\n";
    return h;
  };
  std::string long_target = "/" + std::string(kMaxRequestLine, 'a');
  struct Case {
    std::string name, request, body;
  };
  const Case cases[] = {
      {"request line", "GET " + long_target + " HTTP/1.1\r\n\r\n", line_error},
      {"header line", get("/health", "X-Big: " + std::string(kMaxHeaderLine, 'v') + "\r\n"), head_error},
      {"header count", get("/health", headers(kMaxHeaders, 1)), head_error},  // plus Host
      {"header block", get("/health", headers(80, 900)), head_error},
  };
  for (const Case& c : cases) {
    auto r = round_trip(s.port, c.request);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Right below the limits all is well.
  EXPECT_EQ(round_trip(s.port, get("/health", headers(kMaxHeaders - 1, 1))).status, 200);
  EXPECT_EQ(round_trip(s.port, get("/health", headers(60, 900))).status, 200);
  // A request line that is not UTF-8 ends without a response, logged with 0.
  auto r = round_trip(s.port, "GET /\xff HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.raw, "");
  EXPECT_EQ(newest().code, 0);
  EXPECT_EQ(newest().path, "/\xEF\xBF\xBD");
}

// --- slow and concurrent clients ------------------------------------------------------------

// A client that has sent part of its head holds no request slot: two
// uploads are both in flight meanwhile.
TEST(LanService, ASilentClientHoldsNoSlot) {
  auto gate_owner = std::make_unique<GateEngine>();
  GateEngine* gate = gate_owner.get();
  Server s(std::move(gate_owner));
  int silent = test::connect_local(s.port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(test::send_all(silent, "POST /transcribe HTTP/1.1\r\n"));
  std::string wav = wav_bytes(tone(8000));
  test::HttpReply first, second;
  std::thread a([&] { first = round_trip(s.port, post("/transcribe", wav)); });
  std::thread b([&] { second = round_trip(s.port, post("/transcribe", wav)); });
  bool both = eventually([&] { return gate->entered() == 1 && in_flight() == 2; });
  gate->open();
  a.join();
  b.join();
  EXPECT_TRUE(both);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  // It is still being waited for.
  pollfd p{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(silent);
}

TEST(LanService, SlowClients) {
  Server s(std::make_unique<asr::StubEngine>(), "", Timeouts{.read = 1s, .body = 2500ms, .discard = 300ms});

  // Silent past the read time-out: dropped without a reply, logged with 0.
  int silent = test::connect_local(s.port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(test::send_all(silent, "POST /transcribe HTTP/1.1\r\n"));
  EXPECT_EQ(test::read_all(silent), "");
  ::close(silent);
  ASSERT_TRUE(eventually([] { return in_flight() == 0; }));
  LogEntry e = newest();
  EXPECT_EQ(e.path, "/transcribe");
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.bytes, 0u);

  // A slow upload within the limits is recognised.
  std::string wav = wav_bytes(tone(8000));
  int slow = test::connect_local(s.port);
  ASSERT_TRUE(
      test::send_all(slow, "POST /transcribe HTTP/1.1\r\nContent-Length: " + std::to_string(wav.size()) + "\r\n\r\n"));
  for (size_t at = 0; at < wav.size(); at += 4000) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(test::send_all(slow, std::string_view(wav).substr(at, 4000)));
  }
  auto ok = test::parse_reply(test::read_all(slow));
  ::close(slow);
  EXPECT_EQ(ok.status, 200) << ok.raw;

  // A body that keeps trickling past the body limit gets 408.
  int trickle = test::connect_local(s.port);
  ASSERT_TRUE(test::send_all(trickle, "POST /transcribe HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"));
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done.load() && test::send_all(trickle, std::string(50, 'x'))) std::this_thread::sleep_for(100ms);
  });
  auto slow_reply = test::parse_reply(test::read_all(trickle));
  done = true;
  feeder.join();
  ::close(trickle);
  EXPECT_EQ(slow_reply.status, 408);
  EXPECT_EQ(slow_reply.body, error_body("timeout", "收数据太慢了，已断开"));
}

// A client without the token that sends its head a byte at a time and
// connects again the moment it is cut, from a thread of its own.
class ReconnectingTrickler {
 public:
  ReconnectingTrickler(uint16_t port, std::chrono::milliseconds every)
      : thread_([this, port, every] {
          const std::string head = get("/health", "X-Pad: " + std::string(4096, 'a') + "\r\n");
          while (!stop_.load()) {
            int fd = test::connect_local(port);
            if (fd < 0) return;
            ++connections_;
            for (char c : head) {
              pollfd p{fd, POLLIN, 0};
              if (stop_.load() || ::poll(&p, 1, 0) != 0 || !test::send_all(fd, std::string_view(&c, 1))) break;
              std::this_thread::sleep_for(every);
            }
            ::close(fd);
          }
        }) {}
  ~ReconnectingTrickler() {
    stop_ = true;
    thread_.join();
  }
  ReconnectingTrickler(const ReconnectingTrickler&) = delete;
  ReconnectingTrickler& operator=(const ReconnectingTrickler&) = delete;
  int connections() const { return connections_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Two strangers that trickle their heads and reconnect at once when they
// are cut never keep a client with the token waiting: heads are read
// outside the request slots.
TEST(LanService, ReconnectingTricklersNeverKeepAnAuthorisedClientOut) {
  Server s(std::make_unique<asr::StubEngine>(), "Sesam-42", Timeouts{.head = 600ms});
  ReconnectingTrickler a(s.port, 50ms), b(s.port, 50ms);
  ASSERT_TRUE(eventually([&] { return a.connections() >= 1 && b.connections() >= 1; }));
  const std::string request = get("/health", "x-dorv-token: Sesam-42\r\n");
  for (int i = 0; i < 12; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = round_trip(s.port, request);
    EXPECT_EQ(r.status, 200) << "try " << i << ": " << r.raw;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "try " << i;  // generous: a loaded machine
    std::this_thread::sleep_for(150ms);
  }
  // They were cut at the head deadline and came back.
  EXPECT_GE(a.connections() + b.connections(), 3);
}

// One address keeps at most eight heads open: more slow connections from it
// push out its oldest ones (answered busy), and a client that sends its head
// at once is served.
TEST(LanService, SlowHeadsFromOneAddressAreCapped) {
  Server s(std::make_unique<asr::StubEngine>());
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    int fd = test::connect_local(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::send_all(fd, "GET /hea"));
    slow.push_back(fd);
  }
  EXPECT_EQ(round_trip(s.port, get("/health")).status, 200);
  size_t pushed_out = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) continue;
    ++pushed_out;
    auto r = test::parse_reply(test::read_all(fd, 10s));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kBusyBody);
  }
  EXPECT_GE(pushed_out, 12u);
  EXPECT_LE(pushed_out, 13u);  // the health check's own head may have waited there too
  for (int fd : slow) ::close(fd);
}

// Strangers beyond the two slots that say nothing are answered by the
// accept loop without waiting on them: new connections and a stop (a
// settings change) go on at once. Default time-outs.
TEST(LanService, SilentStrangersStallNeitherNewConnectionsNorAStop) {
  auto gate_owner = std::make_unique<GateEngine>();
  GateEngine* gate = gate_owner.get();
  Server s(std::move(gate_owner));
  std::string wav = wav_bytes(tone(8000));
  std::thread a([&] { round_trip(s.port, post("/transcribe", wav)); });
  std::thread b([&] { round_trip(s.port, post("/transcribe", wav)); });
  ASSERT_TRUE(eventually([&] { return gate->entered() == 1 && in_flight() == 2; }));
  std::vector<int> strangers;
  for (int i = 0; i < 3; ++i) strangers.push_back(test::connect_local(s.port));

  auto t0 = std::chrono::steady_clock::now();
  auto busy = round_trip(s.port, get("/health"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, kBusyBody);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  for (int fd : strangers) ::close(fd);

  int late = test::connect_local(s.port);
  std::this_thread::sleep_for(100ms);  // accepted, its head awaited
  t0 = std::chrono::steady_clock::now();
  s.svc->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(test::can_connect(s.port));
  EXPECT_EQ(test::read_all(late, 5s), "");  // dropped unanswered
  ::close(late);
  gate->open();
  a.join();
  b.join();
}

TEST(LanService, ThirdConnectionGetsTheBusyReply) {
  auto gate_owner = std::make_unique<GateEngine>();
  GateEngine* gate = gate_owner.get();
  Server s(std::move(gate_owner));
  std::string wav = wav_bytes(tone(8000));
  test::HttpReply first, second;
  std::thread a([&] { first = round_trip(s.port, post("/transcribe", wav)); });
  std::thread b([&] { second = round_trip(s.port, post("/transcribe", wav)); });
  // One recognises, the other waits for the engine: both are in flight.
  ASSERT_TRUE(eventually([&] { return gate->entered() == 1 && in_flight() == 2; }));

  auto busy = round_trip(s.port, post("/transcribe", wav));
  EXPECT_EQ(busy.head, head_for(503, "Internal Server Error", 89));
  EXPECT_EQ(busy.body, kBusyBody);
  // Logged once the turned-away client has been read to its end.
  ASSERT_TRUE(eventually([] { return newest().code == 503; }));
  LogEntry e = newest();
  EXPECT_EQ(e.code, 503);
  EXPECT_EQ(e.bytes, 89u);
  EXPECT_EQ(e.path, "/transcribe");

  gate->open();
  a.join();
  b.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(first.body.find("\"text\":\"好\""), std::string::npos);
  EXPECT_EQ(gate->entered(), 2);  // recognised one after the other
}

// --- listener lifecycle ------------------------------------------------------------------------

TEST(LanService, StopRestartAndBindFailure) {
  auto slot = std::make_shared<EngineSlot>(std::make_unique<asr::StubEngine>());
  Service svc(slot);
  auto p1 = svc.spawn("", "", 0, false);
  ASSERT_TRUE(p1) << p1.error();
  EXPECT_EQ(round_trip(*p1, get("/health")).status, 200);
  svc.stop();
  EXPECT_FALSE(test::can_connect(*p1));  // closed before stop returned

  // The same port again at once, then another one: the first closes.
  auto again = svc.spawn("", "", *p1, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *p1);
  auto p2 = svc.spawn("", "", 0, true);  // all addresses
  ASSERT_TRUE(p2) << p2.error();
  EXPECT_FALSE(test::can_connect(*p1));
  EXPECT_EQ(round_trip(*p2, get("/health")).status, 200);

  // A port someone else holds.
  Service other(slot);
  auto taken = other.spawn("", "", *p2, false);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "监听 127.0.0.1:" + std::to_string(*p2) + " 失败：Address already in use (os error 98)");
  svc.shutdown();
  EXPECT_FALSE(test::can_connect(*p2));
}

TEST(LanService, ShutdownEndsWaitingRequestsWithoutAReply) {
  // Default time-outs: the shutdown must not wait 30 s for the client.
  auto slot = std::make_shared<EngineSlot>(std::make_unique<asr::StubEngine>());
  auto svc = std::make_unique<Service>(slot);
  auto port = svc->spawn("", "", 0, false);
  ASSERT_TRUE(port);
  std::string wav = wav_bytes(tone(8000));
  int fd = test::connect_local(*port);
  ASSERT_TRUE(test::send_all(fd, "POST /transcribe HTTP/1.1\r\nContent-Length: " + std::to_string(wav.size()) +
                                     "\r\n\r\n" + wav.substr(0, 1000)));
  ASSERT_TRUE(eventually([] { return in_flight() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  svc->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(in_flight(), 0u);
  // The rest of the upload is never taken in.
  test::send_all(fd, wav.substr(1000));
  EXPECT_EQ(test::read_all(fd), "");
  ::close(fd);
  EXPECT_FALSE(test::can_connect(*port));
  EXPECT_FALSE(svc->spawn("", "", 0, false));
}

// --- log ----------------------------------------------------------------------------------------

TEST(LanLog, JsonShapeAndEscaping) {
  log_request("10.0.0.7", "/a\"b", 404, 3, 77);
  std::string json = recent_json();
  std::string want = ",\"src\":\"10.0.0.7\",\"path\":\"/a\\\"b\",\"code\":404,\"ms\":3,\"bytes\":77}]";
  EXPECT_TRUE(json.ends_with(want)) << json;
  uint64_t now = util::unix_secs();
  LogEntry e = newest();
  EXPECT_LE(now - e.at, 5u);
  for (int i = 0; i < 45; ++i) log_request("", "/p" + std::to_string(i), 200, 0, 0);
  auto log = recent();
  ASSERT_EQ(log.size(), kLogSize);
  EXPECT_EQ(log.front().path, "/p5");
  EXPECT_EQ(log.back().path, "/p44");
}

// --- malformed requests ----------------------------------------------------------------------------

// Each corpus file is sent as is; its name says the expected status
// ("none": no reply at all, "any": any well-formed outcome).
TEST(LanCorpus, MalformedRequestsNeverBreakTheService) {
  Server s(std::make_unique<asr::StubEngine>(), "", Timeouts{.read = 3s, .body = 10s, .discard = 300ms});
  auto files = test::files_in(test::testdata("lan") / "corpus");
  ASSERT_GE(files.size(), 30u);
  for (const fs::path& f : files) {
    std::string name = f.filename().string();
    SCOPED_TRACE(name);
    auto r = round_trip(s.port, test::slurp(f));
    std::string expect = name.substr(0, name.find('-'));
    if (expect == "none") {
      EXPECT_EQ(r.raw, "");
    } else if (expect != "any") {
      EXPECT_EQ(std::to_string(r.status), expect) << r.raw.substr(0, 300);
    }
    if (!r.raw.empty()) {
      ASSERT_NE(r.status, 0) << r.raw.substr(0, 300);
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.header("Connection"), "close");
    }
  }
  EXPECT_EQ(round_trip(s.port, get("/health")).status, 200);
}

// A request cut anywhere in its head and then ended still gets a well-formed
// 400 or 404 (never silence, never a hang); cut in its body, a 400.
TEST(LanCorpus, EveryCutOfAnUploadIsAnswered) {
  Server s(std::make_unique<asr::StubEngine>(), "", Timeouts{.read = 3s, .body = 10s, .discard = 300ms});
  const std::string upload = post("/transcribe", wav_bytes(tone(8000)));
  const size_t head = upload.find("\r\n\r\n") + 4;
  std::vector<size_t> cuts;
  for (size_t at = 0; at < head; ++at) cuts.push_back(at);
  for (size_t at : {head + 1, head + 43, head + 44, head + 45, head + 44 + 2 * 3999, upload.size() - 1})
    cuts.push_back(at);
  for (size_t at : cuts) {
    auto r = round_trip(s.port, std::string_view(upload).substr(0, at));
    SCOPED_TRACE(at);
    if (at < head) {
      EXPECT_TRUE(r.status == 400 || r.status == 404) << r.raw;
    } else {
      EXPECT_EQ(r.status, 400) << r.raw;
    }
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
  EXPECT_EQ(round_trip(s.port, upload).status, 200);
}

// Clients that send a corpus request and reset the connection at once,
// many at a time: the service stays up and counts nothing for good.
TEST(LanCorpus, AbandonedConnections) {
  Server s(std::make_unique<asr::StubEngine>(), "", Timeouts{.read = 3s, .body = 10s, .discard = 300ms});
  auto files = test::files_in(test::testdata("lan") / "corpus");
  ASSERT_FALSE(files.empty());
  std::vector<std::thread> clients;
  for (size_t k = 0; k < 4; ++k) {
    clients.emplace_back([&, k] {
      for (size_t i = k; i < files.size(); i += 4) {
        int fd = test::connect_local(s.port);
        if (fd < 0) continue;
        std::string bytes = test::slurp(files[i]);
        test::send_all(fd, std::string_view(bytes).substr(0, bytes.size() / (1 + i % 3)));
        linger hard{1, 0};  // close with a reset, not an orderly end
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  // Some may still wait in the backlog; once they are gone it serves again.
  EXPECT_TRUE(eventually([&] { return round_trip(s.port, get("/health")).status == 200; }));
  EXPECT_TRUE(eventually([] { return in_flight() == 0; }));
}

}  // namespace
}  // namespace dorv::lan
