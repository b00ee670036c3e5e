// DorvCore::diagnose: the plain-text state report (dorv_diagnose).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "audio.h"
#include "core.h"
#include "denoise.h"
#include "dorv_version.h"
#include "punct.h"
#include "util.h"
#include "voicelock.h"
#include "worker_shared.h"

namespace dorv::lib {

namespace fs = std::filesystem;

namespace {

std::string on_off(bool on) { return on ? "开" : "关"; }
std::string yes_no(bool v) { return v ? "true" : "false"; }
std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

// Resident memory in bytes, from the second field of /proc/self/statm (pages).
std::optional<double> resident_bytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // A missing file and an unparsable one both fail this extraction; the caller then leaves the
  // memory line out.
  if (!(in >> size >> resident)) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  // For example, 25600 resident pages of 4096 bytes are 104857600 bytes, which the report divides
  // by 1048576 to give 100 MB.
  return static_cast<double>(resident) * static_cast<double>(page);
}

}  // namespace

// Builds the report top to bottom from one configuration snapshot plus live state. The store,
// profile and hotword locks are each taken in a scope or statement of their own, so this function
// never holds two of them together; keep it so when adding lines.
std::string DorvCore::diagnose() {
  config::Config cfg = config_snapshot();
  const fs::path& dir = sh_->dir;
  std::string r;
  auto line = [&r](const std::string& text) { r += text + "\n"; };

  line(std::string("Dorv core ") + DORV_CORE_VERSION + " (ABI " + std::to_string(DORV_ABI_MAJOR) + "." +
       std::to_string(DORV_ABI_MINOR) + ")");
  line("配置目录：" + path_text(dir));
  // The configured engine may still be loading; until then dictations wait.
  std::string loading = sh_->engine_loading.load() ? "正在加载；" : "";
  // Qwen3 readiness is only a test that the encoder file exists; no model is loaded to find out.
  line("引擎：" + cfg.engine.active + "（" + loading + "SenseVoice 就绪=" + yes_no(cfg.models_ready()) +
       " / Qwen3 就绪=" + yes_no(path_exists(cfg.models.qwen3 / "encoder.int8.onnx")) + "）");
  line("VAD：" + path_text(cfg.models.vad) + " (" + (path_exists(cfg.models.vad) ? "有" : "缺失") + ")");

  // One connection to the sound server, no core lock held.
  std::unique_ptr<audio::Host> host = audio::default_host();
  std::vector<std::string> devices = audio::list_input_devices(*host);
  std::optional<std::string> def = audio::default_input_name(*host);
  // The names are already copied into strings of our own, so the connection can close before the
  // text is put together.
  host.reset();
  std::string names = "（无）";
  if (!devices.empty()) {
    names.clear();
    // The separator goes before each name except the first: "A" and "B" become "A / B".
    for (size_t i = 0; i < devices.size(); ++i) names += (i ? " / " : "") + devices[i];
  }
  line("输入设备：" + names + (def ? "（默认：" + *def + "）" : "（无默认设备）"));
  if (!util::is_blank(cfg.audio.device)) line("已指定设备：" + cfg.audio.device);

  {
    auto st = sh_->store.lock();
    bool on = st->enabled();
    // With history switched off the count is reported as 0, without asking the store for its
    // entries.
    line("历史：" + std::to_string(on ? st->history().size() : 0) + " 条（" + (on ? "开启" : "已关闭") + "）");
  }
  profiles::Row active;
  size_t rows = 0;
  {
    auto pr = sh_->profiles.lock();
    // Only the active row and the number of rows are taken out under the lock; the text is
    // formatted after its release.
    active = pr->active_row();
    rows = pr->rows.size();
  }
  line("润色档：" + active.name + "（" + active.level + "，" + (active.slot.empty() ? "未绑快捷键" : active.slot) +
       "）共 " + std::to_string(rows) + " 档");
  size_t rules = sh_->hotwords.lock()->rules.size();
  line("热词：" + std::to_string(rules) + " 条（" + path_text(dir / hotwords::kFileName) + "）");
  line("最短录音：" + std::to_string(cfg.audio.min_record_ms) + "ms；会话上限：" +
       std::to_string(cfg.audio.max_record_secs) + "s");

  // The switch alone does not tell whether audio is denoised, so the model file is looked for too.
  // This local shares the namespace's name, but a name before :: is looked up only among
  // namespaces and types, so denoise::gtcrn_path still resolves.
  std::string denoise = "关";
  if (cfg.audio.denoise)
    denoise = path_exists(denoise::gtcrn_path(dir)) ? "开（GTCRN）" : "开（但模型没装，实际不降噪）";
  line("上屏方式：" + cfg.insert.mode + "（按应用覆盖 " + std::to_string(cfg.insert.per_app.size()) +
       " 条）；隐私模式：" + on_off(cfg.privacy.enabled) + "；降噪：" + denoise + "；暂停播放：" +
       on_off(cfg.audio.pause_media));
  line("快捷键：" + cfg.hotkey.keys);

  std::string print = "未注册声纹";
  // The print is read from the directory at the time of the report; without a loadable one the
  // text above stays.
  if (auto p = voicelock::load(dir)) print = "已注册 " + std::to_string(p->dim) + " 维，" + p->created;
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%.2f", static_cast<double>(cfg.audio.voice_lock_threshold));
  line("只录我的声音：" + on_off(cfg.audio.voice_lock) + "（" + print + "；阈值 " + threshold + "）");

  fs::path punct_model = punct::model_path(dir);
  line("标点模型：" + on_off(cfg.audio.punct) +
       (path_exists(punct_model) ? "（已装 " + path_text(punct_model) + "，补逗号/句号）"
                                 : std::string("（未装，只在句末补「。」）")));

  if (auto rss = resident_bytes()) line("常驻内存：" + fixed(*rss / 1048576.0, 0) + " MB");
  std::string latency = store::latency_line(sh_->store.lock()->stats().latencies);
  // The latency line appears only when there is text for it, so the report's number of lines
  // varies.
  if (!latency.empty()) line("最近延迟：" + latency);
  if (cfg.load_warning) line("上次加载提示：" + *cfg.load_warning);
  return r;
}

}  // namespace dorv::lib
