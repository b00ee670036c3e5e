// The configuration record, its flat JSON form (what the shell reads and
// patches) and its file `config.toml`. A record is a plain value: every
// thread works on its own copy and a change is merged into a copy that then
// replaces the shared record whole. Nothing here takes a lock. The settings
// both forms carry are listed once, in the table of config_settings.cpp: a
// new setting is its member here and one row there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base.h"

namespace dorv::config {

// The file in the configuration directory and the temporary it is written through.
inline constexpr const char* kFileName = "config.toml";
inline constexpr const char* kTmpName = "config.toml.tmp";

// Insert-mode overrides by application name, ordered by key in byte order.
using PerApp = std::map<std::string, std::string>;

struct Config {
  struct Engine {
    std::string active = "sense";
    int32_t num_threads = 2;  // 1..8
    bool operator==(const Engine&) const = default;
  };
  struct Models {
    std::filesystem::path dir;    // SenseVoice model directory
    std::filesystem::path vad;    // Silero model file
    std::filesystem::path qwen3;  // Qwen3-ASR model directory
    std::string mirror;           // archive base address; empty = official releases
    std::string proxy;            // empty = proxy from the environment
    bool operator==(const Models&) const = default;
  };
  struct Audio {
    uint32_t min_record_ms = 400;    // 100..10000
    uint32_t max_record_secs = 120;  // 5..600
    std::string device;              // empty = system default input
    bool pause_media = false;
    bool denoise = true;
    bool voice_lock = false;
    float voice_lock_threshold = 0.62f;  // 0.3..0.95
    bool source_lock = false;
    bool punct = true;
    bool operator==(const Audio&) const = default;
  };
  struct Insert {
    std::string mode = "paste";  // "paste" or "keystroke"
    PerApp per_app;
    bool operator==(const Insert&) const = default;
  };
  struct History {
    bool enabled = true;
    uint64_t limit = 200;  // at most 2000
    bool operator==(const History&) const = default;
  };
  struct Privacy {
    bool enabled = false;
    bool operator==(const Privacy&) const = default;
  };
  struct Polish {
    bool enabled = false;
    std::string level = "off";  // "off", "light", "medium", "strong"
    std::string endpoint;
    std::string model = "deepseek-chat";
    std::string api_key;         // never leaves the core except in config.toml
    uint64_t timeout_ms = 3000;  // 500..20000
    bool operator==(const Polish&) const = default;
  };
  struct Lan {
    bool enabled = false;
    uint16_t port = 8765;  // at least 1024
    std::string token;     // never leaves the core except in config.toml
    bool allow_lan = false;
    bool operator==(const Lan&) const = default;
  };
  struct Diag {
    std::string upload_url;  // empty = export only
    bool operator==(const Diag&) const = default;
  };
  struct Hotkey {
    std::string keys = "ALT_R";
    bool operator==(const Hotkey&) const = default;
  };
  struct Ui {
    bool launch_at_login = false;
    bool onboarding_done = false;
    bool onboarding_probe_done = false;
    bool mini_window = true;
    bool operator==(const Ui&) const = default;
  };

  std::filesystem::path dir;  // fixed once loaded
  Engine engine;
  Models models;
  Audio audio;
  Insert insert;
  History history;
  Privacy privacy;
  Polish polish;
  Lan lan;
  Diag diag;
  Hotkey hotkey;
  Ui ui;
  std::optional<std::string> load_warning;  // set by load, cleared by every successful merge

  bool operator==(const Config&) const = default;

  // The record with every default, in the default directory. (A plain
  // `Config{}` has the constant defaults but no directory, model paths or
  // built-in addresses.)
  static Config defaults();
  // $HOME/.dorv, or /tmp/.dorv when HOME is unset or not UTF-8.
  static std::filesystem::path default_dir();

  // Loads <dir>/config.toml (dir: the argument, else DORV_CONFIG_DIR, else
  // default_dir). Never fails: problems end up in load_warning. A missing
  // file is written with the defaults; a file that does not merge is copied
  // to config.toml.broken and the defaults are used.
  static Config load(const std::optional<std::filesystem::path>& dir = std::nullopt);
  // Writes <dir>/config.toml through config.toml.tmp (mode 0600); refused
  // as fits_file refuses.
  Status save() const;
  // Refuses a record whose file text the reader would not take back (too
  // big, or keys or nesting beyond its limits), with the message to show.
  Status fits_file() const;
  // DORV_ENGINE, DORV_MODEL_DIR, DORV_VAD_MODEL, DORV_QWEN3_DIR, unchanged.
  void apply_env();

  Config clone() const { return *this; }
  bool models_ready() const;
  std::filesystem::path failed_clip_path() const;  // <dir>/pending/last_failed.wav

  // The flat JSON form: 43 keys in byte order, compact; secrets replaced by
  // polish_has_key / lan_has_token. Reads the disk for readiness facts.
  std::string to_json() const;
  // Merges a JSON patch; on failure the record is unchanged.
  Status merge_json(std::string_view patch);

  // The whole commented file text, secrets included (what config.toml holds).
  std::string to_toml() const;
  // The same text with the api_key and token lines replaced by comments
  // saying whether they are set: for the shell, which must never see them.
  // Handed back through validate_toml it keeps the stored values.
  std::string to_toml_for_shell() const;
  // Merges a whole file text; on failure the record is unchanged.
  Status merge_toml(std::string_view text);
  // A copy with the text merged and the engine name checked.
  Result<Config> validate_toml(std::string_view text) const;
};

// $HOME, else the account's home from the password database; "" when
// neither is known.
std::string home_dir();
// The path as text (lossy UTF-8) with a leading home directory shown as "~".
std::string tilde_path(const std::filesystem::path& path);
// A configured text with a leading "~/" (or "~\") expanded.
std::filesystem::path expand_tilde(std::string_view text);
// "paste", "keystroke" or none.
std::optional<std::string> normalize_mode(std::string_view text);
// "off", "light", "medium", "strong" or the user-facing message.
Result<std::string> normalize_level(std::string_view text);
// The insert mode for an application (per-app overrides by containment).
std::string mode_for(const Config& cfg, std::string_view app);
// The insert_per_app object of the JSON form.
nlohmann::json per_app_to_json(const PerApp& per_app);

}  // namespace dorv::config
