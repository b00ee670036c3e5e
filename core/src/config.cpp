#include "config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "config_settings.h"
#include "denoise.h"
#include "fsutil.h"
#include "polish_level.h"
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

namespace {

// A setting of a record that is only read. The table's accessors take a
// mutable record; nothing here writes through the pointer.
Ref value_of(const Setting& s, const Config& c) { return s.ref(const_cast<Config&>(c)); }

// A setting's value in the JSON form.
struct ToJson {
  json operator()(const bool* v) const { return *v; }
  json operator()(const float* v) const {
    // Widened on purpose: the shell sees the f32's exact value (0.6200000047683716).
    return static_cast<double>(*v);
  }
  json operator()(const std::string* v) const { return *v; }
  json operator()(const fs::path* v) const { return tilde_path(*v); }
  json operator()(const PerApp* v) const { return per_app_to_json(*v); }
  template <std::integral T>
  json operator()(const T* v) const {
    return *v;
  }
};

}  // namespace

std::string Config::to_json() const {
  json j = json::object();
  for (const Setting& s : settings())
    if (!s.json.empty() && !s.secret) j[std::string(s.json)] = std::visit(ToJson{}, value_of(s, *this));
  // Facts beside the settings.
  j["denoise_ready"] = present(denoise::gtcrn_path(dir));
  j["dir"] = path_text(dir);
  j["lan_has_token"] = !lan.token.empty();
  j["load_warning"] = load_warning ? json(*load_warning) : json(nullptr);
  j["polish_has_key"] = !util::is_blank(polish.api_key);
  j["punct_ready"] = present(punct::model_path(dir));
  j["voice_enrolled"] = voicelock::load(dir).has_value();
  j["voice_model_ready"] = present(voicelock::model_path(dir));
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// A text as a setting takes it in, or the message of a change that fails.
// `from_file`: read from config.toml rather than given in a JSON patch.
// None: the text is ignored (an unknown insert mode).
Result<std::optional<std::string>> take_text(const Setting& s, std::string text, bool from_file) {
  switch (s.text) {
    case Text::Plain:
      break;
    case Text::Trim:
      return std::optional(util::trim(text));
    case Text::TrimFromFile:
      if (from_file) return std::optional(util::trim(text));
      break;
    case Text::TrimFromPatch:
      if (!from_file) return std::optional(util::trim(text));
      break;
    case Text::Mode:
      return normalize_mode(text);
    case Text::Level: {
      Result<std::string> level = normalize_level(text);
      if (!level) return err(level.error());
      return std::optional(std::move(*level));
    }
    case Text::Engine:
      if (!from_file && text != "sense" && text != "qwen3" && text != "stub")
        return err("engine 只能是 sense/qwen3/stub，收到「" + text + "」");
      break;
  }
  return std::optional(std::move(text));
}

// An insert-mode map with every mode normalised; unknown modes are dropped.
PerApp normalized(const PerApp& raw) {
  PerApp map;
  for (const auto& [app, mode] : raw)
    if (auto m = normalize_mode(mode)) map[app] = *m;
  return map;
}

// A number clamped into the setting's range. Clamping before narrowing keeps
// huge values defined.
template <std::integral T>
T clamped(const Setting& s, uint64_t v) {
  return static_cast<T>(std::clamp<uint64_t>(v, static_cast<uint64_t>(s.lo), static_cast<uint64_t>(s.hi)));
}
template <std::integral T>
T clamped(const Setting& s, int64_t v) {
  return static_cast<T>(std::clamp<int64_t>(v, static_cast<int64_t>(s.lo), static_cast<int64_t>(s.hi)));
}
// NaN gives none (the value is kept as it is).
std::optional<float> clamped_f32(const Setting& s, double d) {
  if (std::isnan(d)) return std::nullopt;
  return static_cast<float>(std::clamp(d, s.lo, s.hi));
}

// One setting from a JSON patch value: a value of another type is ignored,
// as is a negative number for an unsigned setting.
struct FromJson {
  const Setting& s;
  const json& v;

  Status operator()(bool* field) const {
    if (v.is_boolean()) *field = v.get<bool>();
    return {};
  }
  template <std::integral T>
  Status operator()(T* field) const {
    if (v.is_number_unsigned()) {
      *field = clamped<T>(s, v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      int64_t x = v.get<int64_t>();
      if (x >= 0 || std::is_signed_v<T>) *field = clamped<T>(s, x);
    }
    return {};
  }
  Status operator()(float* field) const {
    if (!v.is_number()) return {};
    if (auto f = clamped_f32(s, v.get<double>())) *field = *f;
    return {};
  }
  Status operator()(std::string* field) const {
    if (!v.is_string()) return {};
    auto text = take_text(s, v.get<std::string>(), false);
    if (!text) return err(text.error());
    if (*text) *field = std::move(**text);
    return {};
  }
  Status operator()(fs::path* field) const {
    if (v.is_string()) *field = expand_tilde(v.get<std::string>());
    return {};
  }
  Status operator()(PerApp* field) const {
    if (!v.is_object()) return {};
    PerApp raw;
    for (const auto& [app, mode] : v.items())
      if (mode.is_string()) raw[app] = mode.get<std::string>();
    *field = normalized(raw);
    return {};
  }
};

}  // namespace

Status Config::merge_json(std::string_view patch) {
  json p;
  try {
    p = json::parse(patch);
  } catch (const json::exception& e) {
    return err(util::lossy_utf8(e.what()));  // it may quote the offending raw byte
  }
  Config c = clone();
  if (p.is_object()) {
    for (const Setting& s : settings()) {
      if (s.json.empty()) continue;
      auto it = p.find(std::string(s.json));
      if (it == p.end()) continue;
      if (Status st = std::visit(FromJson{s, *it}, s.ref(c)); !st) return st;
    }
    // The older nested form of the privacy switch wins over privacy_mode.
    if (auto it = p.find("privacy"); it != p.end() && it->is_object())
      if (auto e = it->find("enabled"); e != it->end() && e->is_boolean()) c.privacy.enabled = e->get<bool>();
    // A level without the switch turns polish on for any level but off.
    if (auto it = p.find("polish_level"); it != p.end() && it->is_string() && !p.contains("polish_enabled"))
      c.polish.enabled = c.polish.level != "off";
  }
  c.load_warning.reset();
  *this = std::move(c);
  return {};
}

// --- file text ------------------------------------------------------------------

namespace {

// Bytes that are not UTF-8 (only a path can hold them) become U+FFFD: the
// file must stay readable.
std::string toml_str(std::string_view raw) { return util::toml_basic_string(util::lossy_utf8(raw)); }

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

// A setting's value as config.toml writes it.
struct ToToml {
  std::string operator()(const bool* v) const { return *v ? "true" : "false"; }
  std::string operator()(const float* v) const { return util::f32_text(*v); }
  std::string operator()(const std::string* v) const { return toml_str(*v); }
  std::string operator()(const fs::path* v) const { return toml_str(tilde_path(*v)); }
  std::string operator()(const PerApp* v) const { return inline_table(*v); }
  template <std::integral T>
  std::string operator()(const T* v) const {
    return std::to_string(*v);
  }
};

std::string write_toml(const Config& c, bool for_shell) {
  std::string out = util::cat(
      "# Dorv 配置（保存即整份重写；改完不需要重启，下次录音生效）\n"
      "#\n"
      "# engine.active: sense（默认，快且省内存）| qwen3（短句精度档，内存约 1.6G）| stub（自测）\n"
      "# 模型目录：",
      tilde_path(c.dir / "models"),
      "（配置目录下的 models，应用里下载的模型都装在这里）\n"
      "# 快捷键在设置窗口的「通用」页里改，这里同步保存一份\n");
  for (const Section& sec : sections()) {
    out += "\n";
    out += sec.note;
    out += util::cat("[", sec.name, "]\n");
    for (const Setting& s : settings()) {
      if (s.section != sec.name) continue;
      out += s.note;
      if (s.secret && for_shell) {
        auto* text = std::get<std::string*>(value_of(s, c));
        out += redacted(s.key, !util::is_blank(*text)) + "\n";
      } else {
        out += std::string(s.key) + " = " + std::visit(ToToml{}, value_of(s, c)) + "\n";
      }
    }
  }
  return out;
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

// Reads the settings out of the parsed tree into a record. A value of the
// wrong type or outside its field's width is a read problem; a value that
// reads but is refused (an unknown polish level) is a problem of the change.
// The first of each is kept, and read problems come first.
struct Reader {
  Config& c;
  std::optional<std::string> read_error;
  std::optional<std::string> change_error;

  void fail(const toml::node& n, std::string_view name, std::string_view what) {
    if (!read_error) read_error = where(n.source()) + std::string(name) + " " + std::string(what);
  }
  void wrong_type(const toml::node& n, std::string_view name, std::string_view want) {
    fail(n, name, "应为" + std::string(want) + "，实际是" + std::string(type_word(n.type())));
  }

  // One setting from its node; `name` is "section.key".
  struct Take {
    Reader& r;
    const Setting& s;
    const toml::node& n;
    const std::string& name;

    void operator()(bool* field) const {
      if (auto v = n.as_boolean())
        *field = v->get();
      else
        r.wrong_type(n, name, "布尔值");
    }
    // An integer must fit the field's width before it is clamped.
    template <std::integral T>
    void operator()(T* field) const {
      auto v = n.as_integer();
      if (!v) return r.wrong_type(n, name, "整数");
      int64_t x = v->get();
      using L = std::numeric_limits<T>;
      bool fits =
          x >= static_cast<int64_t>(L::min()) && (static_cast<uint64_t>(x) <= static_cast<uint64_t>(L::max()) || x < 0);
      if (!fits)
        return r.fail(n, name,
                      "超出范围（" + std::to_string(x) + " 不在 " + std::to_string(L::min()) + " 到 " +
                          std::to_string(L::max()) + " 之间）");
      *field = clamped<T>(s, x);
    }
    // A float; an integer is accepted and converted.
    void operator()(float* field) const {
      std::optional<double> d;
      if (auto f = n.as_floating_point())
        d = f->get();
      else if (auto i = n.as_integer())
        d = static_cast<double>(i->get());
      else
        return r.wrong_type(n, name, "浮点数");
      if (auto f = clamped_f32(s, *d)) *field = *f;
    }
    void operator()(std::string* field) const {
      auto v = n.as_string();
      if (!v) return r.wrong_type(n, name, "字符串");
      auto text = take_text(s, v->get(), true);
      if (!text) {
        if (!r.change_error) r.change_error = text.error();
        return;
      }
      if (*text) *field = std::move(**text);
    }
    void operator()(fs::path* field) const {
      if (auto v = n.as_string())
        *field = expand_tilde(v->get());
      else
        r.wrong_type(n, name, "字符串");
    }
    void operator()(PerApp* field) const {
      const toml::table* tbl = n.as_table();
      if (!tbl) return r.wrong_type(n, name, "表");
      PerApp raw;
      for (const auto& [k, v] : *tbl) {
        auto text = v.as_string();
        if (!text) return r.wrong_type(v, name + "." + std::string(k.str()), "字符串");
        raw[std::string(k.str())] = text->get();
      }
      *field = normalized(raw);
    }
  };

  void walk(const toml::table& root) {
    for (const Section& sec : sections()) {
      const toml::node* t = root.get(sec.name);
      if (!t) continue;
      if (!t->is_table()) {
        wrong_type(*t, sec.name, "表");
        continue;
      }
      for (const Setting& s : settings()) {
        if (s.section != sec.name) continue;
        const toml::node* n = t->as_table()->get(s.key);
        if (!n) continue;
        std::string name = std::string(sec.name) + "." + std::string(s.key);
        std::visit(Take{*this, s, *n, name}, s.ref(c));
      }
    }
  }
};

}  // namespace

Status Config::merge_toml(std::string_view text) {
  toml::table root;
  try {
    root = tomlcheck::parse(text);
  } catch (const toml::parse_error& e) {
    return err(util::lossy_utf8(where(e.source()) + std::string(e.description())));
  }
  Config c = clone();
  Reader r{c, std::nullopt, std::nullopt};
  r.walk(root);
  if (r.read_error) return err(*r.read_error);
  if (r.change_error) return err(*r.change_error);
  // Without the switch in the file, polish is on for any level but off.
  if (!root["polish"]["enabled"].is_boolean()) c.polish.enabled = c.polish.level != "off";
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

Status Config::fits_file() const { return tomlcheck::writable(to_toml(), kFileName); }

Status Config::save() const {
  if (!dir.empty()) {
    if (Status s = fsutil::create_private_dirs(dir); !s) return err("创建配置目录失败：" + s.error());
  }
  fs::path file = dir / kFileName;
  if (fsutil::held(file)) return err(fsutil::held_message(file));
  std::string text = to_toml();
  if (Status s = tomlcheck::writable(text, kFileName); !s) return s;
  fs::path tmp = dir / kTmpName;
  if (Status s = fsutil::write_synced(tmp, text); !s) return err("写配置失败：" + s.error());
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
