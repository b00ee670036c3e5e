// test-labels: browser
// The recording page in a real headless Chromium (no display needed) whose
// microphone plays a fixture WAV: it is served by the core, records, posts
// the WAV it makes and shows what the generated SenseVoice model heard. The
// browser is driven by lan_browser.py over the DevTools protocol.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dorv.h"
#include "testing/core_rig.h"
#include "testing/http_client.h"

extern char** environ;

namespace {

using namespace dorv_test;

// The first executable called `name` on PATH.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// Runs argv[0] with the arguments; its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {-1, ""};
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(LanBrowser, RecordsPostsAndShowsTheText) {
  // scripts/setup installs it; a machine without it skips this test only.
  std::string chromium = on_path("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not on PATH (scripts/setup installs it)";
  uint16_t port = dorv::test::free_port();
  std::string silero = std::getenv("DORV_TEST_SILERO");
  Core c(sense_config() + "vad = \"" + silero +
         "\"\n[lan]\nenabled = true\ntoken = \"Sesam\"\nport = " + std::to_string(port) + "\n");
  ASSERT_NE(c.h, nullptr);
  for (auto t0 = std::chrono::steady_clock::now();
       dorv::test::round_trip(port, dorv::test::get("/health")).status != 403;) {
    ASSERT_LT(std::chrono::steady_clock::now() - t0, kWait);
    std::this_thread::sleep_for(20ms);
  }

  TempDir profile;  // a fresh browser profile
  fs::path script = fs::path(std::getenv("DORV_TEST_SRC")) / "core" / "tests" / "lan_browser.py";
  auto [code, out] =
      run({"/usr/bin/python3", script.string(), chromium, "http://127.0.0.1:" + std::to_string(port) + "/",
           wav("two_phrases.wav").string(), profile.path.string(), "record:2", "token:Sesam", "record:3",
           "file:" + wav("rate_44k.wav").string(), "file:" + wav("silence.wav").string()});
  ASSERT_EQ(code, 0) << out;

  std::vector<std::string> shown;
  for (size_t at = 0; at < out.size();) {
    size_t lf = out.find('\n', at);
    std::string line = out.substr(at, lf - at);
    if (line.starts_with("TEXT ") || line.starts_with("STORED ")) shown.push_back(line);
    at = lf == std::string::npos ? out.size() : lf + 1;
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "TEXT 失败：token 不对：请在请求头加 x-dorv-token",  // no token typed yet
                       "STORED Sesam",
                       "TEXT 你好世界",  // the fake microphone, recorded at the browser's rate
                       "TEXT 你好世界",  // a 44.1 kHz file, resampled by the page
                       "TEXT （这段没听出内容）",
                   }))
      << out;

  // What reached the service: the page, then the four uploads (besides
  // the test's own health checks, the browser's icon request and the
  // connections it opens ahead and closes unused).
  json log = json::parse(*take(dorv_lan_log(c.h)));
  std::vector<std::string> seen;
  for (const json& e : log)
    if (e["path"] == "/" || e["path"] == "/transcribe")
      seen.push_back(e["path"].get<std::string>() + " " + std::to_string(e["code"].get<int>()));
  EXPECT_EQ(seen, (std::vector<std::string>{"/ 200", "/transcribe 403", "/transcribe 200", "/transcribe 200",
                                            "/transcribe 200"}));
}

}  // namespace
