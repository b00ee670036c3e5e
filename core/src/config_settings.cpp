/*
 * Lists the settings and sections of config.toml as two constant arrays and hands them out as
 * spans. A row joins three things: the place in the file, the key in the JSON form, and a function
 * that finds the field in whichever record it is given. The rows hold no record themselves, so the
 * same table serves every copy of the configuration, for reading and for writing. Section names
 * tie the two arrays together: a setting's section has to be spelled as in kSections, and both
 * arrays keep the same order.
 */
#include "config_settings.h"

namespace dorv::config {

namespace {

using C = Config;

// The member M of the record's part S.
template <auto S, auto M>
Ref at(Config& c) {
  // The first member pointer picks the part and the second the field inside it. The address then
  // becomes the Ref alternative of the same pointer type, so the field's declared type decides the
  // setting's kind: for Engine::num_threads it is int32_t*, for Audio::voice_lock_threshold
  // float*. A field of a type that Ref does not list fails to compile. The pointer refers into c,
  // so it must not be kept longer than that record.
  return &(c.*S.*M);
}

// clang-format off
const Section kSections[] = {
    {"engine", ""},
    {"models", ""},
    {"audio", ""},
    {"insert",
     "# [insert] 上屏方式：paste = 写剪贴板后合成粘贴（默认，最快最稳）\n"
     "#                   keystroke = 逐字打字（安全输入/某些终端/网页编辑器更可靠）\n"},
    {"history", ""},
    {"privacy", ""},
    {"polish", ""},
    {"lan", ""},
    {"diag", ""},
    {"hotkey", ""},
    {"ui", ""},
};

// Rows stay grouped by section, in file order. Initialisers must follow the member order of
// Setting, and one left out keeps its default: Text::Plain, not secret, no note. A number row
// needs its lo and hi, since the defaults would clamp every value to 0. The threshold's bounds are
// written as floats on purpose: 0.3f widened to double converts back to exactly 0.3f, while the
// double 0.3 is a slightly different number. A secret row still has a JSON key, because a patch
// may set it. Each note ends in a newline, as the key's own line follows it.
const Setting kSettings[] = {
    {.section = "engine", .key = "active", .json = "engine", .ref = at<&C::engine, &C::Engine::active>,
     .text = Text::Engine},
    {.section = "engine", .key = "num_threads", .json = "num_threads", .ref = at<&C::engine, &C::Engine::num_threads>,
     .lo = 1, .hi = 8},

    {.section = "models", .key = "dir", .json = "model_dir", .ref = at<&C::models, &C::Models::dir>},
    {.section = "models", .key = "vad", .json = "vad_model", .ref = at<&C::models, &C::Models::vad>},
    {.section = "models", .key = "qwen3", .json = "qwen3_dir", .ref = at<&C::models, &C::Models::qwen3>},
    {.section = "models", .key = "mirror", .json = "model_mirror", .ref = at<&C::models, &C::Models::mirror>,
     .text = Text::Trim,
     .note = "# 模型下载镜像：留空走官方 GitHub release；填了就用「镜像地址 + 文件名」，例如\n"
             "# https://mirror.example.com/dorv-models（把同批发布文件平铺在根目录即可）\n"},
    {.section = "models", .key = "proxy", .json = "model_proxy", .ref = at<&C::models, &C::Models::proxy>,
     .text = Text::Trim},

    {.section = "audio", .key = "min_record_ms", .json = "min_record_ms",
     .ref = at<&C::audio, &C::Audio::min_record_ms>, .lo = 100, .hi = 10000,
     .note = "# 短于此长度（毫秒）的录音按「太短」处理\n"},
    {.section = "audio", .key = "max_record_secs", .json = "max_record_secs",
     .ref = at<&C::audio, &C::Audio::max_record_secs>, .lo = 5, .hi = 600,
     .note = "# 单次录音上限，超时自动结束\n"},
    {.section = "audio", .key = "device", .json = "device", .ref = at<&C::audio, &C::Audio::device>,
     .note = "# 输入设备名，空 = 系统默认\n"},
    {.section = "audio", .key = "pause_media", .json = "pause_media", .ref = at<&C::audio, &C::Audio::pause_media>,
     .note = "# 录音时暂停正在播放的音乐、视频播放器，松手后恢复\n"},
    {.section = "audio", .key = "denoise", .json = "denoise", .ref = at<&C::audio, &C::Audio::denoise>,
     .note = "# 背景降噪（GTCRN）：照顾「语音保真」，说话时几乎不动，只在噪声段压\n"},
    {.section = "audio", .key = "voice_lock", .json = "voice_lock", .ref = at<&C::audio, &C::Audio::voice_lock>,
     .note = "# 只录我的声音（声纹门控）：需要先在设置里「录 10 秒声纹」，默认关\n"},
    {.section = "audio", .key = "voice_lock_threshold", .json = "voice_lock_threshold",
     .ref = at<&C::audio, &C::Audio::voice_lock_threshold>, .lo = 0.3f, .hi = 0.95f,
     .note = "# 低于这个相似度就把这段丢掉（0.3–0.95，默认 0.62）\n"},
    {.section = "audio", .key = "source_lock", .json = "source_lock", .ref = at<&C::audio, &C::Audio::source_lock>},
    {.section = "audio", .key = "punct", .json = "punct", .ref = at<&C::audio, &C::Audio::punct>,
     .note = "# 标点模型（可选，65MB）：装了就用它补逗号/句号，没装就只在句末补「。」\n"},

    {.section = "insert", .key = "mode", .json = "insert_mode", .ref = at<&C::insert, &C::Insert::mode>,
     .text = Text::Mode},
    {.section = "insert", .key = "per_app", .json = "insert_per_app", .ref = at<&C::insert, &C::Insert::per_app>,
     .note = "# 按前台应用覆盖：应用名（大小写不敏感，支持包含匹配）→ 方式\n"},

    {.section = "history", .key = "enabled", .json = "history_enabled", .ref = at<&C::history, &C::History::enabled>},
    {.section = "history", .key = "limit", .json = "history_limit", .ref = at<&C::history, &C::History::limit>,
     .lo = 0, .hi = 2000},

    {.section = "privacy", .key = "enabled", .json = "privacy_mode", .ref = at<&C::privacy, &C::Privacy::enabled>,
     .note = "# 隐私模式：不写历史、不落盘失败音频、浮层不显示识别文本\n"
             "# 开启后「重试上次失败」不可用（失败录音不留盘）\n"},

    {.section = "polish", .key = "enabled", .json = "polish_enabled", .ref = at<&C::polish, &C::Polish::enabled>,
     .note = "# 可选润色：off（默认，全程本地）| light | medium | strong\n"
             "# 开启后，转写文本会发到下面这个兼容 OpenAI 的服务端做整理\n"},
    {.section = "polish", .key = "level", .json = "polish_level", .ref = at<&C::polish, &C::Polish::level>,
     .text = Text::Level},
    {.section = "polish", .key = "endpoint", .json = "polish_endpoint", .ref = at<&C::polish, &C::Polish::endpoint>},
    {.section = "polish", .key = "model", .json = "polish_model", .ref = at<&C::polish, &C::Polish::model>},
    {.section = "polish", .key = "api_key", .json = "polish_api_key", .ref = at<&C::polish, &C::Polish::api_key>,
     .text = Text::TrimFromPatch, .secret = true},
    {.section = "polish", .key = "timeout_ms", .json = "polish_timeout_ms",
     .ref = at<&C::polish, &C::Polish::timeout_ms>, .lo = 500, .hi = 20000},

    {.section = "lan", .key = "enabled", .json = "lan_enabled", .ref = at<&C::lan, &C::Lan::enabled>,
     .note = "# 局域网听写接口：别的设备把 WAV 发过来，本机识别后回文字。默认关。\n"
             "# 默认只监听 127.0.0.1；allow_lan = true 才监听 0.0.0.0（这时一定要配 token）\n"},
    {.section = "lan", .key = "port", .json = "lan_port", .ref = at<&C::lan, &C::Lan::port>, .lo = 1024, .hi = 65535},
    {.section = "lan", .key = "token", .json = "lan_token", .ref = at<&C::lan, &C::Lan::token>, .text = Text::Trim,
     .secret = true},
    {.section = "lan", .key = "allow_lan", .json = "lan_allow_lan", .ref = at<&C::lan, &C::Lan::allow_lan>},

    {.section = "diag", .key = "upload_url", .json = "diag_upload_url", .ref = at<&C::diag, &C::Diag::upload_url>,
     .text = Text::Trim, .note = "# 诊断包上传地址：留空 = 只导出到本地，不上传\n"},

    {.section = "hotkey", .key = "keys", .json = "hotkey", .ref = at<&C::hotkey, &C::Hotkey::keys>},

    {.section = "ui", .key = "launch_at_login", .json = "launch_at_login", .ref = at<&C::ui, &C::Ui::launch_at_login>},
    {.section = "ui", .key = "onboarding_done", .json = "onboarding_done", .ref = at<&C::ui, &C::Ui::onboarding_done>,
     .note = "# 新手引导是否完成；onboarding_probe_done 是第 3 步「试说一句」是否成功过一次\n"},
    {.section = "ui", .key = "onboarding_probe_done", .json = "onboarding_probe_done",
     .ref = at<&C::ui, &C::Ui::onboarding_probe_done>},
    {.section = "ui", .key = "mini_window", .json = "mini_window", .ref = at<&C::ui, &C::Ui::mini_window>,
     .note = "# 迷你主窗：关掉窗口后不再自动出现，托盘菜单里的「显示主窗」恢复\n"},
};
// clang-format on

}  // namespace

// The span takes its length from the array, so a new row is included without a change here. The
// array has static storage, so the span and the texts in it stay valid until the program ends.
std::span<const Setting> settings() { return kSettings; }
// A setting under a new table of the file needs a row in kSections too, as the names and header
// notes come from there.
std::span<const Section> sections() { return kSections; }

}  // namespace dorv::config
