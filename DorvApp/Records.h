// The typed records the shell reads from the core's JSON documents:
// configuration, models, input devices, statistics, history, the network
// request log, hotword rules and polish profiles. Keys equal the field names.
// A document that lacks a required key, or holds one with another JSON type,
// fails as a whole; decodeInto() then leaves the caller's value untouched.
// Plain values; any thread may decode, the model keeps them on the main one.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace dorv {

struct DorvConfig {
  QString engine = QStringLiteral("sense");
  int64_t num_threads = 2;
  QString model_dir;
  QString vad_model;
  QString qwen3_dir;
  QString model_mirror;
  QString model_proxy;
  bool onboarding_done = false;
  bool onboarding_probe_done = false;
  int64_t min_record_ms = 400;
  int64_t max_record_secs = 120;
  QString device;
  bool history_enabled = true;
  int64_t history_limit = 200;
  bool privacy_mode = false;
  bool pause_media = false;
  bool denoise = true;
  bool punct = true;
  bool source_lock = false;
  bool voice_lock = false;
  double voice_lock_threshold = 0.62;
  bool voice_enrolled = false;
  bool voice_model_ready = false;
  bool punct_ready = false;
  bool lan_enabled = false;
  int64_t lan_port = 8765;
  bool lan_has_token = false;
  bool lan_allow_lan = false;
  bool denoise_ready = false;
  QString insert_mode = QStringLiteral("paste");
  std::map<QString, QString> insert_per_app;
  QString hotkey = QStringLiteral("CTRL+ALT+SPACE");
  bool polish_enabled = false;
  QString polish_level = QStringLiteral("off");
  QString polish_endpoint;
  QString polish_model;
  bool polish_has_key = false;
  int64_t polish_timeout_ms = 3000;
  bool launch_at_login = false;
  bool mini_window = true;
  std::optional<QString> load_warning;

  bool operator==(const DorvConfig&) const = default;
};

struct ModelInfo {
  QString id;
  QString name;
  bool installed = false;
  bool active = false;
  int64_t size_bytes = 0;
  QString note;
  int64_t approx_mb = 0;

  // "—" for no size, else "%.0f MB" below 1024 MB and "%.1f GB" from there.
  QString sizeText() const;
  bool operator==(const ModelInfo&) const = default;
};

struct DeviceInfo {
  QString name;
  bool isDefault = false;  // JSON key "default"

  const QString& id() const { return name; }
  bool operator==(const DeviceInfo&) const = default;
};

struct DeviceList {
  std::vector<DeviceInfo> devices;
  QString selected;
  std::optional<QString> defaultName;  // JSON key "default"

  bool operator==(const DeviceList&) const = default;
};

struct DayStat {
  QString date;
  int64_t sessions = 0;
  int64_t chars = 0;
  int64_t speech_ms = 0;

  const QString& id() const { return date; }
  bool operator==(const DayStat&) const = default;
};

struct LatencyInfo {
  int64_t count = 0;
  std::optional<int64_t> min;
  std::optional<int64_t> p50;
  std::optional<int64_t> p95;
  std::optional<int64_t> max;

  bool operator==(const LatencyInfo&) const = default;
};

struct StatsInfo {
  int64_t sessions = 0;
  int64_t segments = 0;
  int64_t chars = 0;
  int64_t speech_ms = 0;
  int64_t decode_ms = 0;
  QString since;
  DayStat today;
  std::vector<DayStat> days;
  int64_t history_count = 0;
  bool history_enabled = false;
  std::optional<LatencyInfo> latency;

  bool operator==(const StatsInfo&) const = default;
};

struct HistoryItem {
  QString id;
  QString at;
  QString text;
  QString status;
  QString app;
  int64_t chars = 0;
  int64_t ms = 0;
  bool retryable = false;

  // "已上屏", "待复制", "识别失败", or an unknown status word unchanged.
  QString statusText() const;
  bool operator==(const HistoryItem&) const = default;
};

struct LanLogEntry {
  int64_t at = 0;
  QString src;
  QString path;
  int64_t code = 0;
  int64_t ms = 0;
  int64_t bytes = 0;

  QString id() const;
  // The request time as "HH:mm:ss" in the local time zone.
  QString timeText() const;
  bool operator==(const LanLogEntry&) const = default;
};

struct HotwordRule {
  QString from;
  QString to;

  // The two texts joined by U+0001, which rule texts never contain.
  QString id() const;
  bool operator==(const HotwordRule&) const = default;
};

struct HotwordTable {
  std::vector<HotwordRule> rules;
  std::optional<QString> path;
  std::optional<QString> error;

  bool operator==(const HotwordTable&) const = default;
};

struct PolishProfile {
  QString name;
  QString icon;
  QString level;
  QString prompt;
  QString slot;
  bool active = false;

  const QString& id() const { return name; }
  bool operator==(const PolishProfile&) const = default;
};

struct ProfileTable {
  std::optional<QString> active;
  std::vector<PolishProfile> profiles;
  std::optional<QString> path;

  bool operator==(const ProfileTable&) const = default;
};

// Download progress of one model, built from events, never decoded.
struct PullProgress {
  double received = 0;
  double total = 0;
  QString phase = QStringLiteral("starting");

  bool operator==(const PullProgress&) const = default;
};

// The document decoded as T, or none. T is one of the records above, or
// std::vector<ModelInfo>, std::vector<HistoryItem>, std::vector<LanLogEntry>
// (top-level arrays).
template <class T>
std::optional<T> decodeRecord(QByteArrayView json);

// Replaces `current` only when the document decodes; says whether it did.
template <class T>
bool decodeInto(T& current, QByteArrayView json) {
  std::optional<T> v = decodeRecord<T>(json);
  if (!v) return false;
  current = std::move(*v);
  return true;
}

}  // namespace dorv
