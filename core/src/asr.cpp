#include "asr.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "util.h"

namespace dorv::asr {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNoResult = "识别未返回结果";

std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

uint64_t millis_since(std::chrono::steady_clock::time_point t0) {
  auto d = std::chrono::steady_clock::now() - t0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Creates the recogniser and times it. The user only sees `message`; the
// library's own reason (a thrown ONNX error says which file and why) goes
// to standard error for whoever reads the logs.
Result<std::pair<sherpa::Recognizer, uint64_t>> create_timed(const SherpaOnnxOfflineRecognizerConfig& c,
                                                             const char* message) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = sherpa::create_recognizer(c);
  uint64_t ms = millis_since(t0);
  if (!r) {
    util::log_line("[dorv] " + r.error());
    return err(message);
  }
  return std::pair{std::move(*r), ms};
}

// The settings both model engines share; everything else stays zero, which
// the library reads as its default.
SherpaOnnxOfflineRecognizerConfig base_config() {
  SherpaOnnxOfflineRecognizerConfig c{};
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  c.model_config.num_threads = 2;  // fixed: engine.num_threads is not read here
  c.model_config.debug = 0;
  c.max_active_paths = 4;
  c.lm_config.scale = 1.0f;
  return c;
}

// Stops the SAX walk at the first value of the top-level key "text".
struct TextFinder : nlohmann::json_sax<json> {
  int depth = 0;
  bool at_text = false;
  std::optional<std::string> text;

  bool value() { return !at_text; }  // a non-string text ends the walk
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    if (!at_text) return true;
    text = std::move(s);
    return false;
  }
  bool enter() {
    if (at_text) return false;
    ++depth;
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool key(string_t& k) override {
    at_text = depth == 1 && k == "text";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

Result<std::string> run(const sherpa::Recognizer& recognizer, std::span<const float> samples, int32_t sample_rate) {
  if (samples.empty()) return std::string();
  if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return err(kNoResult);
  auto stream = sherpa::create_stream(recognizer);
  if (!stream) {
    util::log_line("[dorv] " + stream.error());
    return err(kNoResult);
  }
  // A model that loads but fails at inference throws through the C calls.
  auto raw = sherpa::attempt("SherpaOnnxDecodeOfflineStream", [&] {
    SherpaOnnxAcceptWaveformOffline(stream->get(), sample_rate, samples.data(), static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(recognizer.get(), stream->get());
    return sherpa::ResultJson(SherpaOnnxGetOfflineStreamResultAsJson(stream->get()));
  });
  if (!raw) {
    util::log_line("[dorv] " + raw.error());
    return err(kNoResult);
  }
  if (!*raw) return err(kNoResult);
  return result_text(raw->get());
}

}  // namespace

Result<std::string> result_text(std::string_view text) {
  // Broken UTF-8 becomes U+FFFD and control bytes become escapes; neither
  // touches the quotes and brackets, and the library puts only spaces
  // between tokens, so every control byte sits inside a string.
  std::string clean;
  for (char ch : util::lossy_utf8(text)) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      clean += "\\u00";
      clean += hex[b >> 4];
      clean += hex[b & 15];
    } else {
      clean += ch;
    }
  }
  TextFinder finder;
  json::sax_parse(clean, &finder);
  if (!finder.text) return err(kNoResult);
  return util::trim(*finder.text);
}

Result<std::unique_ptr<SenseVoiceEngine>> SenseVoiceEngine::load(const fs::path& dir) {
  const fs::path model = dir / "model.int8.onnx";
  const fs::path tokens = dir / "tokens.txt";
  if (!present(model)) return err("缺少模型文件：" + path_text(model));
  if (!present(tokens)) return err("缺少 tokens：" + path_text(tokens));

  const std::string model_s = path_text(model), tokens_s = path_text(tokens);
  SherpaOnnxOfflineRecognizerConfig c = base_config();
  c.model_config.sense_voice.model = model_s.c_str();
  c.model_config.sense_voice.language = "auto";
  c.model_config.sense_voice.use_itn = 1;
  c.model_config.tokens = tokens_s.c_str();

  auto r = create_timed(c, "OfflineRecognizer::create 失败（模型损坏或内存不足）");
  if (!r) return err(r.error());
  return std::unique_ptr<SenseVoiceEngine>(new SenseVoiceEngine(std::move(r->first), r->second));
}

Result<std::string> SenseVoiceEngine::transcribe(std::span<const float> samples, int32_t sample_rate) const {
  return run(recognizer_, samples, sample_rate);
}

Result<std::unique_ptr<Qwen3Engine>> Qwen3Engine::load(const fs::path& dir) {
  struct Need {
    fs::path path;
    const char* label;
  };
  const Need needs[] = {
      {dir / "conv_frontend.onnx", "conv_frontend.onnx"},
      {dir / "encoder.int8.onnx", "encoder.int8.onnx"},
      {dir / "decoder.int8.onnx", "decoder.int8.onnx"},
      {dir / "tokenizer", "tokenizer 目录"},
  };
  // Only existence: an empty file, or a file where the tokenizer directory
  // belongs, passes here and fails in the library's own checks.
  for (const auto& n : needs)
    if (!present(n.path)) return err("缺少模型文件：" + path_text(n.path) + "（" + n.label + "）");

  const std::string conv = path_text(needs[0].path), enc = path_text(needs[1].path), dec = path_text(needs[2].path),
                    tok = path_text(needs[3].path);
  SherpaOnnxOfflineRecognizerConfig c = base_config();
  auto& q = c.model_config.qwen3_asr;
  q.conv_frontend = conv.c_str();
  q.encoder = enc.c_str();
  q.decoder = dec.c_str();
  q.tokenizer = tok.c_str();
  q.max_total_len = 512;
  q.max_new_tokens = 256;
  q.temperature = 0;  // zero reads as the library's default, 1e-6: near-greedy
  q.top_p = 0.8f;
  q.seed = 42;

  auto r = create_timed(c, "Qwen3 recognizer 创建失败（模型损坏或内存不足）");
  if (!r) return err(r.error());
  return std::unique_ptr<Qwen3Engine>(new Qwen3Engine(std::move(r->first), r->second));
}

Result<std::string> Qwen3Engine::transcribe(std::span<const float> samples, int32_t sample_rate) const {
  return run(recognizer_, samples, sample_rate);
}

Result<std::unique_ptr<AsrEngine>> make_engine(const config::Config& cfg) {
  const std::string& active = cfg.engine.active;
  if (active == "stub") return std::unique_ptr<AsrEngine>(std::make_unique<StubEngine>());
  if (active == "qwen3") {
    if (!cfg.models_ready()) return err("Qwen3 模型未安装：" + path_text(cfg.models.qwen3));
    auto e = Qwen3Engine::load(cfg.models.qwen3);
    if (!e) return err(e.error());
    util::log_line("[dorv] Qwen3 就绪，加载 " + std::to_string((*e)->load_ms()) + "ms");
    return std::unique_ptr<AsrEngine>(std::move(*e));
  }
  if (active == "sense") {
    if (!cfg.models_ready()) return err("SenseVoice 模型未安装：" + path_text(cfg.models.dir));
    auto e = SenseVoiceEngine::load(cfg.models.dir);
    if (!e) return err(e.error());
    util::log_line("[dorv] SenseVoice 就绪，加载 " + std::to_string((*e)->load_ms()) + "ms");
    return std::unique_ptr<AsrEngine>(std::move(*e));
  }
  return err("未知引擎：" + active + "（可选 sense|qwen3|stub）");
}

}  // namespace dorv::asr
