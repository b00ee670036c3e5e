/*
 * Checks the path of a configuration record between config.toml and memory, against real files in
 * temporary directories. The first half loads and saves: defaults written for a missing file,
 * environment overrides, the backup of an unusable file, and the write, flush and rename steps of
 * a save with their error texts. The second half feeds damaged or extreme files through replay,
 * which reads the expected outcome from the name's prefix and hands the record to expect_sane.
 * That helper checks ranges and words, then writes the record as text and merges it back, so each
 * replayed input also tests the writer.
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
#include "testing/sync.h"
#include "util.h"
#include "voicelock.h"

namespace dorv::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::mode_of;
using test::slurp;
using test::spit;
using test::TempDir;

// --- loading and saving -----------------------------------------------------------------

TEST_F(ConfigTest, MissingFileIsCreatedFromDefaultsUnderConfigDir) {
  fs::path dir = tmp_.path / "new" / "nested";
  util::env::set("DORV_CONFIG_DIR", dir.string());
  Config c = Config::load();
  EXPECT_EQ(c.dir, dir);
  // The streamed operand is evaluated only when the expectation fails, so the optional is
  // dereferenced only when it holds a warning.
  EXPECT_FALSE(c.load_warning) << *c.load_warning;
  EXPECT_EQ(c.models.dir, dir / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09");
  EXPECT_EQ(c.models.vad, dir / "models" / "silero_vad.onnx");
  EXPECT_EQ(c.models.qwen3, dir / "models" / "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25");
  EXPECT_EQ(slurp(dir / "config.toml"), c.to_toml());
  EXPECT_EQ(mode_of(dir / "config.toml"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));

  // The second load takes the other path: it reads the file the first one wrote. Equality covers
  // every member, load_warning included.
  Config again = Config::load();
  EXPECT_EQ(again, c);
  // An explicit directory wins over the environment.
  EXPECT_EQ(Config::load(tmp_.path / "other").dir, tmp_.path / "other");
}

TEST_F(ConfigTest, EnvironmentOverridesWinOverTheFile) {
  spit(tmp_.path / "config.toml", "[engine]\nactive = \"qwen3\"\n[models]\ndir = \"/from/file\"\n");
  // The tilde and the trailing space show that an override is copied as it stands, neither
  // expanded nor trimmed.
  util::env::set("DORV_MODEL_DIR", "~/not-expanded ");
  util::env::set("DORV_ENGINE", "Custom");
  util::env::set("DORV_VAD_MODEL", "/v.onnx");
  // A variable set to the empty string still counts as an override and clears the path; only an
  // unset one leaves the record's value.
  util::env::set("DORV_QWEN3_DIR", "");
  Config c = Config::load(tmp_.path);
  EXPECT_FALSE(c.load_warning);
  EXPECT_EQ(c.engine.active, "Custom");
  EXPECT_EQ(c.models.dir, "~/not-expanded ");
  EXPECT_EQ(c.models.vad, "/v.onnx");
  EXPECT_EQ(c.models.qwen3, "");

  // With no file, the first save already holds the overridden value.
  TempDir fresh;
  // DORV_VAD_MODEL stays set from above, which is why the fresh record still has /v.onnx.
  util::env::unset("DORV_ENGINE");
  util::env::set("DORV_MODEL_DIR", "/opt/sv");
  Config f = Config::load(fresh.path);
  EXPECT_EQ(f.models.dir, "/opt/sv");
  EXPECT_EQ(f.models.vad, "/v.onnx");
  // The overrides have to be applied before the default file is written, or the file would hold
  // the built-in model directory while the record holds /opt/sv.
  EXPECT_NE(slurp(fresh.path / "config.toml").find("dir = \"/opt/sv\"\n"), std::string::npos);
}

TEST_F(ConfigTest, BrokenFileIsKeptAsBackupAndDefaultsUsed) {
  // The key is well formed and only the level is bad. A merge is all or nothing, so api_key must
  // come out empty in the record and survive only in the backup.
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
  // The source was set to 0644 above, so 0600 here proves that the copy, which holds a key, does
  // not inherit the wider mode.
  EXPECT_EQ(mode_of(broken), 0600u);
  EXPECT_EQ(slurp(tmp_.path / "config.toml"), original);  // untouched until the next save
  EXPECT_EQ(c.engine.active, "stub");                     // overrides still apply
  EXPECT_EQ(c.polish.api_key, "");
  EXPECT_FALSE(json::parse(c.to_json())["load_warning"].is_null());

  // The next save replaces the broken file; a later load is clean again.
  ASSERT_TRUE(c.merge_json("{}"));
  // The empty patch before this changes no setting, but as a successful merge it clears
  // load_warning. The save then replaces the bad file with the defaults plus the stub override.
  ASSERT_TRUE(c.save());
  EXPECT_FALSE(Config::load(tmp_.path).load_warning);
  EXPECT_EQ(slurp(broken), original);
}

// A file that cannot be used may hold the API key and the LAN token: it is
// kept aside before any save replaces it, and when no copy can be made it is
// never replaced in this run (a FIFO is not waited on).
TEST_F(ConfigTest, FileThatFailsToLoadIsKeptOrNeverOverwritten) {
  // The byte 0xFF occurs in no valid UTF-8 text, so this file fails while being read, before any
  // TOML parsing.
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
         // A directory takes the backup's name, so the copy fails with EISDIR, the error 21 in the
         // expected warning. Without a copy, the original must stay.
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
    // Only a regular file is read here: opening a FIFO that has no writer would block the test,
    // and a directory has no text.
    const std::string before = fs::is_regular_file(file) ? slurp(file) : "";
    Config cfg = Config::load(d.path);
    ASSERT_TRUE(cfg.load_warning);
    EXPECT_TRUE(cfg.load_warning->starts_with(c.warning_start)) << *cfg.load_warning;
    // An empty warning_end matches any text, so the directory and FIFO cases are checked by their
    // start alone.
    EXPECT_TRUE(cfg.load_warning->ends_with(c.warning_end)) << *cfg.load_warning;
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(slurp(file), before);  // loading never writes
    }
    // A changed key makes the new text differ from the old one, so the checks below can tell a
    // replaced file from an untouched one.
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
      // The refusal must leave no temporary behind, since that would be a stray file with the new
      // key in it.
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

  // Now the temporary can be written but its target is a directory, so the rename is the step that
  // fails. Only the prefix is compared, which leaves the system's error text open.
  fs::create_directories(tmp_.path / "config.toml" / "x");
  Status s = c.save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("替换配置失败：", 0), 0u) << s.error();

  spit(tmp_.path / "file", "x");
  // The parent is a regular file, so the directory cannot be created and the save stops before
  // writing anything.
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
    // The callback reads config.toml at the moment of each flush. The first note must be the old
    // text, because the rename has not happened yet, and the second the new text, because the
    // directory is flushed after it.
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
  // The key from the earlier successful save is still there: the failed flush stopped the save
  // before its rename.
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
  // Normalising a stored word must give the same word back, so the record holds the normal form
  // and not just something that could be normalised.
  EXPECT_EQ(normalize_mode(c.insert.mode), c.insert.mode);
  for (const auto& [app, mode] : c.insert.per_app) EXPECT_EQ(normalize_mode(mode), mode);
  Result<std::string> level = normalize_level(c.polish.level);
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, c.polish.level);
  // The count does not depend on the values: 35 settings that are not secret, the two flags that
  // stand for the secrets, and six further facts such as load_warning.
  EXPECT_EQ(json::parse(c.to_json()).size(), 43u);
  // Starting from the defaults exposes a setting the writer leaves out, as it would come back with
  // its default. The directory is copied because the file does not carry it.
  Config back = Config::defaults();
  back.dir = c.dir;
  back.load_warning = c.load_warning;
  Status s = back.merge_toml(c.to_toml());
  ASSERT_TRUE(s) << s.error();
  // The successful merge has just cleared the warning, so it is put back before the whole records
  // are compared.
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
  // Loading must leave an existing file byte for byte as it was, whatever the outcome.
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
    // This function returns a value, so the ASSERT macros, which return without one, cannot be
    // used in it. A failure is recorded and the run goes on.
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
  fs::path corpus = test::testdata("config") / "corpus";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  // Looping over too few files would pass quietly, so a minimum is required. The sort above gives
  // a stable order, which directory iteration does not promise.
  ASSERT_GE(files.size(), 20u);
  for (const fs::path& f : files) replay(f.filename().string(), slurp(f));
}

TEST_F(ConfigTest, HostileCorpusSpotChecks) {
  fs::path corpus = test::testdata("config") / "corpus";
  auto load = [&](const char* name) { return replay(name, slurp(corpus / name)); };
  // NaN cannot be clamped into a range, so the default 0.62 stays, while the infinities below land
  // on the ends 0.95 and 0.3.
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
  // The NUL is added as a single character because a literal converted to std::string would end at
  // it.
  EXPECT_EQ(esc.audio.device, std::string("a") + '\0' + "b\x7F\t\"q\"\\ 麦克风");
  EXPECT_EQ(esc.polish.api_key, "C:\\raw\\\"");
  Config per = load("ok-per-app-table.toml");
  EXPECT_EQ(per.insert.mode, "paste");
  EXPECT_EQ(per.insert.per_app, (PerApp{{"Terminal", "keystroke"}, {"Visual Studio Code", "paste"}}));
  // Loading accepts an unknown engine name; checking it is left to validate_toml.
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
  // The text is 2 << 20 = 2097152 bytes long. It must be taken whole, and expect_sane also writes
  // it out and reads it back.
  Config c = replay("ok-huge-string", "[audio]\ndevice = \"" + big + "\"\n");
  EXPECT_EQ(c.audio.device.size(), big.size());
  replay("broken-huge-unterminated", "[audio]\ndevice = \"" + big);
  // A reader that recurses per bracket could run out of stack at 100000 levels, so this must end
  // as an ordinary parse failure with a backup.
  replay("broken-deep-arrays", "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  replay("broken-deep-inline-tables", [] {
    std::string s = "x = ";
    for (int i = 0; i < 50000; ++i) s += "{a = ";
    s += "1";
    for (int i = 0; i < 50000; ++i) s += "}";
    return s + "\n";
  }());
  std::string many;
  // These are 20000 tables side by side, not nested: breadth is accepted, and unknown sections do
  // not fail the load.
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
  // Sixteen parts are the most a key may have. The dots in 1.5 and in the quoted text belong to
  // values, not to keys.
  replay("ok-sixteen-part-key", sixteen + " = 1\n[a.b]\nc = [[1.5, 2.5], {d.e = \"x.y.z\"}]\n");
  // NUL bytes are valid UTF-8, so this gets past the reading step and fails in the parser, hence
  // broken- and not unreadable-.
  replay("broken-nul-everywhere", std::string(4096, '\0'));
}

}  // namespace
}  // namespace dorv::config
