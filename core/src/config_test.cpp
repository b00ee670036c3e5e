/*
 * Pins how the configuration record behaves: its defaults, the JSON and TOML texts it is written
 * as, and what reading either text back does with odd values. The usual path is
 * Config::defaults(), then text fed in through merge_json, merge_toml or validate_toml, then a
 * look at the fields or at to_json. Both readers pull out-of-range numbers to the nearest bound,
 * but a value of the wrong type is skipped in a JSON patch and refused in file text. A failed
 * merge must leave the record exactly as it was. The literal expected paths hold only while HOME
 * is /home/tester.
 */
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
#include <set>
#include <sstream>

#include "config_settings.h"
#include "denoise.h"
#include "punct.h"
#include "testing/config_fixture.h"
#include "testing/files.h"
#include "util.h"
#include "voicelock.h"

namespace dorv::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::slurp;
using test::spit;
using test::TempDir;

// --- record and derived values -------------------------------------------------

TEST_F(ConfigTest, DefaultsAndDefaultDir) {
  Config c = Config::defaults();
  EXPECT_EQ(c.dir, "/home/tester/.dorv");
  EXPECT_EQ(c.engine.active, "sense");
  EXPECT_EQ(c.engine.num_threads, 2);
  EXPECT_EQ(c.audio.min_record_ms, 400u);
  EXPECT_EQ(c.audio.max_record_secs, 120u);
  // Compared with a float literal on purpose: the double 0.62 is a different number from the float
  // nearest to it, so EXPECT_EQ against it would fail.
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

  // An unset HOME and an empty one take different ways out: unset falls back to /tmp, while empty
  // counts as set and yields the relative path ".dorv". home_dir() treats the two alike, as the
  // next test shows.
  util::env::unset("HOME");
  util::env::set("USERPROFILE", "/Users/ann");  // plays no part in the directory
  EXPECT_EQ(Config::default_dir(), "/tmp/.dorv");
  util::env::set("HOME", "");
  EXPECT_EQ(Config::default_dir(), ".dorv");
}

TEST_F(ConfigTest, HomeShorteningAndExpansion) {
  util::env::set("HOME", "/Users/ann");
  // Home is shortened only when a separator follows it, so "/Users/anna/m" stays although it
  // begins with the same letters, and home itself stays whole. A backslash counts as a separator
  // too and is kept as it stands.
  const std::pair<const char*, const char*> shorten[] = {
      {"/Users/ann/m", "~/m"},   {"/Users/ann", "/Users/ann"}, {"/Users/anna/m", "/Users/anna/m"},
      {"/Users/ann/", "~/"},     {"relative/m", "relative/m"}, {"/x/Users/ann/m", "/x/Users/ann/m"},
      {"/Users/ann\\m", "~\\m"},
  };
  for (auto [in, want] : shorten) EXPECT_EQ(tilde_path(in), want) << in;
  // The byte FF can't occur in UTF-8, so the shown path gets U+FFFD (EF BF BD) in its place. The
  // result is for display and no longer names the same file.
  EXPECT_EQ(tilde_path(fs::path("/Users/ann/\xFF")), "~/\xEF\xBF\xBD");

  // Only a tilde followed by a separator expands. A lone "~", another account's "~bob" and a tilde
  // further inside the path are plain text.
  const std::pair<const char*, const char*> expand[] = {
      {"~/m", "/Users/ann/m"},  {"~\\m", "/Users/ann/m"}, {"~", "~"}, {"~bob/m", "~bob/m"}, {"", ""},
      {"/abs/~/x", "/abs/~/x"},
  };
  for (auto [in, want] : expand) EXPECT_EQ(expand_tilde(in), want) << in;

  // HOME empty or unset: the account's home from the password database;
  // USERPROFILE means nothing here.
  const std::string account = getpwuid(getuid())->pw_dir;
  util::env::set("USERPROFILE", "C:/Users/bob");
  // The first pass sets HOME to empty and the second removes it, so both states are checked
  // against the same password database entry.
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
  // Words are matched after trimming, including the full-width blank U+3000, and without regard to
  // case. An unknown word gives nullopt instead of an error, which leaves the fallback to the
  // caller. "type" is a known word but "typing" is not.
  const std::pair<const char*, std::optional<std::string>> modes[] = {
      {"  Type \t", "keystroke"}, {"PASTE", "paste"},
      {"粘贴", "paste"},          {"打字", "keystroke"},
      {"逐字", "keystroke"},      {"keystroke", "keystroke"},
      {"", std::nullopt},         {"auto", std::nullopt},
      {"typing", std::nullopt},   {"\u3000paste\u3000", "paste"},
  };
  for (const auto& [in, want] : modes) EXPECT_EQ(normalize_mode(in), want) << in;

  // Levels are trimmed and case-folded like modes, but an unknown one is an error, because
  // guessing would change how the text is polished.
  const std::pair<const char*, const char*> levels[] = {
      {"中", "medium"}, {" Strong ", "strong"}, {"关闭", "off"},    {"轻度", "light"},
      {"重", "strong"}, {"OFF", "off"},         {"中度", "medium"}, {"强", "strong"},
  };
  for (auto [in, want] : levels) {
    Result<std::string> r = normalize_level(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want) << in;
  }
  // The message must quote the word as it was given: " 强度 " keeps its blanks there, although
  // trimming was applied before the lookup.
  for (const char* bad : {"extreme", " 强度 ", ""}) {
    Result<std::string> r = normalize_level(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("polish.level 只能是 off / light / medium / strong，收到「") + bad + "」");
  }
}

TEST(ModeFor, ContainmentBothWaysFirstKeyWins) {
  Config c;
  c.insert.per_app = {{"Terminal", "keystroke"}};
  // A key matches when it contains the app name or is contained in it, ignoring case: "iTerm
  // Terminal" holds the key, and "Term" is held by it. The empty app name is inside every key, yet
  // it must get the general mode, so it is handled apart.
  const std::pair<const char*, const char*> cases[] = {
      {"terminal", "keystroke"},
      {"iTerm Terminal", "keystroke"},
      {"Term", "keystroke"},
      {"Safari", "paste"},
      {"", "paste"},
  };
  for (auto [app, want] : cases) EXPECT_EQ(mode_for(c, app), want) << app;

  // The app's exact name is listed with "paste", but "Code" is tried first and is contained in it,
  // so the shorter key decides. Adding a short key can therefore override a more precise one.
  c.insert.per_app = {{"Code", "keystroke"}, {"Visual Studio Code", "paste"}};
  EXPECT_EQ(mode_for(c, "Visual Studio Code"), "keystroke");  // "Code" sorts first
  c.insert.per_app = {{"visual studio code", "keystroke"}};
  EXPECT_EQ(mode_for(c, "Code"), "keystroke");
  c.insert.per_app = {{"ÄPFEL", "keystroke"}};
  EXPECT_EQ(mode_for(c, "äpfel"), "keystroke");  // full Unicode lower-casing
  // An empty key is contained in every app name, so it acts as a rule for any named app. Only the
  // empty app name is excluded, not the empty key.
  c.insert.per_app = {{"", "keystroke"}};
  EXPECT_EQ(mode_for(c, "Anything"), "keystroke");
}

TEST_F(ConfigTest, ModelsReadyPerEngine) {
  Config c = Config::load(tmp_.path);
  // The stub engine needs no files, so it is ready before anything has been created.
  c.engine.active = "stub";
  EXPECT_TRUE(c.models_ready());
  c.engine.active = "qwen3";
  touch(c.models.qwen3 / "encoder.int8.onnx");
  touch(c.models.qwen3 / "decoder.int8.onnx");
  EXPECT_FALSE(c.models_ready());
  fs::create_directories(c.models.qwen3 / "tokenizer");  // any kind of entry counts
  EXPECT_TRUE(c.models_ready());
  // An unknown engine is judged by the same files as "sense". The loop ends with "foo" active, so
  // the checks after it run under that name: model.int8.onnx alone is not enough, and tokens.txt
  // completes the pair.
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
  // Two things are easy to break here. The threshold is the float 0.62 widened to double, which
  // prints as 0.6200000047683716, and the secrets appear only as the flags lan_has_token and
  // polish_has_key. A new key must be added here in its sorted place and to the count below.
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
  // ordered_json keeps the keys in the order of the text. Plain json would sort them while
  // parsing, and the order check below could then never fail.
  nlohmann::ordered_json o = nlohmann::ordered_json::parse(c.to_json());
  EXPECT_EQ(o.size(), 43u);
  std::string prev;
  for (const auto& [k, v] : o.items()) {
    EXPECT_LT(prev, k);
    prev = k;
  }
}

TEST_F(ConfigTest, JsonReadinessFactsReadTheDisk) {
  // The same record is written out again and again without a reload. The readiness flags must
  // change with the files on disk, so to_json can't take them from stored fields.
  Config c = Config::load(tmp_.path);
  json j = json::parse(c.to_json());
  EXPECT_FALSE(j["denoise_ready"] || j["punct_ready"] || j["voice_model_ready"] || j["voice_enrolled"]);
  EXPECT_EQ(j["dir"], tmp_.path.string());  // never shortened
  touch(denoise::gtcrn_path(c.dir));
  touch(punct::model_path(c.dir));
  touch(voicelock::model_path(c.dir));
  // The stated dimension, 2, agrees with the two values in the vector.
  ASSERT_TRUE(voicelock::save(c.dir, {"m", 2, "2026-03-25 14:03:09", {0.5f, -1.25f}}));
  j = json::parse(c.to_json());
  EXPECT_TRUE(j["denoise_ready"] && j["punct_ready"] && j["voice_model_ready"] && j["voice_enrolled"]);
  // The file is present and is valid JSON, but being there isn't enough: "voice_enrolled" follows
  // from whether the print can be loaded.
  spit(c.dir / "voice_print.bin", R"({"model":"m","dim":1,"vec":[1]})");  // no created: no print
  EXPECT_FALSE(json::parse(c.to_json())["voice_enrolled"]);
}

// One patch on the defaults (with a load warning); the listed keys of the
// form afterwards. Every case succeeds and clears the warning.
TEST_F(ConfigTest, JsonPatchTable) {
  // Numbers first: a value of the right kind is clamped, so 50 ms becomes 100, and a wrong kind
  // leaves the default. For an unsigned field a negative is the wrong kind (-5 leaves 400), but
  // the signed num_threads takes -3 and clamps it to 1. 4.0 is no integer, so the threads stay at
  // 2. 18446744073709551615 must give 8: squeezed into an int before clamping it would turn into
  // -1 and end up as 1.
  struct Case {
    const char* patch;
    json want;
  };
  // A polish level switches polishing on by itself, but an explicit polish_enabled in the same
  // patch wins, even with "off". The nested privacy.enabled wins over the flat privacy_mode. In
  // insert_per_app a bad row is dropped and the good ones are kept. Keys that only report, such as
  // dir and polish_has_key, are ignored like unknown ones, which lets the whole form be sent back
  // as a patch. Valid JSON that isn't an object changes no setting but still succeeds.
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
    // j is not const, so a key absent from the form reads as null and fails the comparison. On a
    // const json the same access would be undefined.
    for (const auto& [key, v] : k.want.items()) EXPECT_EQ(j[key], v) << k.patch << " key " << key;
  }
  // The form shortens paths again on the way out, so the table above can't tell "~/m" from its
  // expansion. The field itself has to be looked at.
  Config c = Config::defaults();
  ASSERT_TRUE(c.merge_json(R"({"model_dir": "~/m"})"));
  EXPECT_EQ(c.models.dir, "/home/tester/m");  // held expanded
}

TEST_F(ConfigTest, FailingPatchesChangeNothing) {
  // The valid num_threads beside the bad value must not stick: a patch applies as a whole or not
  // at all. Engine names are compared exactly, so "Sense" and " stub" fail where a level or mode
  // would be trimmed and case-folded. With two bad values the engine is reported first.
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
  // Text that isn't JSON fails, the empty text included, unlike "null", which parses and passes as
  // a patch without settings. The wording looked for comes from the JSON library's own message.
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
  // A patch trims secrets, so blanks pasted around a key are not stored.
  ASSERT_TRUE(c.merge_json(R"({"polish_api_key": "  sk-secret-1  ", "lan_token": "\ttok-2 "})"));
  EXPECT_EQ(c.polish.api_key, "sk-secret-1");
  EXPECT_EQ(c.lan.token, "tok-2");
  std::string form = c.to_json();
  EXPECT_EQ(form.find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(form.find("tok-2"), std::string::npos);
  json j = json::parse(form);
  EXPECT_TRUE(j["polish_has_key"]);
  EXPECT_TRUE(j["lan_has_token"]);
  // A blank secret is a deletion, not "leave as it is". A caller that wants to keep the stored key
  // must leave the key out of the patch.
  ASSERT_TRUE(c.merge_json(R"({"polish_api_key": "   ", "lan_token": ""})"));
  j = json::parse(c.to_json());
  EXPECT_FALSE(j["polish_has_key"]);
  EXPECT_FALSE(j["lan_has_token"]);
  // Set directly because a patch would trim it. The flag therefore has to do its own blank check,
  // full-width blanks included, and can't just test for an empty string.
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
  // Works because this record holds no secret: the form shows only whether one is set, so a secret
  // would not survive this trip. The level arrives together with polish_enabled, and the explicit
  // flag decides.
  ASSERT_TRUE(b.merge_json(a.to_json()));
  EXPECT_EQ(b, a);
  EXPECT_EQ(b.to_json(), a.to_json());
}

// --- file text ------------------------------------------------------------------------

TEST_F(ConfigTest, DefaultTomlMatchesGoldenFile) {
  std::string golden = slurp(test::testdata("config") / "default.toml");
  ASSERT_FALSE(golden.empty());
  std::string text = Config::defaults().to_toml();
  EXPECT_EQ(text, golden);
  // Line 40 keeps nineteen blanks between "#" and "keystroke".
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // Must stop the test on a mismatch, as the next line indexes into the vector.
  ASSERT_EQ(lines.size(), 86u);
  EXPECT_EQ(lines[39].substr(0, 29), "#" + std::string(19, ' ') + "keystroke");
}

// The file's comments are for the user who opens it: no documents, plans
// or scripts they do not have, and the real place of each thing.
TEST_F(ConfigTest, WrittenCommentsNameOnlyWhatTheUserHas) {
  // Nothing here calls a save: the file read next is expected to be there after the load alone.
  Config c = Config::load(tmp_.path);
  std::string file = slurp(tmp_.path / kFileName);
  ASSERT_FALSE(file.empty());
  for (const char* word :
       {"DESIGN", "§", "M3", "M5", "路线", "R-103", "scripts/", "fetch-models", "设置 → 快捷键", "菜单栏", "Music"})
    EXPECT_EQ(file.find(word), std::string::npos) << word;
  // The comment has to name the models folder of the directory in use, not that of the default
  // one. The bracket at the end pins that the path stops right there.
  EXPECT_NE(file.find("# 模型目录：" + tilde_path(tmp_.path / "models") + "（"), std::string::npos) << file;
  EXPECT_NE(file.find("设置窗口的「通用」页"), std::string::npos);
}

TEST_F(ConfigTest, TomlValueRulesAndRoundTrip) {
  Config a = Config::defaults();
  a.engine.active = "qwen3";
  a.engine.num_threads = 8;
  // Lies under home, so the file shows it as "~/models/sv". The detector's path on the next line
  // is outside and stays absolute.
  a.models.dir = "/home/tester/models/sv";
  a.models.vad = "/elsewhere/vad.onnx";
  a.audio.device = "  Mic \"Pro\" \\ 麦克风\x01\t\n\r\b\f\x7F\x1F";
  // The file must show 0.7, not 0.699999988079071, which is the same float widened to double as
  // the JSON form does it. Reading 0.7 back gives the identical float.
  a.audio.voice_lock_threshold = 0.7f;
  a.insert.per_app = {{"Code", "keystroke"}, {"Terminal", "keystroke"}, {"a\"b", "paste"}};
  a.polish.level = "medium";
  // A level with polishing off is a pair the reader could easily lose, as a level alone turns
  // polishing on. It survives because the file states both.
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
  // A raw string literal: the backslashes here are the ones that stand in the file.
  EXPECT_NE(text.find(R"(device = "  Mic \"Pro\" \\ 麦克风\u0001\t\n\r\b\f\u007F\u001F")"), std::string::npos);
  EXPECT_NE(text.find(R"(api_key = "sk-\"quoted\"\\back")"), std::string::npos);

  Config b = Config::defaults();
  b.load_warning = "w";
  ASSERT_TRUE(b.merge_toml(text));
  EXPECT_EQ(b, a);

  // The other direction: default text read over a changed record must leave nothing of the changes
  // behind, the per-app rows and the secrets included.
  Config d = Config::defaults();
  Config e = a;
  ASSERT_TRUE(e.merge_toml(d.to_toml()));
  EXPECT_EQ(e, d);
}

// Every row of the table of settings, set to a value other than its
// default, reaches the file and comes back from it, and a JSON patch with
// the row's key sets it: a row the writers or readers missed fails here.
TEST_F(ConfigTest, EveryTableRowRoundTripsThroughBothForms) {
  std::set<std::string> json_keys, file_keys;
  for (const Setting& s : settings()) {
    std::string name = std::string(s.section) + "." + std::string(s.key);
    SCOPED_TRACE(name);
    EXPECT_TRUE(file_keys.insert(name).second);
    // Rows without a JSON key are let through first, as several of them would otherwise collide on
    // the empty name.
    EXPECT_TRUE(s.json.empty() || json_keys.insert(std::string(s.json)).second);
    Config a = Config::defaults();
    // A value of the setting's kind that differs from the default, and the
    // same as the JSON form writes it.
    json value = std::visit(
        [&](auto* field) -> json {
          using T = std::remove_pointer_t<decltype(field)>;
          // bool has to be tested before the integral branch, because it counts as an integral
          // type as well. Numbers take an end of their allowed range, so the readers' clamping
          // leaves them alone; an integer whose default already is the upper end takes the lower
          // one.
          if constexpr (std::is_same_v<T, bool>) {
            *field = !*field;
            return *field;
          } else if constexpr (std::is_same_v<T, float>) {
            *field = static_cast<float>(s.hi);
            return static_cast<double>(*field);
          } else if constexpr (std::is_integral_v<T>) {
            *field = static_cast<T>(*field == static_cast<T>(s.hi) ? s.lo : s.hi);
            return *field;
          } else if constexpr (std::is_same_v<T, std::string>) {
            *field = s.text == Text::Mode     ? "keystroke"
                     : s.text == Text::Level  ? "medium"
                     : s.text == Text::Engine ? "qwen3"
                                              : "x-" + std::string(s.key);
            // Words with a fixed set of values must be known ones: a patch refuses an unknown
            // level or engine and passes over an unknown mode. Other text starts with "x-" and
            // differs from row to row, so a value that lands in a neighbouring field shows up.
            return *field;
          } else if constexpr (std::is_same_v<T, fs::path>) {
            *field = "/x/" + std::string(s.key);
            // Outside home, so shortening leaves it alone and the path can be compared as it is.
            return field->string();
          } else {
            *field = {{"App", "keystroke"}};
            return per_app_to_json(*field);
          }
        },
        s.ref(a));
    // Without a real difference from the defaults the trips below would pass even if the row were
    // never written or read.
    ASSERT_NE(a, Config::defaults());

    Config from_file = Config::defaults();
    ASSERT_TRUE(from_file.merge_toml(a.to_toml()));
    EXPECT_EQ(from_file, a);
    // The shell's text shows every setting but the secrets.
    Config shown = Config::defaults();
    ASSERT_TRUE(shown.merge_toml(a.to_toml_for_shell()));
    // For a secret row the shell's text must lose the value, so the record read from it has to
    // differ from a. For other rows it has to be equal.
    EXPECT_EQ(shown == a, !s.secret);

    if (s.json.empty()) continue;
    Config from_patch = Config::defaults();
    ASSERT_TRUE(from_patch.merge_json(json{{s.json, value}}.dump()));
    // Only the level was changed in a, so its flag is still off, while the patch has switched it
    // on. The file trip above needs no such step, as the file carries the flag itself.
    if (s.json == "polish_level") from_patch.polish.enabled = a.polish.enabled;  // a level turns polish on
    EXPECT_EQ(from_patch, a);
    // A secret can be set through its key but must not be listed under it in the form.
    EXPECT_EQ(json::parse(a.to_json()).contains(std::string(s.json)), !s.secret);
  }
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
  // Each hidden key is replaced by exactly one comment line, which keeps the 86 lines of the full
  // text and so the line numbers a reader's error message gives.
  EXPECT_EQ(std::count(shell.begin(), shell.end(), '\n'), 86);

  // Saved back unchanged (or with other edits): the stored secrets stay.
  Result<Config> back = c.validate_toml(shell);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->polish.api_key, "sk-live-123");
  EXPECT_EQ(back->lan.token, "T0KEN-xyz");
  EXPECT_EQ(back->to_toml(), c.to_toml());

  // An explicit key line still sets the secret.
  std::string edited = shell;
  // The length is taken from the same literal because it is in bytes, and the Chinese characters
  // take several each.
  edited.replace(edited.find("# api_key 已设置（不在此显示；保存时保留原值）"),
                 std::string("# api_key 已设置（不在此显示；保存时保留原值）").size(), "api_key = \" sk-new \"");
  // A missing token line keeps the stored value, while a line with an empty string clears it. The
  // two must stay distinct.
  edited.replace(edited.find("# token 已设置（不在此显示；保存时保留原值）"),
                 std::string("# token 已设置（不在此显示；保存时保留原值）").size(), "token = \"\"");
  back = c.validate_toml(edited);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->polish.api_key, " sk-new ");  // file keys are taken as written
  EXPECT_EQ(back->lan.token, "");

  Config none = Config::defaults();
  // A key made of blanks counts as not set, just as in the JSON form's flag.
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
    // Left null where the merge must succeed. Where it is set, want is not looked at.
    const char* error = nullptr;
  };
  // File integers are clamped only if they fit the field's type: port 80 becomes 1024, but 70000
  // is more than 16 bits hold and is refused, where a patch would give 65535. 4294967296 (2 to the
  // 32nd) is refused likewise. nan has no nearest bound and leaves the default, while -inf goes to
  // 0.3. An unknown mode is passed over, but a value of the wrong type fails. Unknown sections and
  // keys are ignored.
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
  // merge_toml lets an unknown engine name through, as its table shows with "foo"; validate_toml
  // is the stricter step that refuses it. Its wording also differs from the message merge_json
  // gives for the same mistake.
  Config c = Config::defaults();
  Result<Config> r = c.validate_toml("[engine]\nactive = \"foo\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "engine.active 只能是 sense / qwen3 / stub，收到「foo」");
  r = c.validate_toml("[polish]\nlevel = \"max\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "polish.level 只能是 off / light / medium / strong，收到「max」");
  // Checking doesn't mean refusing all odd values: 1 ms is still raised to 100, so the returned
  // record can differ from what the text says.
  r = c.validate_toml("[engine]\nactive = \"stub\"\n[audio]\nmin_record_ms = 1\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->engine.active, "stub");
  EXPECT_EQ(r->audio.min_record_ms, 100u);
  EXPECT_EQ(c, Config::defaults());  // the given record is never touched
}

}  // namespace
}  // namespace dorv::config
