// The models module's catalogue, its addresses (official, behind a test
// base, or on a mirror) and the model list the settings window shows.
#include <sys/stat.h>

#include <array>
#include <system_error>

#include "models.h"
#include "models_internal.h"
#include "util.h"

namespace dorv::models {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Each url must begin with kOfficialHost, because official_url() cuts off that many characters
// unchecked. For an archive, the first part of the marker is the directory it unpacks to, and
// list_json() measures that directory for punct. The ids punct, gtcrn and speaker must stay, since
// list_json() dereferences their lookup without a null test.
constexpr std::array<Model, 6> kCatalogue{{
    {"sense",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
     "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09.tar.bz2",
     "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09.tar.bz2",
     "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09/model.int8.onnx", 233, true},
    {"qwen3",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
     "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2",
     "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2",
     "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/encoder.int8.onnx", 879, true},
    {"speaker",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
     "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
     "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
     "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx", 39, false},
    {"punct",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/punctuation-models/"
     "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8.tar.bz2",
     "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8.tar.bz2",
     "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8/model.int8.onnx", 65, true},
    {"gtcrn",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/speech-enhancement-models/"
     "gtcrn_simple.onnx",
     "gtcrn_simple.onnx", "gtcrn_simple.onnx", 1, false},
    {"vad", "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx", "silero_vad.onnx",
     "silero_vad.onnx", 1, false},
}};

}  // namespace

std::span<const Model> catalogue() { return kCatalogue; }

const Model* find(std::string_view id) {
  // The pointer returned is into the static table, so it stays valid for the whole run; pull()
  // hands it to a detached thread on that ground.
  for (const auto& m : kCatalogue)
    if (m.id == id) return &m;
  return nullptr;
}

fs::path models_dir(const fs::path& config_dir) { return config_dir / "models"; }

bool installed(const fs::path& dir, const Model& row) { return present(dir / row.marker); }

std::string official_url(const Model& row) {
  auto base = util::env::get(kOfficialBaseEnv);
  if (!base || util::is_blank(*base)) return std::string(row.url);
  // Trailing slashes go because the remaining path starts with its own: a base B/ and the gtcrn
  // row give B/k2-fsa/ and so on, not B//k2-fsa/.
  std::string b = util::trim(*base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + std::string(row.url.substr(kOfficialHost.size()));
}

std::string source_url(const Model& row, std::string_view mirror) {
  // A mirror is flat: only the file name follows it, none of the official directories, so M// with
  // the gtcrn row gives M/gtcrn_simple.onnx. A mirror made only of slashes ends up empty here and
  // counts as blank.
  std::string base = util::trim(mirror);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return official_url(row);
  return base + "/" + std::string(row.file);
}

uint64_t dir_size(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // lstat reads the link itself, so a link to a directory adds its own small length and is not
    // entered; a link pointing back up cannot cause endless recursion. An entry that vanishes
    // meanwhile is skipped. Directories add their contents but not their own size.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    sum += S_ISDIR(st.st_mode) ? dir_size(it->path()) : static_cast<uint64_t>(st.st_size);
  }
  return sum;
}

std::string list_json(const config::Config& cfg) {
  const fs::path dir = models_dir(cfg.dir);
  const Model& punct = *find("punct");
  // The first path component of the marker is the model's whole directory, so the size covers all
  // its files and not just model.int8.onnx.
  const fs::path punct_dir = dir / *fs::path(punct.marker).begin();
  auto entry = [](std::string_view id, std::string_view name, std::string_view note, bool engine, bool installed,
                  bool active, uint64_t size, uint32_t mb) {
    return json{{"id", id},           {"name", name},           {"note", note},
                {"engine", engine},   {"installed", installed}, {"active", active},
                {"size_bytes", size}, {"approx_mb", mb}};
  };
  const std::string& engine = cfg.engine.active;
  json list = json::array();
  // The two engines are looked for where the configuration points, which may be outside <config
  // dir>/models. The later rows use the catalogue markers under that directory instead.
  list.push_back(entry("sense", "SenseVoice Small（默认·快）", "中英日韩粤；峰值内存 ~600MB；11s 音频 ~200ms", true,
                       present(cfg.models.dir / "model.int8.onnx"), engine == "sense", dir_size(cfg.models.dir), 233));
  list.push_back(
      entry("qwen3", "Qwen3-ASR 0.6B（精度档·慢）", "中英混合短句更准；峰值内存 ~1.6GB；单段上限 30s；11s 音频 ~2.4s",
            true, present(cfg.models.qwen3 / "encoder.int8.onnx"), engine == "qwen3", dir_size(cfg.models.qwen3), 879));
  // For the non-engine rows, active is just the configuration switch, so it can be true while
  // installed is false.
  list.push_back(entry("punct", "标点模型（句末补逗号/句号）", "装了才有真标点；没装只在句末补句号", false,
                       installed(dir, punct), cfg.audio.punct, dir_size(punct_dir), 65));
  // The size is reported as 0 for gtcrn and speaker even when installed: each is a single file
  // with no directory of its own to measure.
  list.push_back(entry("gtcrn", "降噪模型（背景降噪用）", "1MB；开了背景降噪才需要", false,
                       installed(dir, *find("gtcrn")), cfg.audio.denoise, 0, 1));
  list.push_back(entry("speaker", "声纹模型（只录我的声音）", "录过声纹才需要", false, installed(dir, *find("speaker")),
                       cfg.audio.voice_lock, 0, 39));
  // stub has no catalogue row and needs no file, so it is listed as installed at all times.
  list.push_back(entry("stub", "Stub（自测用，不识别）", "只验证链路，不接模型", true, true, engine == "stub", 0, 0));
  return list.dump();
}

}  // namespace dorv::models
