#include "config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "denoise.h"
#include "punct.h"
#include "test_sync.h"
#include "util.h"
#include "voicelock.h"

namespace dorv::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Environment variables are process-wide: every test restores what it found.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) saved_.push_back({n, util::env::get(n)});
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v)
        util::env::set(n, *v);
      else
        util::env::unset(n);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dorv-config-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

void touch(const fs::path& p) { spit(p, ""); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

fs::path src_dir() { return fs::path(util::env::get("DORV_TEST_SRC").value_or(".")) / "core" / "src"; }

// Every test runs with HOME fixed and no Dorv overrides.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::env::set("HOME", "/home/tester");
    for (const char* n :
         {"USERPROFILE", "DORV_CONFIG_DIR", "DORV_ENGINE", "DORV_MODEL_DIR", "DORV_VAD_MODEL", "DORV_QWEN3_DIR"})
      util::env::unset(n);
  }
  EnvGuard env_{"HOME",           "USERPROFILE",    "DORV_CONFIG_DIR", "DORV_ENGINE",
                "DORV_MODEL_DIR", "DORV_VAD_MODEL", "DORV_QWEN3_DIR"};
  TempDir tmp_;
};

// --- record and derived values -------------------------------------------------

TEST_F(ConfigTest, DefaultsAndDefaultDir) {
  Config c = Config::defaults();
  EXPECT_EQ(c.dir, "/home/tester/.dorv");
  EXPECT_EQ(c.engine.active, "sense");
  EXPECT_EQ(c.engine.num_threads, 2);
  EXPECT_EQ(c.audio.min_record_ms, 400u);
  EXPECT_EQ(c.audio.max_record_secs, 120u);
  EXPECT_EQ(c.audio.voice_lock_threshold, 0.62f);
  EXPECT_EQ(c.lan.port, 8765);
  EXPECT_EQ(c.polish.timeout_ms, 3000u);
  EXPECT_EQ(c.history.limit, 200u);
  EXPECT_EQ(c.hotkey.keys, "ALT_R");
  EXPECT_EQ(c.insert.mode, "paste");
  EXPECT_EQ(c.polish.level, "off");
  EXPECT_EQ(c.polish.model, "deepseek-chat");
  EXPECT_TRUE(c.audio.denoise && c.audio.punct && c.history.enabled && c.ui.mini_window);
  EXPECT_FALSE(c.audio.voice_lock || c.audio.source_lock || c.polish.enabled || c.lan.enabled || c.privacy.enabled);
  EXPECT_EQ(c.models.dir, "/home/tester/.dorv/models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09");
  EXPECT_EQ(c.models.vad, "/home/tester/.dorv/models/silero_vad.onnx");
  EXPECT_EQ(c.models.qwen3, "/home/tester/.dorv/models/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25");
  EXPECT_EQ(c.failed_clip_path(), "/home/tester/.dorv/pending/last_failed.wav");
  EXPECT_FALSE(c.load_warning);

  util::env::unset("HOME");
  util::env::set("USERPROFILE", "/Users/ann");  // plays no part in the directory
  EXPECT_EQ(Config::default_dir(), "/tmp/.dorv");
  util::env::set("HOME", "");
  EXPECT_EQ(Config::default_dir(), ".dorv");
}

TEST_F(ConfigTest, HomeShorteningAndExpansion) {
  util::env::set("HOME", "/Users/ann");
  const std::pair<const char*, const char*> shorten[] = {
      {"/Users/ann/m", "~/m"},   {"/Users/ann", "/Users/ann"}, {"/Users/anna/m", "/Users/anna/m"},
      {"/Users/ann/", "~/"},     {"relative/m", "relative/m"}, {"/x/Users/ann/m", "/x/Users/ann/m"},
      {"/Users/ann\\m", "~\\m"},
  };
  for (auto [in, want] : shorten) EXPECT_EQ(tilde_path(in), want) << in;
  EXPECT_EQ(tilde_path(fs::path("/Users/ann/\xFF")), "~/\xEF\xBF\xBD");

  const std::pair<const char*, const char*> expand[] = {
      {"~/m", "/Users/ann/m"},  {"~\\m", "/Users/ann/m"}, {"~", "~"}, {"~bob/m", "~bob/m"}, {"", ""},
      {"/abs/~/x", "/abs/~/x"},
  };
  for (auto [in, want] : expand) EXPECT_EQ(expand_tilde(in), want) << in;

  // HOME empty or unset: the account's home from the password database;
  // USERPROFILE means nothing here.
  const std::string account = getpwuid(getuid())->pw_dir;
  util::env::set("USERPROFILE", "C:/Users/bob");
  for (bool unset : {false, true}) {
    if (unset) {
      util::env::unset("HOME");
    } else {
      util::env::set("HOME", "");
    }
    EXPECT_EQ(home_dir(), account);
    EXPECT_EQ(expand_tilde("~/m"), fs::path(account) / "m");
  }
}

TEST(Words, ModesAndLevels) {
  const std::pair<const char*, std::optional<std::string>> modes[] = {
      {"  Type \t", "keystroke"}, {"PASTE", "paste"},
      {"粘贴", "paste"},          {"打字", "keystroke"},
      {"逐字", "keystroke"},      {"keystroke", "keystroke"},
      {"", std::nullopt},         {"auto", std::nullopt},
      {"typing", std::nullopt},   {"\u3000paste\u3000", "paste"},
  };
  for (const auto& [in, want] : modes) EXPECT_EQ(normalize_mode(in), want) << in;

  const std::pair<const char*, const char*> levels[] = {
      {"中", "medium"}, {" Strong ", "strong"}, {"关闭", "off"},    {"轻度", "light"},
      {"重", "strong"}, {"OFF", "off"},         {"中度", "medium"}, {"强", "strong"},
  };
  for (auto [in, want] : levels) {
    Result<std::string> r = normalize_level(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want) << in;
  }
  for (const char* bad : {"extreme", " 强度 ", ""}) {
    Result<std::string> r = normalize_level(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("polish.level 只能是 off / light / medium / strong，收到「") + bad + "」");
  }
}

TEST(ModeFor, ContainmentBothWaysFirstKeyWins) {
  Config c;
  c.insert.per_app = {{"Terminal", "keystroke"}};
  const std::pair<const char*, const char*> cases[] = {
      {"terminal", "keystroke"},
      {"iTerm Terminal", "keystroke"},
      {"Term", "keystroke"},
      {"Safari", "paste"},
      {"", "paste"},
  };
  for (auto [app, want] : cases) EXPECT_EQ(mode_for(c, app), want) << app;

  c.insert.per_app = {{"Code", "keystroke"}, {"Visual Studio Code", "paste"}};
  EXPECT_EQ(mode_for(c, "Visual Studio Code"), "keystroke");  // "Code" sorts first
  c.insert.per_app = {{"visual studio code", "keystroke"}};
  EXPECT_EQ(mode_for(c, "Code"), "keystroke");
  c.insert.per_app = {{"ÄPFEL", "keystroke"}};
  EXPECT_EQ(mode_for(c, "äpfel"), "keystroke");  // full Unicode lower-casing
  c.insert.per_app = {{"", "keystroke"}};
  EXPECT_EQ(mode_for(c, "Anything"), "keystroke");
}

TEST_F(ConfigTest, ModelsReadyPerEngine) {
  Config c = Config::load(tmp_.path);
  c.engine.active = "stub";
  EXPECT_TRUE(c.models_ready());
  c.engine.active = "qwen3";
  touch(c.models.qwen3 / "encoder.int8.onnx");
  touch(c.models.qwen3 / "decoder.int8.onnx");
  EXPECT_FALSE(c.models_ready());
  fs::create_directories(c.models.qwen3 / "tokenizer");  // any kind of entry counts
  EXPECT_TRUE(c.models_ready());
  for (const char* engine : {"sense", "foo"}) {
    c.engine.active = engine;
    EXPECT_FALSE(c.models_ready());
  }
  touch(c.models.dir / "model.int8.onnx");
  EXPECT_FALSE(c.models_ready());
  touch(c.models.dir / "tokens.txt");
  EXPECT_TRUE(c.models_ready());
}

// --- JSON form -----------------------------------------------------------------------

TEST_F(ConfigTest, DefaultJsonFormIsPinned) {
  Config c = Config::defaults();
  const std::string want =
      R"({"denoise":true,"denoise_ready":false,"device":"","diag_upload_url":"",)"
      R"("dir":"/home/tester/.dorv","engine":"sense","history_enabled":true,"history_limit":200,"hotkey":"ALT_R",)"
      R"("insert_mode":"paste","insert_per_app":{},"lan_allow_lan":false,"lan_enabled":false,"lan_has_token":false,)"
      R"("lan_port":8765,"launch_at_login":false,"load_warning":null,"max_record_secs":120,"min_record_ms":400,)"
      R"("mini_window":true,"model_dir":"~/.dorv/models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09",)"
      R"("model_mirror":"","model_proxy":"","num_threads":2,)"
      R"("onboarding_done":false,"onboarding_probe_done":false,"pause_media":false,"polish_enabled":false,)"
      R"("polish_endpoint":"https://api.deepseek.com","polish_has_key":false,"polish_level":"off",)"
      R"("polish_model":"deepseek-chat","polish_timeout_ms":3000,"privacy_mode":false,"punct":true,)"
      R"("punct_ready":false,"qwen3_dir":"~/.dorv/models/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25",)"
      R"("source_lock":false,"vad_model":"~/.dorv/models/silero_vad.onnx","voice_enrolled":false,)"
      R"("voice_lock":false,"voice_lock_threshold":0.6200000047683716,"voice_model_ready":false})";
  EXPECT_EQ(c.to_json(), want);
  nlohmann::ordered_json o = nlohmann::ordered_json::parse(c.to_json());
  EXPECT_EQ(o.size(), 43u);
  std::string prev;
  for (const auto& [k, v] : o.items()) {
    EXPECT_LT(prev, k);
    prev = k;
  }
}

TEST_F(ConfigTest, JsonReadinessFactsReadTheDisk) {
  Config c = Config::load(tmp_.path);
  json j = json::parse(c.to_json());
  EXPECT_FALSE(j["denoise_ready"] || j["punct_ready"] || j["voice_model_ready"] || j["voice_enrolled"]);
  EXPECT_EQ(j["dir"], tmp_.path.string());  // never shortened
  touch(denoise::gtcrn_path(c.dir));
  touch(punct::model_path(c.dir));
  touch(voicelock::model_path(c.dir));
  ASSERT_TRUE(voicelock::save(c.dir, {"m", 2, "2026-03-25 14:03:09", {0.5f, -1.25f}}));
  j = json::parse(c.to_json());
  EXPECT_TRUE(j["denoise_ready"] && j["punct_ready"] && j["voice_model_ready"] && j["voice_enrolled"]);
  spit(c.dir / "voice_print.bin", R"({"model":"m","dim":1,"vec":[1]})");  // no created: no print
  EXPECT_FALSE(json::parse(c.to_json())["voice_enrolled"]);
}

// One patch on the defaults (with a load warning); the listed keys of the
// form afterwards. Every case succeeds and clears the warning.
TEST_F(ConfigTest, JsonPatchTable) {
  struct Case {
    const char* patch;
    json want;
  };
  const Case cases[] = {
      {R"({"min_record_ms": 50})", {{"min_record_ms", 100}}},
      {R"({"min_record_ms": -5})", {{"min_record_ms", 400}}},
      {R"({"min_record_ms": 400.5})", {{"min_record_ms", 400}}},
      {R"({"min_record_ms": 99999999999})", {{"min_record_ms", 10000}}},
      {R"({"max_record_secs": 1})", {{"max_record_secs", 5}}},
      {R"({"max_record_secs": 601})", {{"max_record_secs", 600}}},
      {R"({"num_threads": 0})", {{"num_threads", 1}}},
      {R"({"num_threads": -3})", {{"num_threads", 1}}},
      {R"({"num_threads": 99})", {{"num_threads", 8}}},
      {R"({"num_threads": 18446744073709551615})", {{"num_threads", 8}}},
      {R"({"num_threads": 4.0})", {{"num_threads", 2}}},
      {R"({"voice_lock_threshold": 1})", {{"voice_lock_threshold", static_cast<double>(0.95f)}}},
      {R"({"voice_lock_threshold": 0.1})", {{"voice_lock_threshold", static_cast<double>(0.3f)}}},
      {R"({"voice_lock_threshold": 0.7})", {{"voice_lock_threshold", static_cast<double>(0.7f)}}},
      {R"({"voice_lock_threshold": 1e300})", {{"voice_lock_threshold", static_cast<double>(0.95f)}}},
      {R"({"voice_lock_threshold": "0.7"})", {{"voice_lock_threshold", static_cast<double>(0.62f)}}},
      {R"({"lan_port": 80})", {{"lan_port", 1024}}},
      {R"({"lan_port": 70000})", {{"lan_port", 65535}}},
      {R"({"history_limit": 5000})", {{"history_limit", 2000}}},
      {R"({"history_limit": 0})", {{"history_limit", 0}}},
      {R"({"polish_timeout_ms": 1})", {{"polish_timeout_ms", 500}}},
      {R"({"polish_timeout_ms": 30000})", {{"polish_timeout_ms", 20000}}},
      {R"({"polish_level": "中"})", {{"polish_level", "medium"}, {"polish_enabled", true}}},
      {R"({"polish_level": "off", "polish_enabled": true})", {{"polish_level", "off"}, {"polish_enabled", true}}},
      {R"({"polish_level": "strong", "polish_enabled": false})",
       {{"polish_level", "strong"}, {"polish_enabled", false}}},
      {R"({"insert_mode": "xyz"})", {{"insert_mode", "paste"}}},
      {R"({"insert_mode": ""})", {{"insert_mode", "paste"}}},
      {R"({"insert_mode": " Type "})", {{"insert_mode", "keystroke"}}},
      {R"({"insert_per_app": {"Terminal": "type", "Notes": 5, "Code": "bogus"}})",
       {{"insert_per_app", {{"Terminal", "keystroke"}}}}},
      {R"({"privacy_mode": true, "privacy": {"enabled": false}})", {{"privacy_mode", false}}},
      {R"({"privacy": {"enabled": true}})", {{"privacy_mode", true}}},
      {R"({"privacy": {"enabled": 1}})", {{"privacy_mode", false}}},
      {R"({"model_mirror": "  https://m.example/x  ", "model_proxy": " \t"})",
       {{"model_mirror", "https://m.example/x"}, {"model_proxy", ""}}},
      // The address is trimmed as the file reader trims it; device and hotkey keep their blanks.
      {R"({"device": "  Mic  ", "hotkey": " F5 ", "diag_upload_url": " u "})",
       {{"device", "  Mic  "}, {"hotkey", " F5 "}, {"diag_upload_url", "u"}}},
      {R"({"diag_upload_url": " \t"})", {{"diag_upload_url", ""}}},
      {R"({"model_dir": "~/m", "vad_model": "/v.onnx", "qwen3_dir": "q"})",
       {{"model_dir", "~/m"}, {"vad_model", "/v.onnx"}, {"qwen3_dir", "q"}}},
      {R"({"engine": "qwen3", "denoise": "yes", "punct": false})",
       {{"engine", "qwen3"}, {"denoise", true}, {"punct", false}}},
      {R"({"dir": "/elsewhere", "polish_has_key": true, "load_warning": "x", "nope": 1})",
       {{"dir", "/home/tester/.dorv"}, {"polish_has_key", false}}},
      {"[]", {{"engine", "sense"}}},
      {"5", {{"engine", "sense"}}},
      {"null", {{"engine", "sense"}}},
  };
  for (const Case& k : cases) {
    Config c = Config::defaults();
    c.load_warning = "old warning";
    Status s = c.merge_json(k.patch);
    ASSERT_TRUE(s) << k.patch << ": " << s.error();
    json j = json::parse(c.to_json());
    EXPECT_TRUE(j["load_warning"].is_null()) << k.patch;
    for (const auto& [key, v] : k.want.items()) EXPECT_EQ(j[key], v) << k.patch << " key " << key;
  }
  Config c = Config::defaults();
  ASSERT_TRUE(c.merge_json(R"({"model_dir": "~/m"})"));
  EXPECT_EQ(c.models.dir, "/home/tester/m");  // held expanded
}

TEST_F(ConfigTest, FailingPatchesChangeNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"engine": "Sense", "num_threads": 4})", "engine 只能是 sense/qwen3/stub，收到「Sense」"},
      {R"({"engine": " stub"})", "engine 只能是 sense/qwen3/stub，收到「 stub」"},
      {R"({"polish_level": " max ", "num_threads": 4})",
       "polish.level 只能是 off / light / medium / strong，收到「 max 」"},
      {R"({"engine": "x", "polish_level": "max"})", "engine 只能是 sense/qwen3/stub，收到「x」"},
  };
  for (auto [patch, msg] : cases) {
    Config c = Config::defaults();
    c.load_warning = "kept";
    Config before = c;
    Status s = c.merge_json(patch);
    ASSERT_FALSE(s) << patch;
    EXPECT_EQ(s.error(), msg);
    EXPECT_EQ(c, before) << patch;
  }
  for (const char* bad : {"", "{", "{\"engine\": }", "\xFF"}) {
    Config c = Config::defaults();
    Config before = c;
    Status s = c.merge_json(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().find("parse error"), std::string::npos) << s.error();
    EXPECT_EQ(c, before);
  }
}

TEST_F(ConfigTest, SecretsStayOutOfTheJsonForm) {
  Config c = Config::defaults();
  ASSERT_TRUE(c.merge_json(R"({"polish_api_key": "  sk-secret-1  ", "lan_token": "\ttok-2 "})"));
  EXPECT_EQ(c.polish.api_key, "sk-secret-1");
  EXPECT_EQ(c.lan.token, "tok-2");
  std::string form = c.to_json();
  EXPECT_EQ(form.find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(form.find("tok-2"), std::string::npos);
  json j = json::parse(form);
  EXPECT_TRUE(j["polish_has_key"]);
  EXPECT_TRUE(j["lan_has_token"]);
  ASSERT_TRUE(c.merge_json(R"({"polish_api_key": "   ", "lan_token": ""})"));
  j = json::parse(c.to_json());
  EXPECT_FALSE(j["polish_has_key"]);
  EXPECT_FALSE(j["lan_has_token"]);
  c.polish.api_key = " \u3000 ";  // as a file may hold it: still no key
  EXPECT_FALSE(json::parse(c.to_json())["polish_has_key"]);
}

// The JSON form sent back as a patch reproduces the record it came from.
TEST_F(ConfigTest, JsonFormRoundTripsAsPatch) {
  Config a = Config::defaults();
  ASSERT_TRUE(a.merge_json(
      R"({"engine":"qwen3","num_threads":6,"model_dir":"~/x/y","min_record_ms":250,"device":"USB \"mic\"",)"
      R"("voice_lock_threshold":0.77,"insert_per_app":{"Terminal":"keystroke","Code":"paste"},"hotkey":"CTRL+ALT+1",)"
      R"("polish_level":"light","lan_port":9000,"history_limit":7,"mini_window":false,"privacy_mode":true})"));
  Config b = Config::defaults();
  ASSERT_TRUE(b.merge_json(a.to_json()));
  EXPECT_EQ(b, a);
  EXPECT_EQ(b.to_json(), a.to_json());
}

// --- file text ------------------------------------------------------------------------

TEST_F(ConfigTest, DefaultTomlMatchesGoldenFile) {
  std::string golden = slurp(src_dir() / "testdata" / "config" / "default.toml");
  ASSERT_FALSE(golden.empty());
  std::string text = Config::defaults().to_toml();
  EXPECT_EQ(text, golden);
  // Line 40 keeps nineteen blanks between "#" and "keystroke".
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 86u);
  EXPECT_EQ(lines[39].substr(0, 29), "#" + std::string(19, ' ') + "keystroke");
}

TEST_F(ConfigTest, TomlValueRulesAndRoundTrip) {
  Config a = Config::defaults();
  a.engine.active = "qwen3";
  a.engine.num_threads = 8;
  a.models.dir = "/home/tester/models/sv";
  a.models.vad = "/elsewhere/vad.onnx";
  a.audio.device = "  Mic \"Pro\" \\ 麦克风\x01\t\n\r\b\f\x7F\x1F";
  a.audio.voice_lock_threshold = 0.7f;
  a.insert.per_app = {{"Code", "keystroke"}, {"Terminal", "keystroke"}, {"a\"b", "paste"}};
  a.polish.level = "medium";
  a.polish.enabled = false;
  a.polish.endpoint = "https://x.example/\"v1\\";
  a.polish.api_key = "sk-\"quoted\"\\back";
  a.lan.token = "tok";
  a.lan.port = 65535;
  a.history.limit = 0;
  a.hotkey.keys = " CTRL+ALT+1 ";
  std::string text = a.to_toml();
  EXPECT_NE(text.find("dir = \"~/models/sv\"\n"), std::string::npos);
  EXPECT_NE(text.find("vad = \"/elsewhere/vad.onnx\"\n"), std::string::npos);
  EXPECT_NE(text.find("voice_lock_threshold = 0.7\n"), std::string::npos);
  EXPECT_NE(text.find(R"(per_app = {"Code" = "keystroke", "Terminal" = "keystroke", "a\"b" = "paste"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"(device = "  Mic \"Pro\" \\ 麦克风\u0001\t\n\r\b\f\u007F\u001F")"), std::string::npos);
  EXPECT_NE(text.find(R"(api_key = "sk-\"quoted\"\\back")"), std::string::npos);

  Config b = Config::defaults();
  b.load_warning = "w";
  ASSERT_TRUE(b.merge_toml(text));
  EXPECT_EQ(b, a);

  Config d = Config::defaults();
  Config e = a;
  ASSERT_TRUE(e.merge_toml(d.to_toml()));
  EXPECT_EQ(e, d);
}

TEST_F(ConfigTest, ShellTextHidesSecretsAndKeepsThemOnSave) {
  Config c = Config::defaults();
  c.polish.api_key = "sk-live-123";
  c.lan.token = "T0KEN-xyz";
  std::string shell = c.to_toml_for_shell();
  EXPECT_EQ(shell.find("sk-live-123"), std::string::npos);
  EXPECT_EQ(shell.find("T0KEN-xyz"), std::string::npos);
  EXPECT_NE(shell.find("\n# api_key 已设置（不在此显示；保存时保留原值）\ntimeout_ms = 3000\n"), std::string::npos);
  EXPECT_NE(shell.find("\n# token 已设置（不在此显示；保存时保留原值）\nallow_lan = false\n"), std::string::npos);
  EXPECT_EQ(std::count(shell.begin(), shell.end(), '\n'), 86);

  // Saved back unchanged (or with other edits): the stored secrets stay.
  Result<Config> back = c.validate_toml(shell);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->polish.api_key, "sk-live-123");
  EXPECT_EQ(back->lan.token, "T0KEN-xyz");
  EXPECT_EQ(back->to_toml(), c.to_toml());

  // An explicit key line still sets the secret.
  std::string edited = shell;
  edited.replace(edited.find("# api_key 已设置（不在此显示；保存时保留原值）"),
                 std::string("# api_key 已设置（不在此显示；保存时保留原值）").size(), "api_key = \" sk-new \"");
  edited.replace(edited.find("# token 已设置（不在此显示；保存时保留原值）"),
                 std::string("# token 已设置（不在此显示；保存时保留原值）").size(), "token = \"\"");
  back = c.validate_toml(edited);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->polish.api_key, " sk-new ");  // file keys are taken as written
  EXPECT_EQ(back->lan.token, "");

  Config none = Config::defaults();
  none.polish.api_key = "  ";
  std::string t = none.to_toml_for_shell();
  EXPECT_NE(t.find("\n# api_key 未设置\n"), std::string::npos);
  EXPECT_NE(t.find("\n# token 未设置\n"), std::string::npos);
  EXPECT_EQ(t.find("api_key ="), std::string::npos);
  EXPECT_EQ(t.find("token ="), std::string::npos);
}

// One file text merged into the defaults: either the listed JSON-form keys
// afterwards, or a failure whose message holds `error`.
TEST_F(ConfigTest, TomlMergeTable) {
  struct Case {
    std::string text;
    json want;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"[engine]\nactive = \"qwen3\"\n", {{"engine", "qwen3"}, {"polish_enabled", false}, {"num_threads", 2}}},
      {"[polish]\nlevel = \"中\"\n", {{"polish_level", "medium"}, {"polish_enabled", true}}},
      {"[polish]\nlevel = \"中\"\nenabled = false\n", {{"polish_level", "medium"}, {"polish_enabled", false}}},
      {"[polish]\nlevel = \"max\"\n", {}, "polish.level 只能是 off / light / medium / strong，收到「max」"},
      {"[lan]\nport = 80\n", {{"lan_port", 1024}}},
      {"[lan]\nport = 70000\n", {}, "lan.port"},
      {"[lan]\nport = -1\n", {}, "lan.port"},
      {"[lan]\ntoken = \"  t  \"\n", {{"lan_has_token", true}}},
      {"[audio]\nvoice_lock_threshold = 1\n", {{"voice_lock_threshold", static_cast<double>(0.95f)}}},
      {"[audio]\nvoice_lock_threshold = 0.1\n", {{"voice_lock_threshold", static_cast<double>(0.3f)}}},
      {"[audio]\nvoice_lock_threshold = nan\n", {{"voice_lock_threshold", static_cast<double>(0.62f)}}},
      {"[audio]\nvoice_lock_threshold = -inf\n", {{"voice_lock_threshold", static_cast<double>(0.3f)}}},
      {"[audio]\nmin_record_ms = 50\nmax_record_secs = 100000\n", {{"min_record_ms", 100}, {"max_record_secs", 600}}},
      {"[audio]\nmin_record_ms = 4294967296\n", {}, "audio.min_record_ms"},
      {"[engine]\nnum_threads = 0\n", {{"num_threads", 1}}},
      {"[engine]\nnum_threads = -2147483649\n", {}, "engine.num_threads"},
      {"[engine]\nactive = \"foo\"\n", {{"engine", "foo"}}},
      {"[history]\nlimit = 5000\n", {{"history_limit", 2000}}},
      {"[polish]\ntimeout_ms = 1\n", {{"polish_timeout_ms", 500}}},
      {"[insert]\nmode = \"typing\"\n", {{"insert_mode", "paste"}}},
      {"[insert]\nmode = \"打字\"\nper_app = {Terminal = \"type\", Notes = \"x\"}\n",
       {{"insert_mode", "keystroke"}, {"insert_per_app", {{"Terminal", "keystroke"}}}}},
      {"[insert.per_app]\n\"Visual Studio Code\" = \"PASTE\"\n",
       {{"insert_per_app", {{"Visual Studio Code", "paste"}}}}},
      {"[insert]\nper_app = {Code = 5}\n", {}, "insert.per_app.Code"},
      {"[extra]\nx = 1\n[engine]\nunknown = [1, 2]\n", {{"engine", "sense"}}},
      {"[models]\nmirror = \"  https://m.example  \"\ndir = \"~/sv\"\n",
       {{"model_mirror", "https://m.example"}, {"model_dir", "~/sv"}}},
      {"[diag]\nupload_url = \"  https://u.example  \"\n[hotkey]\nkeys = \" F5 \"\n",
       {{"diag_upload_url", "https://u.example"}, {"hotkey", " F5 "}}},
      {"[audio]\ndenoise = 1\n", {}, "audio.denoise 应为布尔值，实际是整数"},
      {"[audio]\ndevice = 5\n", {}, "第 2 行第 10 列：audio.device"},
      {"engine = \"sense\"\n", {}, "engine 应为表"},
      {"[lan]\nport = 9000\nport = 9001\n", {}, "第 3 行"},
      {"[engine]\nactive = \"sense\n", {}, "第 2 行"},
      {"[history]\nlimit = 1180591620717411303424\n", {}, "第 2 行"},
  };
  for (const Case& k : cases) {
    Config c = Config::defaults();
    c.load_warning = "old";
    Config before = c;
    Status s = c.merge_toml(k.text);
    if (k.error) {
      ASSERT_FALSE(s) << k.text;
      EXPECT_NE(s.error().find(k.error), std::string::npos) << k.text << " -> " << s.error();
      EXPECT_EQ(c, before) << k.text;
      continue;
    }
    ASSERT_TRUE(s) << k.text << " -> " << s.error();
    json j = json::parse(c.to_json());
    EXPECT_TRUE(j["load_warning"].is_null());
    for (const auto& [key, v] : k.want.items()) EXPECT_EQ(j[key], v) << k.text << " key " << key;
  }
}

TEST_F(ConfigTest, WholeTextOperationChecksTheEngine) {
  Config c = Config::defaults();
  Result<Config> r = c.validate_toml("[engine]\nactive = \"foo\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "engine.active 只能是 sense / qwen3 / stub，收到「foo」");
  r = c.validate_toml("[polish]\nlevel = \"max\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "polish.level 只能是 off / light / medium / strong，收到「max」");
  r = c.validate_toml("[engine]\nactive = \"stub\"\n[audio]\nmin_record_ms = 1\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->engine.active, "stub");
  EXPECT_EQ(r->audio.min_record_ms, 100u);
  EXPECT_EQ(c, Config::defaults());  // the given record is never touched
}

// --- loading and saving -----------------------------------------------------------------

TEST_F(ConfigTest, MissingFileIsCreatedFromDefaultsUnderConfigDir) {
  fs::path dir = tmp_.path / "new" / "nested";
  util::env::set("DORV_CONFIG_DIR", dir.string());
  Config c = Config::load();
  EXPECT_EQ(c.dir, dir);
  EXPECT_FALSE(c.load_warning) << *c.load_warning;
  EXPECT_EQ(c.models.dir, dir / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09");
  EXPECT_EQ(c.models.vad, dir / "models" / "silero_vad.onnx");
  EXPECT_EQ(c.models.qwen3, dir / "models" / "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25");
  EXPECT_EQ(slurp(dir / "config.toml"), c.to_toml());
  EXPECT_EQ(mode_of(dir / "config.toml"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));

  Config again = Config::load();
  EXPECT_EQ(again, c);
  // An explicit directory wins over the environment.
  EXPECT_EQ(Config::load(tmp_.path / "other").dir, tmp_.path / "other");
}

TEST_F(ConfigTest, EnvironmentOverridesWinOverTheFile) {
  spit(tmp_.path / "config.toml", "[engine]\nactive = \"qwen3\"\n[models]\ndir = \"/from/file\"\n");
  util::env::set("DORV_MODEL_DIR", "~/not-expanded ");
  util::env::set("DORV_ENGINE", "Custom");
  util::env::set("DORV_VAD_MODEL", "/v.onnx");
  util::env::set("DORV_QWEN3_DIR", "");
  Config c = Config::load(tmp_.path);
  EXPECT_FALSE(c.load_warning);
  EXPECT_EQ(c.engine.active, "Custom");
  EXPECT_EQ(c.models.dir, "~/not-expanded ");
  EXPECT_EQ(c.models.vad, "/v.onnx");
  EXPECT_EQ(c.models.qwen3, "");

  // With no file, the first save already holds the overridden value.
  TempDir fresh;
  util::env::unset("DORV_ENGINE");
  util::env::set("DORV_MODEL_DIR", "/opt/sv");
  Config f = Config::load(fresh.path);
  EXPECT_EQ(f.models.dir, "/opt/sv");
  EXPECT_EQ(f.models.vad, "/v.onnx");
  EXPECT_NE(slurp(fresh.path / "config.toml").find("dir = \"/opt/sv\"\n"), std::string::npos);
}

TEST_F(ConfigTest, BrokenFileIsKeptAsBackupAndDefaultsUsed) {
  const std::string original = "[polish]\nlevel = \"max\"\napi_key = \"sk-keep\"\n";
  spit(tmp_.path / "config.toml", original);
  ::chmod((tmp_.path / "config.toml").c_str(), 0644);
  util::env::set("DORV_ENGINE", "stub");
  Config c = Config::load(tmp_.path);
  fs::path broken = tmp_.path / "config.toml.broken";
  ASSERT_TRUE(c.load_warning);
  EXPECT_EQ(*c.load_warning,
            "config.toml 解析失败（已用默认值）：polish.level 只能是 off / light / medium / strong，收到「max」。"
            "原文件备份在 " +
                broken.string());
  EXPECT_EQ(slurp(broken), original);
  EXPECT_EQ(mode_of(broken), 0600u);
  EXPECT_EQ(slurp(tmp_.path / "config.toml"), original);  // untouched until the next save
  EXPECT_EQ(c.engine.active, "stub");                     // overrides still apply
  EXPECT_EQ(c.polish.api_key, "");
  EXPECT_FALSE(json::parse(c.to_json())["load_warning"].is_null());

  // The next save replaces the broken file; a later load is clean again.
  ASSERT_TRUE(c.merge_json("{}"));
  ASSERT_TRUE(c.save());
  EXPECT_FALSE(Config::load(tmp_.path).load_warning);
  EXPECT_EQ(slurp(broken), original);
}

// A file that cannot be used may hold the API key and the LAN token: it is
// kept aside before any save replaces it, and when no copy can be made it is
// never replaced in this run (a FIFO is not waited on).
TEST_F(ConfigTest, FileThatFailsToLoadIsKeptOrNeverOverwritten) {
  const std::string garbled = "[polish]\napi_key = \"sk-\xFF\"\n";
  const std::string held = "config.toml 无法读取也未能备份，不覆盖它";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string warning_start, warning_end;
    bool kept;  // a copy was made, so a save may replace the file
  } cases[] = {
      {"not UTF-8", [&](const fs::path& d) { spit(d / "config.toml", garbled); },
       "读取 config.toml 失败（已用默认值）：文件不是有效的 UTF-8 文本。原文件备份在 ", "config.toml.broken", true},
      {"no room for the copy",
       [](const fs::path& d) {
         spit(d / "config.toml", "not toml at all");
         fs::create_directories(d / "config.toml.broken" / "inner");
       },
       "config.toml 解析失败（已用默认值）：第 1 行", "Is a directory (os error 21)），不会覆盖原文件", false},
      {"directory", [](const fs::path& d) { fs::create_directories(d / "config.toml"); },
       "读取 config.toml 失败（已用默认值）：Is a directory (os error 21)。不会覆盖原文件", "", false},
      {"fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "config.toml").c_str(), 0600), 0); },
       "读取 config.toml 失败（已用默认值）：不是普通文件。不会覆盖原文件", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.prepare(d.path);
    const fs::path file = d.path / "config.toml";
    const std::string before = fs::is_regular_file(file) ? slurp(file) : "";
    Config cfg = Config::load(d.path);
    ASSERT_TRUE(cfg.load_warning);
    EXPECT_TRUE(cfg.load_warning->starts_with(c.warning_start)) << *cfg.load_warning;
    EXPECT_TRUE(cfg.load_warning->ends_with(c.warning_end)) << *cfg.load_warning;
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(slurp(file), before);  // loading never writes
    }
    cfg.polish.api_key = "sk-new";
    Status saved = cfg.save();
    if (c.kept) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(slurp(d.path / "config.toml.broken"), before);
      EXPECT_EQ(mode_of(d.path / "config.toml.broken"), 0600u);
      EXPECT_EQ(Config::load(d.path).polish.api_key, "sk-new");
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), held);
      if (fs::is_regular_file(file)) {
        EXPECT_EQ(slurp(file), before);
      }
      EXPECT_FALSE(fs::exists(d.path / "config.toml.tmp"));
    }
  }
}

TEST_F(ConfigTest, SaveFailuresNameTheirStep) {
  // The temporary file's place is taken: the default file cannot be written.
  fs::create_directories(tmp_.path / "config.toml.tmp" / "x");
  Config c = Config::load(tmp_.path);
  EXPECT_EQ(c.load_warning, "无法写入默认 config.toml：写配置失败：Is a directory (os error 21)");
  fs::remove_all(tmp_.path / "config.toml.tmp");

  fs::create_directories(tmp_.path / "config.toml" / "x");
  Status s = c.save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("替换配置失败：", 0), 0u) << s.error();

  spit(tmp_.path / "file", "x");
  c.dir = tmp_.path / "file" / "sub";
  s = c.save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("创建配置目录失败：", 0), 0u) << s.error();
}

// config.toml has its own temporary name, and is flushed like the others:
// the file before its rename, the directory after; a failed flush keeps the
// old file.
TEST_F(ConfigTest, SaveFlushesTheFileThenTheDirectory) {
  Config c = Config::load(tmp_.path);
  std::string old_text = slurp(tmp_.path / "config.toml");
  c.polish.api_key = "sk-x";
  {
    test::SyncRecorder rec([&] { return slurp(tmp_.path / "config.toml"); });
    ASSERT_TRUE(c.save());
    ASSERT_EQ(rec.names(tmp_.path), (std::vector<std::string>{"config.toml.tmp", "."}));
    EXPECT_EQ(rec.calls()[0].note, old_text);
    EXPECT_EQ(rec.calls()[1].note, c.to_toml());
  }
  test::SyncRecorder rec;
  rec.fail_with(EIO);
  c.polish.api_key = "sk-y";
  Status s = c.save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "写配置失败：Input/output error (os error 5)");
  EXPECT_EQ(Config::load(tmp_.path).polish.api_key, "sk-x");
}

TEST_F(ConfigTest, SaveReplacesA644FileWithOwnerOnly) {
  spit(tmp_.path / "config.toml", "[engine]\nactive = \"stub\"\n");
  ::chmod((tmp_.path / "config.toml").c_str(), 0644);
  Config c = Config::load(tmp_.path);
  c.polish.api_key = "sk-x";
  ASSERT_TRUE(c.save());
  EXPECT_EQ(mode_of(tmp_.path / "config.toml"), 0600u);
  EXPECT_EQ(Config::load(tmp_.path), c);
}

// --- hostile files ------------------------------------------------------------------------

// The record's invariants hold and it survives its own file text.
void expect_sane(const Config& c, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_GE(c.engine.num_threads, 1);
  EXPECT_LE(c.engine.num_threads, 8);
  EXPECT_GE(c.audio.min_record_ms, 100u);
  EXPECT_LE(c.audio.min_record_ms, 10000u);
  EXPECT_GE(c.audio.max_record_secs, 5u);
  EXPECT_LE(c.audio.max_record_secs, 600u);
  EXPECT_GE(c.audio.voice_lock_threshold, 0.3f);
  EXPECT_LE(c.audio.voice_lock_threshold, 0.95f);
  EXPECT_LE(c.history.limit, 2000u);
  EXPECT_GE(c.polish.timeout_ms, 500u);
  EXPECT_LE(c.polish.timeout_ms, 20000u);
  EXPECT_GE(c.lan.port, 1024);
  EXPECT_EQ(normalize_mode(c.insert.mode), c.insert.mode);
  for (const auto& [app, mode] : c.insert.per_app) EXPECT_EQ(normalize_mode(mode), mode);
  Result<std::string> level = normalize_level(c.polish.level);
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, c.polish.level);
  EXPECT_EQ(json::parse(c.to_json()).size(), 43u);
  Config back = Config::defaults();
  back.dir = c.dir;
  back.load_warning = c.load_warning;
  Status s = back.merge_toml(c.to_toml());
  ASSERT_TRUE(s) << s.error();
  back.load_warning = c.load_warning;
  EXPECT_EQ(back, c);
}

// Loads `bytes` as config.toml in a fresh directory; the expected outcome is
// the file name's prefix: ok-, broken- (backup + warning) or unreadable-.
Config replay(const std::string& name, const std::string& bytes) {
  SCOPED_TRACE(name);
  TempDir d;
  spit(d.path / "config.toml", bytes);
  Config c = Config::load(d.path);
  EXPECT_EQ(slurp(d.path / "config.toml"), bytes);
  fs::path broken = d.path / "config.toml.broken";
  if (name.rfind("ok-", 0) == 0) {
    EXPECT_FALSE(c.load_warning) << *c.load_warning;
    EXPECT_FALSE(fs::exists(broken));
  } else if (name.rfind("broken-", 0) == 0) {
    EXPECT_TRUE(c.load_warning && c.load_warning->find("原文件备份在") != std::string::npos);
    EXPECT_EQ(slurp(broken), bytes);
  } else if (name.rfind("unreadable-", 0) == 0) {
    EXPECT_TRUE(c.load_warning && c.load_warning->rfind("读取 config.toml 失败", 0) == 0);
    EXPECT_TRUE(c.load_warning && c.load_warning->find("原文件备份在") != std::string::npos);
    EXPECT_EQ(slurp(broken), bytes);
  } else {
    ADD_FAILURE() << "corpus file without outcome prefix";
  }
  if (!name.starts_with("ok-")) {
    // Defaults, apart from the directory and the warning.
    Config d0 = Config::load(fs::path(c.dir));
    d0.load_warning = c.load_warning;
    EXPECT_EQ(c, d0);
  }
  expect_sane(c, name);
  return c;
}

TEST_F(ConfigTest, HostileCorpusNeverCrashesOrLosesTheFile) {
  fs::path corpus = src_dir() / "testdata" / "config" / "corpus";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 20u);
  for (const fs::path& f : files) replay(f.filename().string(), slurp(f));
}

TEST_F(ConfigTest, HostileCorpusSpotChecks) {
  fs::path corpus = src_dir() / "testdata" / "config" / "corpus";
  auto load = [&](const char* name) { return replay(name, slurp(corpus / name)); };
  EXPECT_EQ(load("ok-nan-threshold.toml").audio.voice_lock_threshold, 0.62f);
  EXPECT_EQ(load("ok-inf-threshold.toml").audio.voice_lock_threshold, 0.95f);
  EXPECT_EQ(load("ok-neg-inf-threshold.toml").audio.voice_lock_threshold, 0.3f);
  Config huge = load("ok-huge-float.toml");
  EXPECT_EQ(huge.audio.voice_lock_threshold, 0.95f);
  EXPECT_EQ(huge.audio.min_record_ms, 10000u);
  EXPECT_EQ(huge.audio.max_record_secs, 5u);
  Config ext = load("ok-extremes.toml");
  EXPECT_EQ(ext.engine.num_threads, 1);
  EXPECT_EQ(ext.history.limit, 2000u);
  EXPECT_EQ(ext.polish.timeout_ms, 500u);
  EXPECT_EQ(ext.lan.port, 1024);
  EXPECT_EQ(load("ok-unknown-sections.toml").engine.active, "qwen3");
  Config esc = load("ok-escapes.toml");
  EXPECT_EQ(esc.audio.device, std::string("a") + '\0' + "b\x7F\t\"q\"\\ 麦克风");
  EXPECT_EQ(esc.polish.api_key, "C:\\raw\\\"");
  Config per = load("ok-per-app-table.toml");
  EXPECT_EQ(per.insert.mode, "paste");
  EXPECT_EQ(per.insert.per_app, (PerApp{{"Terminal", "keystroke"}, {"Visual Studio Code", "paste"}}));
  EXPECT_EQ(load("ok-engine-foo.toml").engine.active, "foo");
  Config crlf = load("ok-crlf.toml");
  EXPECT_EQ(crlf.engine.active, "stub");
  EXPECT_TRUE(crlf.polish.enabled);
  Config bom = load("ok-bom.toml");
  EXPECT_EQ(bom.lan.port, 1024);
  EXPECT_EQ(bom.lan.token, "t");
}

TEST_F(ConfigTest, GeneratedHostileFiles) {
  // Huge values and deep nesting, made here rather than stored.
  std::string big(2 << 20, 'x');
  Config c = replay("ok-huge-string", "[audio]\ndevice = \"" + big + "\"\n");
  EXPECT_EQ(c.audio.device.size(), big.size());
  replay("broken-huge-unterminated", "[audio]\ndevice = \"" + big);
  replay("broken-deep-arrays", "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  replay("broken-deep-inline-tables", [] {
    std::string s = "x = ";
    for (int i = 0; i < 50000; ++i) s += "{a = ";
    s += "1";
    for (int i = 0; i < 50000; ++i) s += "}";
    return s + "\n";
  }());
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
  replay("ok-many-unknown-sections", many);
  // Keys of many parts nest a table per part inside the reader: refused
  // before it sees them, as a syntax error at the key.
  std::string dotted = "[";
  for (int i = 0; i < 2000; ++i) dotted += (i ? ".a" : "a");
  replay("broken-deep-dotted-header", dotted + "]\nk = 1\n");
  std::string key = "a";
  for (int i = 1; i < 40000; ++i) key += ".a";
  Config deep = replay("broken-deep-dotted-key", "[engine]\n" + key + " = 1\n");
  EXPECT_NE(deep.load_warning->find("：第 2 行第 32 列：键的层级太多（超过 16 段）。原文件备份在"), std::string::npos)
      << *deep.load_warning;
  std::string sixteen = "a";
  for (int i = 1; i < 16; ++i) sixteen += ".a";
  replay("ok-sixteen-part-key", sixteen + " = 1\n[a.b]\nc = [[1.5, 2.5], {d.e = \"x.y.z\"}]\n");
  replay("broken-nul-everywhere", std::string(4096, '\0'));
}

}  // namespace
}  // namespace dorv::config
