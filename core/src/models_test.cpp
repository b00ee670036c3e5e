// test-labels: threaded
#include "models.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_server.h"
#include "testing/files.h"
#include "testing/stderr.h"
#include "util.h"

namespace dorv::models {
namespace {

using dorv::test::capture_stderr;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using dorv_test::FileServer;
using dorv_test::run_tool;

const std::string kSenseDir = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
const std::string kPunctDir = "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8";
const std::string kQwenDir = "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25";
const std::string kCheckFailed = "下载的文件打不开（可能是网络断了或代理坏了），已删除，请重试：";
constexpr auto kBound = 120s;  // generous: a loaded machine under the sanitizers

fs::path fixtures() {
  auto dir = util::env::get("DORV_TEST_FIXTURES");
  if (!dir) throw Fault("DORV_TEST_FIXTURES is not set");
  return *dir;
}

const Model& row(std::string_view id) {
  const Model* m = find(id);
  if (!m) throw Fault("no row " + std::string(id));
  return *m;
}

// Waits for `pred` in 20 ms steps, at most `bound`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Events as the sink received them, from any thread.
class Events {
 public:
  Emit sink() {
    return [this](std::string_view kind, const json& payload) {
      std::lock_guard<std::mutex> l(m_);
      list_.push_back({std::string(kind), payload});
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, json>> all() {
    std::lock_guard<std::mutex> l(m_);
    return list_;
  }
  // The final event (model_done or model_failed).
  std::pair<std::string, json> final_event() {
    std::unique_lock<std::mutex> l(m_);
    auto done = [&] {
      return !list_.empty() && (list_.back().first == "model_done" || list_.back().first == "model_failed");
    };
    if (!cv_.wait_for(l, kBound, done)) throw Fault("no final event");
    return list_.back();
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& [k, p] : all())
      if (k == "model_progress" && p["phase"] == "downloading") out.push_back(p);
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> list_;
};

// A configuration directory, a file server with the fixture archives under
// the catalogue's names, and the official base pointed at it.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      util::env::unset(v);
    cfg_ = config::Config::defaults();
    cfg_.dir = tmp_.path / "cfg";
    cfg_.models.dir = cfg_.dir / "models" / kSenseDir;
    cfg_.models.qwen3 = cfg_.dir / "models" / kQwenDir;
    dir_ = models_dir(cfg_.dir);
    root_ = tmp_.path / "served";
    server_ = std::make_unique<FileServer>(root_, tmp_.path / "requests.log");
    official("ok");
  }
  void TearDown() override { util::env::unset(kOfficialBaseEnv); }

  void official(const std::string& mode) { util::env::set(kOfficialBaseEnv, server_->base(mode)); }

  // Serves <name> built from the fixture model directory or file `src`.
  void serve_archive(const Model& m, const fs::path& src_dir, const std::string& top) {
    ASSERT_EQ(run_tool({"tar", "-cjf", (root_ / m.file).string(), "-C", src_dir.string(), top}), 0);
  }
  void serve_fixture(std::string_view id) {
    const Model& m = row(id);
    if (m.archive) return serve_archive(m, fixtures() / "models", *fs::path(m.marker).begin());
    fs::copy_file(fixtures() / "models" / m.file, root_ / m.file);
  }
  uint64_t served_size(std::string_view id) { return fs::file_size(root_ / row(id).file); }

  // download() on this thread.
  Result<fs::path> fetch(std::string_view id, std::string mirror = "", std::string proxy = "", Tuning tuning = {}) {
    EventContext ctx{std::string(id), events_.sink()};
    return download(dir_, row(id), mirror, proxy, ctx, cancel_, tuning);
  }

  PullHandles handles() { return {slot_, cancel_ptr_, events_.sink()}; }
  bool slot_empty() { return !slot_->lock()->has_value(); }

  test::TempDir tmp_;
  config::Config cfg_;
  fs::path dir_, root_;
  std::unique_ptr<FileServer> server_;
  Events events_;
  std::atomic<bool> cancel_{false};
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::shared_ptr<std::atomic<bool>> cancel_ptr_ = std::make_shared<std::atomic<bool>>(false);
};

TEST(Catalogue, FindRowsAndSourceAddresses) {
  std::vector<std::string> ids;
  for (const auto& m : catalogue()) ids.emplace_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"sense", "qwen3", "speaker", "punct", "gtcrn", "vad"}));
  EXPECT_EQ(find("Sense"), nullptr);
  EXPECT_EQ(find("stub"), nullptr);
  ASSERT_NE(find("vad"), nullptr);
  EXPECT_EQ(find("vad")->marker, "silero_vad.onnx");
  EXPECT_NE(row("speaker").url.find("/speaker-recongition-models/"), std::string_view::npos);
  for (const auto& m : catalogue()) EXPECT_TRUE(m.url.starts_with(kOfficialHost)) << m.id;

  util::env::unset(kOfficialBaseEnv);
  const Model& vad = row("vad");
  struct Case {
    std::string mirror, want;
  } cases[] = {
      {"", std::string(vad.url)},
      {" \u3000\t", std::string(vad.url)},
      {"///", std::string(vad.url)},
      {"https://m.example/models/ ", "https://m.example/models/silero_vad.onnx"},
      {"https://m.example/models/// ", "https://m.example/models/silero_vad.onnx"},
      {"http://m.example", "http://m.example/silero_vad.onnx"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_url(vad, c.mirror), c.want) << "[" << c.mirror << "]";

  util::env::set(kOfficialBaseEnv, "http://127.0.0.1:9/base/");
  EXPECT_EQ(official_url(vad),
            "http://127.0.0.1:9/base/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx");
  EXPECT_EQ(source_url(vad, ""), official_url(vad));
  util::env::unset(kOfficialBaseEnv);
}

TEST(Catalogue, ModelListReportsInstallationSizesAndActiveFlags) {
  test::TempDir tmp;
  auto cfg = config::Config::defaults();
  cfg.dir = tmp.path / "cfg";
  cfg.models.dir = cfg.dir / "models" / kSenseDir;
  cfg.models.qwen3 = cfg.dir / "models" / kQwenDir;

  auto list = json::parse(list_json(cfg));
  ASSERT_EQ(list.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& e : list) {
    ids.push_back(e["id"]);
    EXPECT_EQ(e.size(), 8u);
    EXPECT_EQ(e["installed"], e["id"] == "stub") << e;
    EXPECT_EQ(e["size_bytes"], 0) << e;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"sense", "qwen3", "punct", "gtcrn", "speaker", "stub"}));
  // Compact, keys in byte order, Chinese unescaped.
  EXPECT_TRUE(list_json(cfg).starts_with(
      R"([{"active":true,"approx_mb":233,"engine":true,"id":"sense","installed":false,"name":"SenseVoice Small（默认·快）",)"));

  // SenseVoice outside the models directory; a nested punctuation directory
  // with a link counted by its own length; gtcrn and speaker never sized.
  const fs::path sense = tmp.path / "elsewhere";
  test::spit(sense / "model.int8.onnx", std::string(100, 'm'));
  test::spit(sense / "tokens.txt", std::string(20, 't'));
  cfg.models.dir = sense;
  const fs::path punct = cfg.dir / "models" / kPunctDir;
  test::spit(punct / "model.int8.onnx", std::string(300, 'p'));
  test::spit(punct / "sub" / "extra.txt", std::string(7, 'x'));
  fs::create_symlink("model.int8.onnx", punct / "link");  // 15 bytes of target name
  test::spit(cfg.dir / "models" / "gtcrn_simple.onnx", std::string(50, 'g'));
  cfg.engine.active = "stub";
  cfg.audio.punct = false;
  cfg.audio.denoise = true;
  cfg.audio.voice_lock = true;

  list = json::parse(list_json(cfg));
  auto entry = [&](const std::string& id) {
    for (const auto& e : list)
      if (e["id"] == id) return e;
    throw Fault("no entry " + id);
  };
  EXPECT_EQ(entry("sense")["installed"], true);
  EXPECT_EQ(entry("sense")["size_bytes"], 120);
  EXPECT_EQ(entry("sense")["active"], false);
  EXPECT_EQ(entry("punct")["installed"], true);
  EXPECT_EQ(entry("punct")["size_bytes"], 300 + 7 + 15);
  EXPECT_EQ(entry("punct")["active"], false);
  EXPECT_EQ(entry("gtcrn")["installed"], true);
  EXPECT_EQ(entry("gtcrn")["size_bytes"], 0);
  EXPECT_EQ(entry("gtcrn")["active"], true);
  EXPECT_EQ(entry("speaker")["active"], true);
  EXPECT_EQ(entry("stub")["active"], true);
  // The download service still looks at the models directory only.
  EXPECT_FALSE(installed(models_dir(cfg.dir), row("sense")));
}

TEST(Catalogue, SystemProxyTakesTheFirstNonBlankVariable) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) util::env::unset(n);
  EXPECT_EQ(system_proxy(), std::nullopt);
  util::env::set("all_proxy", "socks5://a:1");
  util::env::set("HTTP_PROXY", "  http://b:2 ");
  util::env::set("HTTPS_PROXY", " \t ");
  util::env::set("https_proxy", "\xFF");  // not text: skipped
  EXPECT_EQ(system_proxy(), "http://b:2");
  util::env::unset("HTTP_PROXY");
  EXPECT_EQ(system_proxy(), "socks5://a:1");
  for (const char* n : names) util::env::unset(n);
}

TEST_F(Downloads, EachKindInstallsAndIsUsable) {
  std::vector<std::string> ids{"sense", "punct", "speaker", "gtcrn"};
  if (fs::exists(fixtures() / "models" / "silero_vad.onnx")) ids.push_back("vad");
  for (const auto& id : ids) serve_fixture(id);

  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    Events events;
    PullHandles h{slot_, cancel_ptr_, events.sink()};
    ASSERT_EQ(pull(id, cfg_, h), 0);
    auto [kind, payload] = events.final_event();
    ASSERT_EQ(kind, "model_done") << payload;
    ASSERT_TRUE(eventually([&] { return slot_empty(); }));

    const fs::path marker = dir_ / row(id).marker;
    EXPECT_EQ(payload, (json{{"id", id}, {"path", marker.string()}}));
    auto all = events.all();
    EXPECT_EQ(all.front().second, (json{{"id", id}, {"phase", "starting"}, {"received", 0}, {"total", 0}}));
    // The last progress event reports the whole file twice.
    const uint64_t size = served_size(id);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 2].second,
              (json{{"id", id}, {"phase", "downloading"}, {"received", size}, {"total", size}}));
    EXPECT_TRUE(installed(dir_, row(id)));
    EXPECT_EQ(pull(id, cfg_, h), -5);
    // Nothing is left behind in the work directory.
    EXPECT_TRUE(test::files_in(dir_ / ".download").empty());
  }

  // The single files arrive byte for byte. (The loading models passed the
  // install check; the C interface tests recognise with the pulled model.
  // No model is loaded here: onnxruntime's thread pool in this process would
  // confuse the thread sanitizer.)
  for (std::string id : {"speaker", "gtcrn"})
    EXPECT_EQ(test::slurp(dir_ / row(id).marker), test::slurp(fixtures() / "models" / row(id).file)) << id;
}

TEST_F(Downloads, PullCodesUnknownInstalledAndBusy) {
  // Unknown ids touch nothing.
  for (std::string id : {"stub", "Sense", ""}) EXPECT_EQ(pull(id, cfg_, handles()), -3) << id;
  EXPECT_FALSE(fs::exists(dir_));

  // A stalled transfer holds the slot: every other pull is refused, except
  // that an installed model still answers -5.
  serve_fixture("gtcrn");
  serve_fixture("speaker");
  test::spit(dir_ / row("speaker").marker, "installed");
  official("stall");
  ASSERT_EQ(pull("gtcrn", cfg_, handles()), 0);
  EXPECT_EQ(*slot_->lock(), "gtcrn");
  EXPECT_EQ(pull("sense", cfg_, handles()), -4);
  EXPECT_EQ(pull("gtcrn", cfg_, handles()), -4);
  EXPECT_EQ(pull("speaker", cfg_, handles()), -5);
  EXPECT_EQ(pull("nope", cfg_, handles()), -3);

  // Shutting down cancels the transfer and frees the slot; the partial file
  // stays for a later resume.
  // (Once curl has opened it for the half it got; curl's buffered bytes die
  // with it, so the length is not checked.)
  const fs::path part = dir_ / ".download" / "gtcrn_simple.onnx.part";
  ASSERT_TRUE(eventually([&] { return server_->logged("GET stall gtcrn_simple.onnx range=- proxy=0"); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(part); }));
  cancel_ptr_->store(true);
  auto [kind, payload] = events_.final_event();
  EXPECT_EQ(kind, "model_failed");
  EXPECT_EQ(payload, (json{{"id", "gtcrn"}, {"message", "已取消"}}));
  ASSERT_TRUE(eventually([&] { return slot_empty(); }));
  EXPECT_TRUE(eventually([&] { return server_->logged("gone stall gtcrn_simple.onnx"); }));
  EXPECT_TRUE(fs::exists(part));
}

TEST_F(Downloads, MirrorFallsBackOnlyOnMissingFiles) {
  serve_fixture("gtcrn");
  Result<fs::path> got = err("");
  std::string log = capture_stderr([&] { got = fetch("gtcrn", server_->base("404") + "/ "); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(server_->log(), (std::vector<std::string>{
                                "HEAD 404 gtcrn_simple.onnx range=- proxy=0",
                                "GET 404 gtcrn_simple.onnx range=- proxy=0",
                                "HEAD ok gtcrn_simple.onnx range=- proxy=0",
                                "GET ok gtcrn_simple.onnx range=- proxy=0",
                            }));
  EXPECT_NE(log.find("[dorv] 镜像没有这个文件，改走官方源：" + server_->base("404") +
                     "/gtcrn_simple.onnx（下载失败（curl exit status: 22）："),
            std::string::npos)
      << log;

  // A mirror that cannot be reached fails at once, with curl's hint.
  fs::remove(dir_ / "gtcrn_simple.onnx");
  got = fetch("gtcrn", "http://127.0.0.1:1/m");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("下载失败（curl exit status: 7）：curl: (7) ")) << got.error();
  EXPECT_TRUE(got.error().ends_with("连不上服务器：防火墙/代理挡了，或镜像地址不可达；没有检测到系统代理"))
      << got.error();
  EXPECT_EQ(server_->log().size(), 4u);

  // Only web addresses become a curl argument.
  for (std::string bad : {"-K/etc/passwd", "file:///etc", "ftp://m.example/x"}) {
    got = fetch("gtcrn", bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "镜像地址只能以 http:// 或 https:// 开头：" + bad);
  }
  EXPECT_EQ(server_->log().size(), 4u);
}

TEST_F(Downloads, InterruptedTransferResumesFromThePartFile) {
  serve_fixture("sense");
  const uint64_t size = served_size("sense");
  const uint64_t half = size / 2;

  // The server closes after half: curl's own message, the hint for code 18.
  official("close");
  auto got = fetch("sense");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("下载失败（curl exit status: 18）：curl: (18) ")) << got.error();
  EXPECT_TRUE(got.error().ends_with("传输中断：网络不稳定或中间设备重置了连接；没有检测到系统代理")) << got.error();
  const fs::path part = dir_ / ".download" / (std::string(row("sense").file) + ".part");
  ASSERT_EQ(fs::file_size(part), half);
  EXPECT_TRUE(fs::exists(dir_ / ".download" / (std::string(row("sense").file) + ".err")));

  // The next pull asks for the rest; progress never reports less than what
  // was already there.
  official("slow");
  ASSERT_EQ(pull("sense", cfg_, handles()), 0);
  auto [kind, payload] = events_.final_event();
  ASSERT_EQ(kind, "model_done") << payload;
  EXPECT_TRUE(server_->logged("GET slow " + std::string(row("sense").file) + " range=bytes=" + std::to_string(half) +
                              "- proxy=0"));
  auto progress = events_.progress();
  ASSERT_GE(progress.size(), 2u) << "the slow server should give intermediate progress";
  for (const auto& p : progress) {
    EXPECT_EQ(p["total"], size) << p;
    EXPECT_GE(p["received"].get<uint64_t>(), half) << p;
  }
  EXPECT_TRUE(installed(dir_, row("sense")));
  EXPECT_FALSE(fs::exists(dir_ / ".download" / (std::string(row("sense").file) + ".err")));
}

TEST_F(Downloads, NoContentLengthReportsTotalZeroUntilTheEnd) {
  serve_fixture("punct");
  official("slow+nolen");
  auto got = fetch("punct");
  ASSERT_TRUE(got) << got.error();
  auto progress = events_.progress();
  ASSERT_GE(progress.size(), 2u);
  for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i]["total"], 0) << progress[i];
  const uint64_t size = served_size("punct");
  EXPECT_EQ(progress.back()["received"], size);
  EXPECT_EQ(progress.back()["total"], size);
}

TEST_F(Downloads, DeadTransferEndsWithTheTimeoutHint) {
  serve_fixture("gtcrn");
  official("stall");
  Tuning quick;
  quick.low_speed_secs = 1;
  auto got = fetch("gtcrn", "", "", quick);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("下载失败（curl exit status: 28）：curl: (28) ")) << got.error();
  EXPECT_TRUE(got.error().ends_with("超时：网速太慢或代理不通；没有检测到系统代理")) << got.error();
}

TEST_F(Downloads, ProxyFromSettingsOrEnvironmentCarriesTheRequests) {
  serve_fixture("gtcrn");
  // The official host does not exist: only the proxy can answer.
  util::env::set(kOfficialBaseEnv, "http://dorv-test.invalid/ok");
  auto got = fetch("gtcrn", "", " " + server_->address() + " ");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(server_->logged("GET ok gtcrn_simple.onnx range=- proxy=1"));

  // From the environment, and named in the failure message.
  fs::remove(dir_ / "gtcrn_simple.onnx");
  util::env::set("http_proxy", server_->address());
  util::env::set(kOfficialBaseEnv, "http://dorv-test.invalid/404");
  got = fetch("gtcrn");
  util::env::unset("http_proxy");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().ends_with("服务器返回错误（404/403）：镜像路径或权限不对；代理 " + server_->address()))
      << got.error();
}

TEST_F(Downloads, CompleteDownloadIsInstalledWithoutTheNetwork) {
  // A complete file and a stale partial one: the partial goes, the complete
  // one is installed, nobody is asked.
  official("404");
  const fs::path work = dir_ / ".download";
  fs::create_directories(work);
  fs::copy_file(fixtures() / "models" / "gtcrn_simple.onnx", work / "gtcrn_simple.onnx");
  test::spit(work / "gtcrn_simple.onnx.part", "stale");
  auto got = fetch("gtcrn");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, dir_ / "gtcrn_simple.onnx");
  EXPECT_TRUE(server_->log().empty());
  EXPECT_TRUE(test::files_in(work).empty());
}

TEST_F(Downloads, BrokenArchivesAndModelsFailWithTheirMessages) {
  const fs::path build = tmp_.path / "build";
  // Bytes that are no archive at all.
  test::spit(root_ / row("punct").file, std::string(3000, 'x'));
  // A SenseVoice model without its metadata: sherpa-onnx exits its process.
  fs::create_directories(build / kSenseDir);
  fs::copy_file(fixtures() / "models" / kSenseDir / "tokens.txt", build / kSenseDir / "tokens.txt");
  ASSERT_EQ(run_tool({"/usr/bin/python3", "-c",
                      "import onnx,sys\nm=onnx.load(sys.argv[1])\ndel m.metadata_props[:]\nonnx.save(m,sys.argv[2])",
                      (fixtures() / "models" / kSenseDir / "model.int8.onnx").string(),
                      (build / kSenseDir / "model.int8.onnx").string()}),
            0);
  serve_archive(row("sense"), build, kSenseDir);
  // Qwen3 files that are not models: the library throws, the loader reports.
  for (const char* f : {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "tokenizer/vocab.json"})
    test::spit(build / kQwenDir / f, "not a model");
  serve_archive(row("qwen3"), build, kQwenDir);

  struct Case {
    std::string id, prefix;
  } cases[] = {
      {"punct", "解包失败（exit status: 2）：bzip2: "},
      // (Any way out: under a leak checker the exit may turn into an abort.)
      {"sense", kCheckFailed + "加载模型的进程意外退出（"},
      {"qwen3", kCheckFailed + "Qwen3 recognizer 创建失败（模型损坏或内存不足）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Events events;
    ASSERT_EQ(pull(c.id, cfg_, {slot_, cancel_ptr_, events.sink()}), 0);
    auto [kind, payload] = events.final_event();
    EXPECT_EQ(kind, "model_failed");
    EXPECT_TRUE(payload["message"].get<std::string>().starts_with(c.prefix)) << payload;
    ASSERT_TRUE(eventually([&] { return slot_empty(); }));
    // A failed check leaves nothing installed.
    EXPECT_FALSE(fs::exists(dir_ / *fs::path(row(c.id).marker).begin()));
  }
  // The archive that did not unpack is kept once: the next pull unpacks it
  // again without asking the server; failing again, it is deleted, and the
  // pull after that downloads afresh.
  const fs::path kept = dir_ / ".download" / row("punct").file;
  EXPECT_TRUE(fs::exists(kept));
  const size_t requests = server_->log().size();
  auto punct_message = [&] {
    Events again;
    EXPECT_EQ(pull("punct", cfg_, {slot_, cancel_ptr_, again.sink()}), 0);
    std::string message = again.final_event().second["message"];
    EXPECT_TRUE(message.starts_with("解包失败（exit status: 2）：bzip2: ")) << message;
    EXPECT_TRUE(eventually([&] { return slot_empty(); }));
    return message;
  };
  EXPECT_TRUE(punct_message().ends_with("；压缩包已删除，再拉一次会重新下载"));
  EXPECT_EQ(server_->log().size(), requests);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(punct_message().ends_with("；压缩包已保留，再拉一次会直接重新解包"));
  EXPECT_GT(server_->log().size(), requests);
  EXPECT_TRUE(fs::exists(kept));
}

// A full disk says nothing against the archive: it is kept however often the
// unpacking fails for it (here a fake tar that runs out of space).
TEST_F(Downloads, FullDiskKeepsTheArchive) {
  const fs::path bin = tmp_.path / "bin";
  test::spit(bin / "tar", "#!/bin/sh\nT=" + kPunctDir + R"(
case "$1" in --numeric-owner) echo "-rw-r--r-- 0/0 4 2026-01-01 00:00 $T/model.int8.onnx"; exit 0;; esac
echo "tar: $T/model.int8.onnx: Cannot write: No space left on device" >&2
exit 2
)");
  fs::permissions(bin / "tar", fs::perms::owner_all);
  const fs::path archive = dir_ / ".download" / row("punct").file;
  test::spit(archive, "archive");
  const std::string path = util::env::get("PATH").value_or("");
  util::env::set("PATH", bin.string() + ":" + path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = fetch("punct");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "解包失败（exit status: 2）：tar: " + std::string(row("punct").marker) +
                  ": Cannot write: No space left on device；磁盘空间不够，压缩包已保留，腾出空间后再拉一次会直接解包");
  }
  util::env::set("PATH", path);
  EXPECT_TRUE(fs::exists(archive));
}

// A check helper that cannot be started has checked nothing: the download
// is kept (and said so on standard error), not deleted for it.
TEST_F(Downloads, CheckHelperThatCannotStartKeepsTheDownload) {
  serve_fixture("punct");
  Tuning no_helper;
  no_helper.check_program = (tmp_.path / "no-such-dir" / std::string(kCheckProgram)).string();
  std::pair<std::string, json> last;
  std::string printed = test::capture_stderr([&] {
    ASSERT_EQ(pull("punct", cfg_, handles(), no_helper), 0);
    last = events_.final_event();
    ASSERT_TRUE(eventually([&] { return slot_empty(); }));
  });
  EXPECT_EQ(last.first, "model_done") << last.second;
  EXPECT_TRUE(fs::exists(dir_ / row("punct").marker));
  EXPECT_NE(printed.find("[dorv] 启动模型自检失败（" + no_helper.check_program + "：No such file or directory"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("已保留下载的 " + (dir_ / row("punct").marker).string()), std::string::npos) << printed;
}

TEST_F(Downloads, MissingToolsAreNamed) {
  // With an empty search path neither curl nor tar can start.
  const std::string path = util::env::get("PATH").value_or("");
  util::env::set("PATH", (tmp_.path / "empty").string());
  auto got = fetch("gtcrn");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "启动 curl 失败：No such file or directory (os error 2)");
  test::spit(dir_ / ".download" / row("punct").file, "archive");
  got = fetch("punct");
  util::env::set("PATH", path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "调用 tar 失败：No such file or directory (os error 2)");
}

TEST_F(Downloads, ArchiveWithoutTheMarkerFailsTheCheck) {
  const fs::path build = tmp_.path / "build";
  test::spit(build / kPunctDir / "other.onnx", "x");
  serve_archive(row("punct"), build, kPunctDir);
  ASSERT_TRUE(fetch("punct"));
  auto check = verify_download(dir_, row("punct"));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "解包后没找到 " + (dir_ / row("punct").marker).string());
}

// Every path and file under `dir` with its kind (and a link's target),
// without following links.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string line = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
    if (it->is_directory() && !it->is_symlink()) line += "/";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Archives made to reach outside the models directory, or to fill the
// disk, are refused and deleted: the models directory is as it was (links
// left by an older version included), nothing appears outside it, and a
// good pull afterwards installs, replacing a link that stood in the model
// directory's place rather than writing through it.
TEST_F(Downloads, HostileArchivesLeaveTheModelsDirectoryAsItWas) {
  const fs::path outside = tmp_.path / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir_ / ".download");
  test::spit(dir_ / "keep.onnx", "mine");
  fs::create_directory_symlink(outside, dir_ / "cache");
  fs::create_directory_symlink(outside, dir_ / kPunctDir);
  const auto before = tree(dir_);
  const fs::path archive = root_ / row("punct").file;
  const std::string top = kPunctDir + "/";
  // name, type (tarfile's letter: 0 file, 1 hard link, 2 symlink, 3 device), link target, size
  const std::string make = R"(
import io, sys, tarfile
out, spec = sys.argv[1], sys.argv[2:]
with tarfile.open(out, "w:bz2") as t:
    for i in range(0, len(spec), 4):
        name, kind, target, size = spec[i:i + 4]
        m = tarfile.TarInfo(name)
        m.type = {"0": tarfile.REGTYPE, "1": tarfile.LNKTYPE, "2": tarfile.SYMTYPE, "3": tarfile.CHRTYPE,
                  "5": tarfile.DIRTYPE}[kind]
        m.linkname = target
        m.size = int(size) if kind == "0" else 0
        t.addfile(m, io.BytesIO(bytes(m.size)) if kind == "0" else None)
)";
  struct Case {
    std::vector<std::string> members;
    std::string message;
  } cases[] = {
      {{top, "5", "", "0", "cache/x.onnx", "0", "", "4"},
       "压缩包里有不该有的条目，已拒绝：cache/x.onnx（不在 " + kPunctDir + "/ 下）"},
      {{top, "5", "", "0", top + "../cache/x.onnx", "0", "", "4"},
       "压缩包里有不该有的条目，已拒绝：" + top + "../cache/x.onnx（不在 " + kPunctDir + "/ 下）"},
      {{top, "5", "", "0", top + "up", "2", "../cache", "0"},
       "压缩包里有不该有的条目，已拒绝：" + top + "up -> ../cache（链接）"},
      {{top + "a", "0", "", "4", top + "b", "1", top + "a", "0"},
       "压缩包里有不该有的条目，已拒绝：" + top + "b link to " + top + "a（链接）"},
      {{top + "tty", "3", "", "0"}, "压缩包里有不该有的条目，已拒绝：" + top + "tty（设备或特殊文件）"},
      {{top + "zeros.onnx", "0", "", std::to_string(3 << 20)}, "压缩包解开会超过 2 MB（这个模型约 65 MB），已拒绝"},
  };
  Tuning small;
  small.unpack_limit = 2 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv{"/usr/bin/python3", "-c", make, archive.string()};
    argv.insert(argv.end(), c.members.begin(), c.members.end());
    ASSERT_EQ(run_tool(argv), 0);
    Events events;
    ASSERT_EQ(pull("punct", cfg_, {slot_, cancel_ptr_, events.sink()}, small), 0);
    auto [kind, payload] = events.final_event();
    EXPECT_EQ(kind, "model_failed");
    EXPECT_EQ(payload["message"], c.message + "；压缩包已删除，再拉一次会重新下载");
    ASSERT_TRUE(eventually([&] { return slot_empty(); }));
    EXPECT_EQ(tree(dir_), before);
    EXPECT_TRUE(fs::is_empty(outside));
  }
  fs::remove(archive);
  serve_fixture("punct");
  ASSERT_EQ(pull("punct", cfg_, handles()), 0);
  EXPECT_EQ(events_.final_event().first, "model_done");
  ASSERT_TRUE(eventually([&] { return slot_empty(); }));
  EXPECT_FALSE(fs::is_symlink(dir_ / kPunctDir));
  EXPECT_TRUE(fs::exists(dir_ / row("punct").marker));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(dir_ / ".download"));
}

// An unpacking that writes more than its listing said (here: a fake tar that
// lists one directory, then writes a slow 64 MB file) is stopped beyond the
// bound, before it finishes.
TEST_F(Downloads, UnpackingIsStoppedBeyondTheBound) {
  const fs::path bin = tmp_.path / "bin";
  test::spit(bin / "tar", "#!/bin/sh\nT=" + kPunctDir + R"(
case "$1" in --numeric-owner) echo "drwxr-xr-x 0/0 0 2026-01-01 00:00 $T/"; exit 0;; esac
while [ $# -gt 1 ]; do shift; done
mkdir -p "$1/$T" || exit 2
for i in $(seq 1000); do head -c 65536 /dev/zero >> "$1/$T/big"; sleep 0.01; done
touch "$1/../finished"
)");
  fs::permissions(bin / "tar", fs::perms::owner_all);
  const fs::path work = dir_ / ".download";
  test::spit(work / row("punct").file, "archive");
  const std::string path = util::env::get("PATH").value_or("");
  util::env::set("PATH", bin.string() + ":" + path);
  Tuning small;
  small.unpack_limit = 1 << 20;
  auto got = fetch("punct", "", "", small);
  util::env::set("PATH", path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "解包超过了 1 MB（这个模型约 65 MB），已停止；压缩包已删除，再拉一次会重新下载");
  EXPECT_TRUE(test::files_in(work).empty());
  EXPECT_FALSE(fs::exists(dir_ / kPunctDir));
}

// A link planted where a single-file model goes (by another local user, or
// left by an older version) is replaced by the model, never written
// through: neither a dangling one (the model looks missing and is pulled)
// nor one to somebody's file.
TEST_F(Downloads, SingleFileInstallReplacesALinkInItsPlace) {
  serve_fixture("gtcrn");
  const fs::path victim = tmp_.path / "outside" / "victim";
  const fs::path marker = dir_ / row("gtcrn").marker;
  fs::create_directories(victim.parent_path());
  fs::create_directories(dir_);
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    fs::remove(marker);
    fs::remove(victim);
    if (!dangling) test::spit(victim, "theirs");
    fs::create_symlink(victim, marker);
    auto got = fetch("gtcrn");
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(fs::is_symlink(marker));
    EXPECT_EQ(test::slurp(marker), test::slurp(fixtures() / "models" / row("gtcrn").file));
    if (dangling)
      EXPECT_FALSE(fs::exists(victim));
    else
      EXPECT_EQ(test::slurp(victim), "theirs");
    EXPECT_TRUE(test::files_in(dir_ / ".download").empty());
  }
}

// A file far larger than the catalogue says (a wrong mirror, a hostile
// server) is not fetched to its end: an announced length beyond the bound is
// refused before the transfer, and a transfer without one is stopped as it
// passes the bound (the server here sends half and then waits: only the
// bound can end it). Nothing is kept.
TEST_F(Downloads, DownloadBeyondTheBoundIsStopped) {
  test::spit(root_ / row("gtcrn").file, std::string(8 << 20, 'x'));
  Tuning small;
  small.download_limit = 1 << 20;
  struct Case {
    std::string mode, message;
  } cases[] = {
      {"ok", "服务器上的文件有 8 MB，远大于这个模型（约 1 MB），没有下载：镜像或服务器给的可能不是这个模型"},
      {"stall+nolen", "下载超过了 1 MB（这个模型约 1 MB），已停止并删除：镜像或服务器给的可能不是这个模型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    official(c.mode);
    auto got = fetch("gtcrn", "", "", small);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.message);
    EXPECT_TRUE(test::files_in(dir_ / ".download").empty());
    EXPECT_FALSE(installed(dir_, row("gtcrn")));
  }
  EXPECT_FALSE(server_->logged("GET ok gtcrn_simple.onnx range=- proxy=0"));
  EXPECT_TRUE(eventually([&] { return server_->logged("gone stall+nolen gtcrn_simple.onnx"); }));
  // The product's bound leaves room for a catalogue size rounded down.
  EXPECT_GE(download_limit(row("vad")), 3u << 20);
  EXPECT_EQ(download_limit(row("qwen3")), (879ull * 3 / 2 + 8) * (1 << 20) + (1 << 19));
}

// A cancel (the core shutting down) stops an unpacking as it stops a
// transfer, whether tar is still listing the archive or already writing it
// out (here a stand-in that does either slowly): nothing of the unpacking is
// left, and the complete archive is kept for the next pull.
TEST_F(Downloads, CancelStopsTheUnpacking) {
  const fs::path bin = tmp_.path / "bin";
  const fs::path started = tmp_.path / "started";
  test::spit(bin / "tar", "#!/bin/sh\nT=" + kPunctDir + "\nS=" + started.string() + R"(
case "$1" in --numeric-owner)
  echo "drwxr-xr-x 0/0 0 2026-01-01 00:00 $T/"
  if [ "$DORV_TEST_SLOW_TAR" = list ]; then touch "$S"; exec sleep 60; fi
  exit 0;; esac
while [ $# -gt 1 ]; do shift; done
mkdir -p "$1/$T" || exit 2
touch "$S"
for i in $(seq 600); do head -c 1024 /dev/zero >> "$1/$T/part"; sleep 0.1; done
)");
  fs::permissions(bin / "tar", fs::perms::owner_all);
  const fs::path work = dir_ / ".download";
  const fs::path archive = work / row("punct").file;
  const std::string path = util::env::get("PATH").value_or("");
  util::env::set("PATH", bin.string() + ":" + path);
  for (std::string phase : {"list", "write"}) {
    SCOPED_TRACE(phase);
    util::env::set("DORV_TEST_SLOW_TAR", phase);
    test::spit(archive, "archive");
    fs::remove(started);
    std::thread canceller([&] {
      if (eventually([&] { return fs::exists(started); })) cancel_.store(true);
    });
    auto got = fetch("punct");
    canceller.join();
    cancel_.store(false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "已取消");
    EXPECT_EQ(test::files_in(work), (std::vector<fs::path>{archive}));
    EXPECT_FALSE(fs::exists(dir_ / kPunctDir));
  }
  util::env::set("PATH", path);
  util::env::unset("DORV_TEST_SLOW_TAR");
}

TEST_F(Downloads, ClosedPortGivesTheConnectHint) {
  util::env::set(kOfficialBaseEnv, "http://127.0.0.1:1");
  ASSERT_EQ(pull("vad", cfg_, handles()), 0);
  auto [kind, payload] = events_.final_event();
  EXPECT_EQ(kind, "model_failed");
  const std::string msg = payload["message"];
  EXPECT_TRUE(msg.starts_with("下载失败（curl exit status: 7）：curl: (7) Failed to connect to 127.0.0.1 port 1"))
      << msg;
  EXPECT_TRUE(msg.ends_with("连不上服务器：防火墙/代理挡了，或镜像地址不可达；没有检测到系统代理")) << msg;
  ASSERT_TRUE(eventually([&] { return slot_empty(); }));
}

}  // namespace
}  // namespace dorv::models
