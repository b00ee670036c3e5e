#include "config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "denoise.h"
#include "fsutil.h"
#include "polish.h"
#include "punct.h"
#include "tomlcheck.h"
#include "util.h"
#include "voicelock.h"

namespace dorv::config {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSenseDir = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
constexpr const char* kVadFile = "silero_vad.onnx";
constexpr const char* kQwen3Dir = "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25";
constexpr const char* kPolishEndpoint = "https://api.deepseek.com";
constexpr const char* kExampleMirror = "https://mirror.example.com/dorv-models";

// Clamps a threshold arriving as a double into 0.3..0.95 as an f32. Clamping
// before narrowing keeps huge values defined; NaN gives none (kept as is).
std::optional<float> threshold_from(double d) {
  if (std::isnan(d)) return std::nullopt;
  d = std::clamp(d, static_cast<double>(0.3f), static_cast<double>(0.95f));
  return static_cast<float>(d);
}

std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// --- record and derived values ------------------------------------------------

fs::path Config::default_dir() {
  std::optional<std::string> home = util::env::get("HOME");
  return fs::path(home ? *home : std::string("/tmp")) / ".dorv";
}

Config Config::defaults() {
  Config c;
  c.dir = default_dir();
  c.models.dir = c.dir / "models" / kSenseDir;
  c.models.vad = c.dir / "models" / kVadFile;
  c.models.qwen3 = c.dir / "models" / kQwen3Dir;
  // No built-in mirror or upload address: downloads go to the models' own
  // release archives and nothing is uploaded until the user names a server.
  c.polish.endpoint = kPolishEndpoint;
  return c;
}

std::string home_dir() {
  if (auto h = util::env::get("HOME"); h && !h->empty()) return *h;
  // Without $HOME, the account's home as the password database records it.
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::string tilde_path(const fs::path& path) {
  std::string text = path_text(path);
  std::string home = home_dir();
  if (!home.empty() && text.size() > home.size() && text.compare(0, home.size(), home) == 0 &&
      (text[home.size()] == '/' || text[home.size()] == '\\'))
    return "~" + text.substr(home.size());
  return text;
}

fs::path expand_tilde(std::string_view text) {
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    std::string home = home_dir();
    std::string rest(text.substr(2));
    return home.empty() ? fs::path(rest) : fs::path(home) / rest;
  }
  return fs::path(std::string(text));
}

std::optional<std::string> normalize_mode(std::string_view text) {
  std::string t = util::ascii_lower(util::trim(text));
  if (t == "paste" || t == "粘贴") return "paste";
  if (t == "keystroke" || t == "type" || t == "打字" || t == "逐字") return "keystroke";
  return std::nullopt;
}

Result<std::string> normalize_level(std::string_view text) {
  if (auto level = polish::parse_level(text)) return std::string(polish::level_name(*level));
  return err("polish.level 只能是 off / light / medium / strong，收到「" + std::string(text) + "」");
}

std::string mode_for(const Config& cfg, std::string_view app) {
  std::string name = util::to_lower(app);
  if (name.empty()) return cfg.insert.mode;
  for (const auto& [key, mode] : cfg.insert.per_app) {
    std::string k = util::to_lower(key);
    if (k.find(name) != std::string::npos || name.find(k) != std::string::npos) return mode;
  }
  return cfg.insert.mode;
}

bool Config::models_ready() const {
  if (engine.active == "stub") return true;
  if (engine.active == "qwen3")
    return present(models.qwen3 / "encoder.int8.onnx") && present(models.qwen3 / "decoder.int8.onnx") &&
           present(models.qwen3 / "tokenizer");
  return present(models.dir / "model.int8.onnx") && present(models.dir / "tokens.txt");
}

fs::path Config::failed_clip_path() const { return dir / "pending" / "last_failed.wav"; }

// --- JSON form ----------------------------------------------------------------

json per_app_to_json(const PerApp& per_app) {
  json o = json::object();
  for (const auto& [app, mode] : per_app) o[app] = mode;
  return o;
}

std::string Config::to_json() const {
  json j = json::object();
  j["denoise"] = audio.denoise;
  j["denoise_ready"] = present(denoise::gtcrn_path(dir));
  j["device"] = audio.device;
  j["diag_upload_url"] = diag.upload_url;
  j["dir"] = path_text(dir);
  j["engine"] = engine.active;
  j["history_enabled"] = history.enabled;
  j["history_limit"] = history.limit;
  j["hotkey"] = hotkey.keys;
  j["insert_mode"] = insert.mode;
  j["insert_per_app"] = per_app_to_json(insert.per_app);
  j["lan_allow_lan"] = lan.allow_lan;
  j["lan_enabled"] = lan.enabled;
  j["lan_has_token"] = !lan.token.empty();
  j["lan_port"] = lan.port;
  j["launch_at_login"] = ui.launch_at_login;
  j["load_warning"] = load_warning ? json(*load_warning) : json(nullptr);
  j["max_record_secs"] = audio.max_record_secs;
  j["min_record_ms"] = audio.min_record_ms;
  j["mini_window"] = ui.mini_window;
  j["model_dir"] = tilde_path(models.dir);
  j["model_mirror"] = models.mirror;
  j["model_proxy"] = models.proxy;
  j["num_threads"] = engine.num_threads;
  j["onboarding_done"] = ui.onboarding_done;
  j["onboarding_probe_done"] = ui.onboarding_probe_done;
  j["pause_media"] = audio.pause_media;
  j["polish_enabled"] = polish.enabled;
  j["polish_endpoint"] = polish.endpoint;
  j["polish_has_key"] = !util::is_blank(polish.api_key);
  j["polish_level"] = polish.level;
  j["polish_model"] = polish.model;
  j["polish_timeout_ms"] = polish.timeout_ms;
  j["privacy_mode"] = privacy.enabled;
  j["punct"] = audio.punct;
  j["punct_ready"] = present(punct::model_path(dir));
  j["qwen3_dir"] = tilde_path(models.qwen3);
  j["source_lock"] = audio.source_lock;
  j["vad_model"] = tilde_path(models.vad);
  j["voice_enrolled"] = voicelock::load(dir).has_value();
  j["voice_lock"] = audio.voice_lock;
  // Widened on purpose: the shell sees the f32's exact value (0.6200000047683716).
  j["voice_lock_threshold"] = static_cast<double>(audio.voice_lock_threshold);
  j["voice_model_ready"] = present(voicelock::model_path(dir));
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Patch look-ups: a missing key or a value of another type gives none.
const json* member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> str(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> boolean(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A JSON integer from 0 up (wider than any field; callers clamp).
std::optional<uint64_t> non_negative(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

template <class T>
T clamp_u64(uint64_t v, T lo, T hi) {
  return static_cast<T>(std::clamp<uint64_t>(v, lo, hi));
}

}  // namespace

Status Config::merge_json(std::string_view patch) {
  json p;
  try {
    p = json::parse(patch);
  } catch (const json::exception& e) {
    return err(util::lossy_utf8(e.what()));  // it may quote the offending raw byte
  }
  Config c = clone();
  if (auto v = str(p, "engine")) {
    if (*v != "sense" && *v != "qwen3" && *v != "stub")
      return err("engine 只能是 sense/qwen3/stub，收到「" + *v + "」");
    c.engine.active = *v;
  }
  if (const json* v = member(p, "num_threads"); v && v->is_number_integer()) {
    c.engine.num_threads = v->is_number_unsigned() ? clamp_u64<int32_t>(v->get<uint64_t>(), 1, 8)
                                                   : static_cast<int32_t>(std::clamp<int64_t>(v->get<int64_t>(), 1, 8));
  }
  if (auto v = str(p, "model_dir")) c.models.dir = expand_tilde(*v);
  if (auto v = str(p, "vad_model")) c.models.vad = expand_tilde(*v);
  if (auto v = str(p, "qwen3_dir")) c.models.qwen3 = expand_tilde(*v);
  if (auto v = non_negative(p, "min_record_ms")) c.audio.min_record_ms = clamp_u64<uint32_t>(*v, 100, 10000);
  if (auto v = non_negative(p, "max_record_secs")) c.audio.max_record_secs = clamp_u64<uint32_t>(*v, 5, 600);
  if (auto v = str(p, "device")) c.audio.device = *v;
  if (auto v = boolean(p, "history_enabled")) c.history.enabled = *v;
  if (auto v = boolean(p, "privacy_mode")) c.privacy.enabled = *v;
  if (auto v = boolean(p, "pause_media")) c.audio.pause_media = *v;
  if (auto v = boolean(p, "denoise")) c.audio.denoise = *v;
  if (auto v = str(p, "model_mirror")) c.models.mirror = util::trim(*v);
  if (auto v = str(p, "model_proxy")) c.models.proxy = util::trim(*v);
  if (auto v = boolean(p, "onboarding_done")) c.ui.onboarding_done = *v;
  if (auto v = boolean(p, "onboarding_probe_done")) c.ui.onboarding_probe_done = *v;
  if (auto v = boolean(p, "voice_lock")) c.audio.voice_lock = *v;
  if (const json* v = member(p, "voice_lock_threshold"); v && v->is_number()) {
    if (auto t = threshold_from(v->get<double>())) c.audio.voice_lock_threshold = *t;
  }
  if (auto v = boolean(p, "source_lock")) c.audio.source_lock = *v;
  if (auto v = boolean(p, "punct")) c.audio.punct = *v;
  if (auto v = str(p, "insert_mode")) {
    if (auto m = normalize_mode(*v)) c.insert.mode = *m;
  }
  if (const json* v = member(p, "insert_per_app"); v && v->is_object()) {
    PerApp map;
    for (const auto& [app, mode] : v->items()) {
      if (!mode.is_string()) continue;
      if (auto m = normalize_mode(mode.get<std::string>())) map[app] = *m;
    }
    c.insert.per_app = std::move(map);
  }
  if (const json* v = member(p, "privacy"); v && v->is_object()) {
    if (auto e = boolean(*v, "enabled")) c.privacy.enabled = *e;
  }
  if (auto v = non_negative(p, "history_limit")) c.history.limit = std::min<uint64_t>(*v, 2000);
  if (auto v = str(p, "hotkey")) c.hotkey.keys = *v;
  if (auto v = boolean(p, "polish_enabled")) c.polish.enabled = *v;
  if (auto v = str(p, "polish_level")) {
    Result<std::string> level = normalize_level(*v);
    if (!level) return err(level.error());
    c.polish.level = *level;
    if (!member(p, "polish_enabled")) c.polish.enabled = c.polish.level != "off";
  }
  if (auto v = str(p, "polish_endpoint")) c.polish.endpoint = *v;
  if (auto v = str(p, "polish_model")) c.polish.model = *v;
  if (auto v = str(p, "polish_api_key")) c.polish.api_key = util::trim(*v);
  if (auto v = boolean(p, "lan_enabled")) c.lan.enabled = *v;
  // Ports above 65535 do not fit the field: they take its top.
  if (auto v = non_negative(p, "lan_port")) c.lan.port = clamp_u64<uint16_t>(*v, 1024, 65535);
  if (auto v = str(p, "lan_token")) c.lan.token = util::trim(*v);
  if (auto v = boolean(p, "lan_allow_lan")) c.lan.allow_lan = *v;
  if (auto v = str(p, "diag_upload_url")) c.diag.upload_url = util::trim(*v);
  if (auto v = non_negative(p, "polish_timeout_ms")) c.polish.timeout_ms = clamp_u64<uint64_t>(*v, 500, 20000);
  if (auto v = boolean(p, "launch_at_login")) c.ui.launch_at_login = *v;
  if (auto v = boolean(p, "mini_window")) c.ui.mini_window = *v;
  c.load_warning.reset();
  *this = std::move(c);
  return {};
}

// --- file text ------------------------------------------------------------------

namespace {

// Bytes that are not UTF-8 (only a path can hold them) become U+FFFD: the
// file must stay readable.
std::string toml_str(std::string_view raw) { return util::toml_basic_string(util::lossy_utf8(raw)); }

std::string flag(bool b) { return b ? "true" : "false"; }

std::string inline_table(const PerApp& per_app) {
  std::string out = "{";
  bool first = true;
  for (const auto& [app, mode] : per_app) {
    if (!first) out += ", ";
    first = false;
    out += toml_str(app) + " = " + toml_str(mode);
  }
  return out + "}";
}

// The line the shell sees in place of a secret's key line.
std::string redacted(std::string_view key, bool set) {
  return "# " + std::string(key) + (set ? " 已设置（不在此显示；保存时保留原值）" : " 未设置");
}

struct Writer {
  std::string out;
  void line(std::string_view l) {
    out += l;
    out += '\n';
  }
  void kv(std::string_view key, const std::string& value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
  }
};

std::string write_toml(const Config& c, bool for_shell) {
  Writer w;
  w.line("# Dorv 配置（保存即整份重写；改完不需要重启，下次录音生效）");
  w.line("#");
  w.line("# engine.active: sense（默认，快且省内存）| qwen3（短句精度档，内存约 1.6G）| stub（自测）");
  w.line("# 模型目录：scripts/fetch-models.sh 会把模型装到 ~/.dorv/models");
  w.line("# 快捷键在应用内「设置 → 快捷键」里改，这里同步保存一份");
  w.line("");
  w.line("[engine]");
  w.kv("active", toml_str(c.engine.active));
  w.kv("num_threads", std::to_string(c.engine.num_threads));
  w.line("");
  w.line("[models]");
  w.kv("dir", toml_str(tilde_path(c.models.dir)));
  w.kv("vad", toml_str(tilde_path(c.models.vad)));
  w.kv("qwen3", toml_str(tilde_path(c.models.qwen3)));
  w.line("# 模型下载镜像：留空走官方 GitHub release；填了就用「镜像地址 + 文件名」，例如");
  w.line(std::string("# ") + kExampleMirror + "（把同批发布文件平铺在根目录即可）");
  w.kv("mirror", toml_str(c.models.mirror));
  w.kv("proxy", toml_str(c.models.proxy));
  w.line("");
  w.line("[audio]");
  w.line("# 短于此长度的录音按「太短」处理（DESIGN §4.5）");
  w.kv("min_record_ms", std::to_string(c.audio.min_record_ms));
  w.line("# 单次录音上限，超时自动结束");
  w.kv("max_record_secs", std::to_string(c.audio.max_record_secs));
  w.line("# 输入设备名，空 = 系统默认");
  w.kv("device", toml_str(c.audio.device));
  w.line("# 录音时暂停其它播放器（Music / Spotify），松手后恢复");
  w.kv("pause_media", flag(c.audio.pause_media));
  w.line("# 背景降噪（GTCRN）：照顾「语音保真」，说话时几乎不动，只在噪声段压");
  w.kv("denoise", flag(c.audio.denoise));
  w.line("# 只录我的声音（声纹门控）：需要先在设置里「录 10 秒声纹」，默认关");
  w.kv("voice_lock", flag(c.audio.voice_lock));
  w.line("# 低于这个相似度就把这段丢掉（0.3–0.95，默认 0.62）");
  w.kv("voice_lock_threshold", util::f32_text(c.audio.voice_lock_threshold));
  w.kv("source_lock", flag(c.audio.source_lock));
  w.line("# 标点模型（可选，65MB）：装了就用它补逗号/句号，没装就只在句末补「。」");
  w.kv("punct", flag(c.audio.punct));
  w.line("");
  w.line("# [insert] 上屏方式（M3）：paste = 写剪贴板后合成粘贴（默认，最快最稳）");
  w.line("#                   keystroke = 逐字打字（安全输入/某些终端/网页编辑器更可靠）");
  w.line("[insert]");
  w.kv("mode", toml_str(c.insert.mode));
  w.line("# 按前台应用覆盖：应用名（大小写不敏感，支持包含匹配）→ 方式");
  w.kv("per_app", inline_table(c.insert.per_app));
  w.line("");
  w.line("[history]");
  w.kv("enabled", flag(c.history.enabled));
  w.kv("limit", std::to_string(c.history.limit));
  w.line("");
  w.line("[privacy]");
  w.line("# 隐私模式：不写历史、不落盘失败音频、浮层不显示识别文本（DESIGN §10.2）");
  w.line("# 开启后「重试上次失败」不可用（失败录音不留盘）");
  w.kv("enabled", flag(c.privacy.enabled));
  w.line("");
  w.line("[polish]");
  w.line("# 可选润色：off（默认，全程本地）| light | medium | strong");
  w.line("# 开启后，转写文本会发到下面这个兼容 OpenAI 的服务端做整理（DESIGN §9.6）");
  w.kv("enabled", flag(c.polish.enabled));
  w.kv("level", toml_str(c.polish.level));
  w.kv("endpoint", toml_str(c.polish.endpoint));
  w.kv("model", toml_str(c.polish.model));
  if (for_shell)
    w.line(redacted("api_key", !util::is_blank(c.polish.api_key)));
  else
    w.kv("api_key", toml_str(c.polish.api_key));
  w.kv("timeout_ms", std::to_string(c.polish.timeout_ms));
  w.line("");
  w.line("[lan]");
  w.line("# 局域网听写接口（M5 路线②）：别的设备把 WAV 发过来，本机识别后回文字。默认关。");
  w.line("# 默认只监听 127.0.0.1；allow_lan = true 才监听 0.0.0.0（这时一定要配 token）");
  w.kv("enabled", flag(c.lan.enabled));
  w.kv("port", std::to_string(c.lan.port));
  if (for_shell)
    w.line(redacted("token", !c.lan.token.empty()));
  else
    w.kv("token", toml_str(c.lan.token));
  w.kv("allow_lan", flag(c.lan.allow_lan));
  w.line("");
  w.line("[diag]");
  w.line("# 诊断包上传地址（DESIGN §12.8）：留空 = 只导出到本地，不上传");
  w.kv("upload_url", toml_str(c.diag.upload_url));
  w.line("");
  w.line("[hotkey]");
  w.kv("keys", toml_str(c.hotkey.keys));
  w.line("");
  w.line("[ui]");
  w.kv("launch_at_login", flag(c.ui.launch_at_login));
  w.line("# 新手引导是否完成；onboarding_probe_done 是第 3 步「试说一句」是否成功过一次");
  w.kv("onboarding_done", flag(c.ui.onboarding_done));
  w.kv("onboarding_probe_done", flag(c.ui.onboarding_probe_done));
  w.line("# 迷你主窗（R-103）：关掉窗口后不再自动出现，菜单栏「显示主窗」恢复");
  w.kv("mini_window", flag(c.ui.mini_window));
  return std::move(w.out);
}

}  // namespace

std::string Config::to_toml() const { return write_toml(*this, false); }
std::string Config::to_toml_for_shell() const { return write_toml(*this, true); }

// --- file reading -----------------------------------------------------------------

namespace {

std::string_view type_word(toml::node_type t) {
  switch (t) {
    case toml::node_type::string:
      return "字符串";
    case toml::node_type::integer:
      return "整数";
    case toml::node_type::floating_point:
      return "浮点数";
    case toml::node_type::boolean:
      return "布尔值";
    case toml::node_type::table:
      return "表";
    case toml::node_type::array:
      return "数组";
    case toml::node_type::date:
      return "日期";
    case toml::node_type::time:
      return "时间";
    case toml::node_type::date_time:
      return "日期时间";
    default:
      return "未知类型";
  }
}

std::string where(const toml::source_region& src) {
  return "第 " + std::to_string(src.begin.line) + " 行第 " + std::to_string(src.begin.column) + " 列：";
}

// Reads typed values out of the parsed tree, remembering the first problem.
struct Reader {
  std::optional<std::string> error;

  void fail(const toml::node& n, std::string_view name, std::string_view what) {
    if (!error) error = where(n.source()) + std::string(name) + " " + std::string(what);
  }
  void wrong_type(const toml::node& n, std::string_view name, std::string_view want) {
    fail(n, name, "应为" + std::string(want) + "，实际是" + std::string(type_word(n.type())));
  }

  const toml::table* section(const toml::table& root, std::string_view name) {
    const toml::node* n = root.get(name);
    if (!n) return nullptr;
    if (!n->is_table()) {
      wrong_type(*n, name, "表");
      return nullptr;
    }
    return n->as_table();
  }

  void text(const toml::table& t, std::string_view sec, std::string_view key, std::optional<std::string>& out) {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (auto v = n->as_string())
      out = v->get();
    else
      wrong_type(*n, std::string(sec) + "." + std::string(key), "字符串");
  }

  void boolean(const toml::table& t, std::string_view sec, std::string_view key, std::optional<bool>& out) {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (auto v = n->as_boolean())
      out = v->get();
    else
      wrong_type(*n, std::string(sec) + "." + std::string(key), "布尔值");
  }

  // An integer that must fit the field's width.
  template <class T>
  void integer(const toml::table& t, std::string_view sec, std::string_view key, std::optional<T>& out) {
    const toml::node* n = t.get(key);
    if (!n) return;
    std::string name = std::string(sec) + "." + std::string(key);
    auto v = n->as_integer();
    if (!v) return wrong_type(*n, name, "整数");
    int64_t x = v->get();
    using L = std::numeric_limits<T>;
    bool fits =
        x >= static_cast<int64_t>(L::min()) && (static_cast<uint64_t>(x) <= static_cast<uint64_t>(L::max()) || x < 0);
    if (!fits)
      return fail(*n, name,
                  "超出范围（" + std::to_string(x) + " 不在 " + std::to_string(L::min()) + " 到 " +
                      std::to_string(L::max()) + " 之间）");
    out = static_cast<T>(x);
  }

  // A float; an integer is accepted and converted.
  void number(const toml::table& t, std::string_view sec, std::string_view key, std::optional<double>& out) {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (auto f = n->as_floating_point())
      out = f->get();
    else if (auto i = n->as_integer())
      out = static_cast<double>(i->get());
    else
      wrong_type(*n, std::string(sec) + "." + std::string(key), "浮点数");
  }

  void text_map(const toml::table& t, std::string_view sec, std::string_view key, std::optional<PerApp>& out) {
    const toml::node* n = t.get(key);
    if (!n) return;
    std::string name = std::string(sec) + "." + std::string(key);
    const toml::table* tbl = n->as_table();
    if (!tbl) return wrong_type(*n, name, "表");
    PerApp map;
    for (const auto& [k, v] : *tbl) {
      auto s = v.as_string();
      if (!s) return wrong_type(v, name + "." + std::string(k.str()), "字符串");
      map[std::string(k.str())] = s->get();
    }
    out = std::move(map);
  }
};

}  // namespace

Result<FileConfig> FileConfig::parse(std::string_view text) {
  toml::table root;
  try {
    root = tomlcheck::parse(text);
  } catch (const toml::parse_error& e) {
    return err(util::lossy_utf8(where(e.source()) + std::string(e.description())));
  }
  FileConfig f;
  Reader r;
  if (auto t = r.section(root, "engine")) {
    EngineSection s;
    r.text(*t, "engine", "active", s.active);
    r.integer(*t, "engine", "num_threads", s.num_threads);
    f.engine = s;
  }
  if (auto t = r.section(root, "models")) {
    ModelsSection s;
    r.text(*t, "models", "dir", s.dir);
    r.text(*t, "models", "vad", s.vad);
    r.text(*t, "models", "qwen3", s.qwen3);
    r.text(*t, "models", "mirror", s.mirror);
    r.text(*t, "models", "proxy", s.proxy);
    f.models = s;
  }
  if (auto t = r.section(root, "audio")) {
    AudioSection s;
    r.integer(*t, "audio", "min_record_ms", s.min_record_ms);
    r.integer(*t, "audio", "max_record_secs", s.max_record_secs);
    r.text(*t, "audio", "device", s.device);
    r.boolean(*t, "audio", "pause_media", s.pause_media);
    r.boolean(*t, "audio", "denoise", s.denoise);
    r.boolean(*t, "audio", "voice_lock", s.voice_lock);
    r.number(*t, "audio", "voice_lock_threshold", s.voice_lock_threshold);
    r.boolean(*t, "audio", "source_lock", s.source_lock);
    r.boolean(*t, "audio", "punct", s.punct);
    f.audio = s;
  }
  if (auto t = r.section(root, "insert")) {
    InsertSection s;
    r.text(*t, "insert", "mode", s.mode);
    r.text_map(*t, "insert", "per_app", s.per_app);
    f.insert = s;
  }
  if (auto t = r.section(root, "history")) {
    HistorySection s;
    r.boolean(*t, "history", "enabled", s.enabled);
    r.integer(*t, "history", "limit", s.limit);
    f.history = s;
  }
  if (auto t = r.section(root, "privacy")) {
    PrivacySection s;
    r.boolean(*t, "privacy", "enabled", s.enabled);
    f.privacy = s;
  }
  if (auto t = r.section(root, "polish")) {
    PolishSection s;
    r.boolean(*t, "polish", "enabled", s.enabled);
    r.text(*t, "polish", "level", s.level);
    r.text(*t, "polish", "endpoint", s.endpoint);
    r.text(*t, "polish", "model", s.model);
    r.text(*t, "polish", "api_key", s.api_key);
    r.integer(*t, "polish", "timeout_ms", s.timeout_ms);
    f.polish = s;
  }
  if (auto t = r.section(root, "lan")) {
    LanSection s;
    r.boolean(*t, "lan", "enabled", s.enabled);
    r.integer(*t, "lan", "port", s.port);
    r.text(*t, "lan", "token", s.token);
    r.boolean(*t, "lan", "allow_lan", s.allow_lan);
    f.lan = s;
  }
  if (auto t = r.section(root, "diag")) {
    DiagSection s;
    r.text(*t, "diag", "upload_url", s.upload_url);
    f.diag = s;
  }
  if (auto t = r.section(root, "hotkey")) {
    HotkeySection s;
    r.text(*t, "hotkey", "keys", s.keys);
    f.hotkey = s;
  }
  if (auto t = r.section(root, "ui")) {
    UiSection s;
    r.boolean(*t, "ui", "launch_at_login", s.launch_at_login);
    r.boolean(*t, "ui", "onboarding_done", s.onboarding_done);
    r.boolean(*t, "ui", "onboarding_probe_done", s.onboarding_probe_done);
    r.boolean(*t, "ui", "mini_window", s.mini_window);
    f.ui = s;
  }
  if (r.error) return err(*r.error);
  return f;
}

Status Config::merge_toml(std::string_view text) {
  Result<FileConfig> parsed = FileConfig::parse(text);
  if (!parsed) return err(parsed.error());
  const FileConfig& f = *parsed;
  Config c = clone();
  if (f.engine) {
    if (f.engine->active) c.engine.active = *f.engine->active;
    if (f.engine->num_threads) c.engine.num_threads = std::clamp<int32_t>(*f.engine->num_threads, 1, 8);
  }
  if (f.models) {
    if (f.models->dir) c.models.dir = expand_tilde(*f.models->dir);
    if (f.models->vad) c.models.vad = expand_tilde(*f.models->vad);
    if (f.models->qwen3) c.models.qwen3 = expand_tilde(*f.models->qwen3);
    if (f.models->mirror) c.models.mirror = util::trim(*f.models->mirror);
    if (f.models->proxy) c.models.proxy = util::trim(*f.models->proxy);
  }
  if (f.audio) {
    const AudioSection& a = *f.audio;
    if (a.min_record_ms) c.audio.min_record_ms = std::clamp<uint32_t>(*a.min_record_ms, 100, 10000);
    if (a.max_record_secs) c.audio.max_record_secs = std::clamp<uint32_t>(*a.max_record_secs, 5, 600);
    if (a.device) c.audio.device = *a.device;
    if (a.pause_media) c.audio.pause_media = *a.pause_media;
    if (a.denoise) c.audio.denoise = *a.denoise;
    if (a.voice_lock) c.audio.voice_lock = *a.voice_lock;
    if (a.voice_lock_threshold) {
      if (auto t = threshold_from(*a.voice_lock_threshold)) c.audio.voice_lock_threshold = *t;
    }
    if (a.source_lock) c.audio.source_lock = *a.source_lock;
    if (a.punct) c.audio.punct = *a.punct;
  }
  if (f.insert) {
    if (f.insert->mode) {
      if (auto m = normalize_mode(*f.insert->mode)) c.insert.mode = *m;
    }
    if (f.insert->per_app) {
      PerApp map;
      for (const auto& [app, mode] : *f.insert->per_app)
        if (auto m = normalize_mode(mode)) map[app] = *m;
      c.insert.per_app = std::move(map);
    }
  }
  if (f.history) {
    if (f.history->enabled) c.history.enabled = *f.history->enabled;
    if (f.history->limit) c.history.limit = std::min<uint64_t>(*f.history->limit, 2000);
  }
  if (f.privacy && f.privacy->enabled) c.privacy.enabled = *f.privacy->enabled;
  if (f.polish) {
    const PolishSection& p = *f.polish;
    if (p.level) {
      Result<std::string> level = normalize_level(*p.level);
      if (!level) return err(level.error());
      c.polish.level = *level;
    }
    if (p.endpoint) c.polish.endpoint = *p.endpoint;
    if (p.model) c.polish.model = *p.model;
    if (p.api_key) c.polish.api_key = *p.api_key;
    if (p.timeout_ms) c.polish.timeout_ms = std::clamp<uint64_t>(*p.timeout_ms, 500, 20000);
  }
  if (f.polish && f.polish->enabled)
    c.polish.enabled = *f.polish->enabled;
  else
    c.polish.enabled = c.polish.level != "off";
  if (f.lan) {
    if (f.lan->enabled) c.lan.enabled = *f.lan->enabled;
    if (f.lan->port) c.lan.port = std::max<uint16_t>(*f.lan->port, 1024);
    if (f.lan->token) c.lan.token = util::trim(*f.lan->token);
    if (f.lan->allow_lan) c.lan.allow_lan = *f.lan->allow_lan;
  }
  if (f.diag && f.diag->upload_url) c.diag.upload_url = util::trim(*f.diag->upload_url);
  if (f.hotkey && f.hotkey->keys) c.hotkey.keys = *f.hotkey->keys;
  if (f.ui) {
    const UiSection& u = *f.ui;
    if (u.launch_at_login) c.ui.launch_at_login = *u.launch_at_login;
    if (u.onboarding_done) c.ui.onboarding_done = *u.onboarding_done;
    if (u.onboarding_probe_done) c.ui.onboarding_probe_done = *u.onboarding_probe_done;
    if (u.mini_window) c.ui.mini_window = *u.mini_window;
  }
  c.load_warning.reset();
  *this = std::move(c);
  return {};
}

Result<Config> Config::validate_toml(std::string_view text) const {
  Config c = clone();
  if (Status s = c.merge_toml(text); !s) return err(s.error());
  if (c.engine.active != "sense" && c.engine.active != "qwen3" && c.engine.active != "stub")
    return err("engine.active 只能是 sense / qwen3 / stub，收到「" + c.engine.active + "」");
  return c;
}

// --- loading and saving -------------------------------------------------------------

void Config::apply_env() {
  if (auto v = util::env::get("DORV_ENGINE")) engine.active = *v;
  if (auto v = util::env::get("DORV_MODEL_DIR")) models.dir = *v;
  if (auto v = util::env::get("DORV_VAD_MODEL")) models.vad = *v;
  if (auto v = util::env::get("DORV_QWEN3_DIR")) models.qwen3 = *v;
}

Status Config::save() const {
  if (!dir.empty()) {
    if (Status s = fsutil::create_private_dirs(dir); !s) return err("创建配置目录失败：" + s.error());
  }
  fs::path file = dir / kFileName;
  if (fsutil::held(file)) return err(fsutil::held_message(file));
  fs::path tmp = dir / kTmpName;
  if (Status s = fsutil::write_synced(tmp, to_toml()); !s) return err("写配置失败：" + s.error());
  if (Status s = fsutil::rename_synced(tmp, file); !s) return err("替换配置失败：" + s.error());
  return {};
}

namespace {

enum class ReadOutcome { Text, Missing, Failed };

// Reads the whole file; `out` holds the text or the failure's text, and
// `bytes` what was read of a file that is not UTF-8.
ReadOutcome read_text(const fs::path& p, std::string& out, std::optional<std::string>& bytes) {
  int errnum = 0;
  Result<std::string> text = fsutil::read_file(p, &errnum);
  if (!text) {
    if (errnum == ENOENT) return ReadOutcome::Missing;
    out = text.error();
    return ReadOutcome::Failed;
  }
  if (!util::valid_utf8(*text)) {
    out = "文件不是有效的 UTF-8 文本";
    bytes = std::move(*text);
    return ReadOutcome::Failed;
  }
  out = std::move(*text);
  return ReadOutcome::Text;
}

}  // namespace

Config Config::load(const std::optional<fs::path>& dir) {
  Config c = defaults();
  if (dir)
    c.dir = *dir;
  else if (auto env_dir = util::env::get("DORV_CONFIG_DIR"))
    c.dir = *env_dir;
  // Default model paths follow the chosen directory unless the environment
  // names them (apply_env sets those below).
  const std::pair<const char*, fs::path*> rebase[] = {
      {"DORV_MODEL_DIR", &c.models.dir}, {"DORV_QWEN3_DIR", &c.models.qwen3}, {"DORV_VAD_MODEL", &c.models.vad}};
  for (auto [var, field] : rebase)
    if (!util::env::get(var)) *field = c.dir / "models" / field->filename();

  fs::path file = c.dir / kFileName;
  std::string text;
  std::optional<std::string> bytes;
  // A file that cannot be used is kept aside (or, when no copy can be
  // made, never overwritten in this run) before any save could replace it:
  // it may hold the API key and the LAN token.
  switch (read_text(file, text, bytes)) {
    case ReadOutcome::Missing:
      c.apply_env();
      if (Status s = c.save(); !s) c.load_warning = "无法写入默认 config.toml：" + s.error();
      return c;
    case ReadOutcome::Failed:
      if (bytes) {
        c.load_warning = "读取 config.toml 失败（已用默认值）：" + text + fsutil::set_aside(file, &*bytes);
      } else {
        fsutil::hold(file);
        c.load_warning = "读取 config.toml 失败（已用默认值）：" + text + std::string(fsutil::kNotOverwritten);
      }
      break;
    case ReadOutcome::Text:
      if (Status s = c.merge_toml(text); !s)
        c.load_warning = "config.toml 解析失败（已用默认值）：" + s.error() + fsutil::set_aside(file, &text);
      break;
  }
  c.apply_env();
  return c;
}

}  // namespace dorv::config
