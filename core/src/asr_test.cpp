#include "asr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/stderr.h"
#include "util.h"

namespace dorv::asr {
namespace {

using dorv::test::capture_stderr;

namespace fs = std::filesystem;

const char* kSenseDir = "models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
const std::string kCorrupt = "OfflineRecognizer::create 失败（模型损坏或内存不足）";
const std::string kQwenCorrupt = "Qwen3 recognizer 创建失败（模型损坏或内存不足）";

fs::path fixture(const std::string& rel) {
  auto dir = util::env::get("DORV_TEST_FIXTURES");
  if (!dir) throw Fault("DORV_TEST_FIXTURES is not set");
  return fs::path(*dir) / rel;
}

std::vector<float> wav(const std::string& name) {
  auto w = sherpa::read_wave(fixture("wav/" + name).string());
  if (!w) throw Fault(w.error());
  EXPECT_EQ((*w)->sample_rate, 16000) << name;
  return std::vector<float>((*w)->samples, (*w)->samples + (*w)->num_samples);
}

std::string text(const fs::path& p) { return util::lossy_utf8(p.native()); }

class EngineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("dorv-asr-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Bytes no ONNX reader accepts.
  static std::string garbage() {
    std::string g(4096, '\0');
    for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<char>((i * 7919 + 13) % 251);
    return g;
  }
  // A copy of the generated SenseVoice model in its own directory.
  fs::path sense_copy(const std::string& name) {
    fs::path d = dir_ / name;
    fs::create_directories(d);
    fs::copy(fixture(kSenseDir), d, fs::copy_options::recursive);
    return d;
  }

  fs::path dir_;
};

// --- the stub -------------------------------------------------------------------

TEST(Stub, AnswersItsTextForAnyInput) {
  StubEngine stub;
  EXPECT_EQ(stub.name(), "stub");
  EXPECT_EQ(*stub.transcribe({}, 16000), "测试文本：你好，Dorv。");
  std::vector<float> one_second(16000, 0.25f);
  EXPECT_EQ(*stub.transcribe(one_second, 16000), "测试文本：你好，Dorv。");
  EXPECT_EQ(*StubEngine("别的").transcribe(one_second, 8000), "别的");
}

// --- SenseVoice on the generated model ---------------------------------------------

TEST(SenseVoice, RecognisesSpeechNotSilence) {
  auto e = SenseVoiceEngine::load(fixture(kSenseDir));
  ASSERT_TRUE(e.ok()) << e.error();
  const AsrEngine& engine = **e;
  EXPECT_EQ(engine.name(), "sense-voice-int8");
  EXPECT_EQ(*engine.transcribe(wav("two_phrases.wav"), 16000), "你好世界");
  EXPECT_EQ(*engine.transcribe(wav("silence.wav"), 16000), "");
  EXPECT_EQ(*engine.transcribe({}, 16000), "");
  // The engine keeps nothing per call: the same input gives the same text.
  EXPECT_EQ(*engine.transcribe(wav("two_phrases.wav"), 16000), "你好世界");
}

// The core loads an engine on one thread and transcribes on others, one at
// a time (under the engine slot's mutex).
TEST(SenseVoice, ServesThreadsInTurn) {
  auto e = SenseVoiceEngine::load(fixture(kSenseDir));
  ASSERT_TRUE(e.ok()) << e.error();
  const auto speech = wav("two_phrases.wav");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    std::thread t([&] {
      auto r = (*e)->transcribe(speech, 16000);
      got.push_back(r ? *r : "error: " + r.error());
    });
    t.join();
  }
  EXPECT_EQ(got, std::vector<std::string>(3, "你好世界"));
}

TEST_F(EngineFiles, SenseVoiceMissingFiles) {
  const fs::path model = fixture(kSenseDir) / "model.int8.onnx";
  const fs::path tokens = fixture(kSenseDir) / "tokens.txt";
  struct Case {
    const char* name;
    bool has_model, has_tokens;
    const char* missing;  // the file the message names
    const char* prefix;
  } cases[] = {
      {"none", false, false, "model.int8.onnx", "缺少模型文件："},
      {"tokens-only", false, true, "model.int8.onnx", "缺少模型文件："},
      {"model-only", true, false, "tokens.txt", "缺少 tokens："},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::path d = dir_ / k.name;
    fs::create_directories(d);
    if (k.has_model) fs::copy_file(model, d / "model.int8.onnx");
    if (k.has_tokens) fs::copy_file(tokens, d / "tokens.txt");
    auto e = SenseVoiceEngine::load(d);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), k.prefix + text(d / k.missing));
  }
}

// 1.13.x throws through the C interface on a model file it cannot parse:
// that must become the load error, and the process must go on working.
TEST_F(EngineFiles, SenseVoiceCorruptModelIsAnErrorNotACrash) {
  for (const auto& [name, bytes] : {std::pair{"garbage", garbage()}, std::pair{"empty", std::string()}}) {
    SCOPED_TRACE(name);
    fs::path d = sense_copy(name);
    write(d / "model.int8.onnx", bytes);
    auto e = SenseVoiceEngine::load(d);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), kCorrupt);

    // make_engine hands the load error on unchanged.
    auto cfg = config::Config::defaults();
    cfg.engine.active = "sense";
    cfg.models.dir = d;
    auto m = make_engine(cfg);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), kCorrupt);
  }
  auto good = SenseVoiceEngine::load(fixture(kSenseDir));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(*(*good)->transcribe(wav("two_phrases.wav"), 16000), "你好世界");
}

// --- Qwen3-ASR: file checks and the library's refusals ------------------------------

TEST_F(EngineFiles, Qwen3FileChecksInOrder) {
  // Which of the four exist, and what the first missing one is called.
  struct Case {
    const char* name;
    bool conv, enc, dec, tok;
    const char* missing;
    const char* label;
  } cases[] = {
      {"none", false, false, false, false, "conv_frontend.onnx", "conv_frontend.onnx"},
      {"no-conv-no-enc", false, false, true, true, "conv_frontend.onnx", "conv_frontend.onnx"},
      {"no-enc", true, false, true, true, "encoder.int8.onnx", "encoder.int8.onnx"},
      {"no-dec", true, true, false, true, "decoder.int8.onnx", "decoder.int8.onnx"},
      {"no-tokenizer", true, true, true, false, "tokenizer", "tokenizer 目录"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::path d = dir_ / k.name;
    fs::create_directories(d);
    if (k.conv) write(d / "conv_frontend.onnx", "x");
    if (k.enc) write(d / "encoder.int8.onnx", "x");
    if (k.dec) write(d / "decoder.int8.onnx", "x");
    if (k.tok) fs::create_directories(d / "tokenizer");
    auto e = Qwen3Engine::load(d);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "缺少模型文件：" + text(d / k.missing) + "（" + k.label + "）");
  }
}

// Only existence is checked here; what passes and is still wrong fails in
// the library, both where it refuses (no object) and where it throws.
TEST_F(EngineFiles, Qwen3BadModelsFailInTheLibrary) {
  struct Case {
    const char* name;
    std::string onnx;
    bool tokenizer_is_file;
  } cases[] = {
      {"empty-files-tokenizer-file", "", true},  // the library's own file checks
      {"empty-files", "", false},                // ONNX throws on an empty model
      {"garbage-files", garbage(), false},       // ONNX throws on a broken model
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::path d = dir_ / k.name;
    for (const char* f : {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx"}) write(d / f, k.onnx);
    if (k.tokenizer_is_file) {
      write(d / "tokenizer", "not a directory");
    } else {
      for (const char* f : {"vocab.json", "merges.txt", "tokenizer_config.json"}) write(d / "tokenizer" / f, "{}");
    }
    auto e = Qwen3Engine::load(d);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), kQwenCorrupt);
  }
}

// --- make_engine ------------------------------------------------------------------------

TEST_F(EngineFiles, MakeEngineFollowsEngineActive) {
  fs::path sense_no_tokens = sense_copy("sense-no-tokens");
  fs::remove(sense_no_tokens / "tokens.txt");
  // Ready for make_engine's check (encoder, decoder, tokenizer) but without
  // conv_frontend.onnx: the load's own error comes back unchanged.
  fs::path qwen_no_conv = dir_ / "qwen-no-conv";
  write(qwen_no_conv / "encoder.int8.onnx", "x");
  write(qwen_no_conv / "decoder.int8.onnx", "x");
  fs::create_directories(qwen_no_conv / "tokenizer");
  fs::path empty = dir_ / "empty";
  fs::create_directories(empty);

  struct Case {
    std::string active;
    fs::path sense_dir, qwen_dir;
    std::string want_name;  // empty: an error
    std::string want_error;
  } cases[] = {
      {"stub", empty, empty, "stub", ""},
      {"sense", fixture(kSenseDir), empty, "sense-voice-int8", ""},
      {"sense", sense_no_tokens, empty, "", "SenseVoice 模型未安装：" + text(sense_no_tokens)},
      {"qwen3", fixture(kSenseDir), empty, "", "Qwen3 模型未安装：" + text(empty)},
      {"qwen3", empty, qwen_no_conv, "",
       "缺少模型文件：" + text(qwen_no_conv / "conv_frontend.onnx") + "（conv_frontend.onnx）"},
      {"Sense", fixture(kSenseDir), empty, "", "未知引擎：Sense（可选 sense|qwen3|stub）"},
      {" sense", fixture(kSenseDir), empty, "", "未知引擎： sense（可选 sense|qwen3|stub）"},
      {"", fixture(kSenseDir), empty, "", "未知引擎：（可选 sense|qwen3|stub）"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("engine.active=\"" + k.active + "\" " + text(k.sense_dir));
    auto cfg = config::Config::defaults();
    cfg.engine.active = k.active;
    cfg.models.dir = k.sense_dir;
    cfg.models.qwen3 = k.qwen_dir;
    auto e = make_engine(cfg);
    if (k.want_name.empty()) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error(), k.want_error);
    } else {
      ASSERT_TRUE(e.ok()) << e.error();
      EXPECT_EQ((*e)->name(), k.want_name);
    }
  }

  // The stub it builds is the core's stand-in; the SenseVoice one recognises.
  auto cfg = config::Config::defaults();
  cfg.engine.active = "stub";
  EXPECT_EQ(*(*make_engine(cfg))->transcribe({}, 16000), "测试文本：你好，Dorv。");
  cfg.engine.active = "sense";
  cfg.models.dir = fixture(kSenseDir);
  std::string log = capture_stderr([&] {
    auto e = make_engine(cfg);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(*(*e)->transcribe(wav("two_phrases.wav"), 16000), "你好世界");
  });
  // One ready line: "[dorv] SenseVoice 就绪，加载 {}ms".
  const std::string head = "[dorv] SenseVoice 就绪，加载 ";
  auto at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  auto end = log.find("ms\n", at);
  ASSERT_NE(end, std::string::npos) << log;
  std::string ms = log.substr(at + head.size(), end - at - head.size());
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
}

// --- reading the result JSON -------------------------------------------------------------

TEST(ResultText, ReadsTheTextMemberOnly) {
  struct Case {
    std::string json;
    std::optional<std::string> want;  // none: "识别未返回结果"
  } cases[] = {
      {R"({"lang": "<|zh|>", "text": "你好世界", "tokens":["你","好"]})", "你好世界"},
      {R"({"text": " 你好 "})", "你好"},
      {"{\"text\": \"\xE3\x80\x80你好\\n\"}", "你好"},  // ideographic space, escaped line end
      {R"({"text": ""})", ""},
      {R"({"text": "a\"b\\c"})", "a\"b\\c"},
      // What the library's hand-written JSON can hold besides a good text.
      {"{\"text\": \"上\n下\"}", "上\n下"},                            // raw line end
      {"{\"text\": \"好\", \"tokens\":[\"\xE4\xBD\", \"x\"]}", "好"},  // a cut character
      {R"({"text": "好", "ys_log_probs": [-inf, nan]})", "好"},
      {"{\"text\": \"好\xE4\xBD\"}", "好\xEF\xBF\xBD"},  // cut at the end
      {R"({"segments": [{"text": "深处"}], "text": "顶层"})", "顶层"},
      // No text to be had.
      {R"({"lang": "<|zh|>"})", std::nullopt},
      {R"({"inner": {"text": "深处"}})", std::nullopt},
      {R"({"text": null})", std::nullopt},
      {R"({"text": ["你好"]})", std::nullopt},
      {R"({"text": 3})", std::nullopt},
      {R"({"lang": nan, "text": "好"})", std::nullopt},
      {R"(["text", "好"])", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.json);
    auto r = result_text(k.json);
    if (k.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *k.want);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), "识别未返回结果");
    }
  }
}

}  // namespace
}  // namespace dorv::asr
