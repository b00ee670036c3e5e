/*
 * Checks the library binding from two sides. The layout tests give the members of a configuration
 * recognisable values, let a create call fail on files that do not exist, and look for the values
 * in what the library printed to stderr. The end-to-end tests run objects made by the create
 * functions over fixture models and recordings, through small helpers that load a file, feed it in
 * and copy the result into plain C++ values. A helper that cannot go on throws Fault, while a
 * mismatch is recorded by the test framework. Fixture paths come from environment variables that
 * must be set beforehand.
 */
#include "sherpa_cxx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/stderr.h"
#include "util.h"

namespace dorv::sherpa {
namespace {

using dorv::test::capture_stderr;

namespace fs = std::filesystem;

// An unset variable throws here, so the test fails with the reason and not later with a path that
// merely does not exist. Whether the file is there is not checked.
std::string fixture(const std::string& rel) {
  auto dir = util::env::get("DORV_TEST_FIXTURES");
  if (!dir) throw Fault("DORV_TEST_FIXTURES is not set");
  return *dir + "/" + rel;
}

const std::string kSenseDir = "models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
const std::string kPunct = "models/sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8/model.int8.onnx";
const std::string kSpeaker = "models/3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";
const std::string kGtcrn = "models/gtcrn_simple.onnx";

// The library prints a configuration as `name=value, ` / `name=value)`,
// strings in double quotes.
void expect_printed(const std::string& out, const std::vector<std::string>& fields) {
  for (const auto& f : fields) {
    bool found = false;
    // Looks at further occurrences too, since the text may first turn up inside a longer field.
    // seed=2 is found in seed=23 but the next character is 3, and itn=True in use_itn=True but the
    // character before is an underscore; both are passed over.
    for (size_t at = out.find(f); at != std::string::npos; at = out.find(f, at + 1)) {
      char next = at + f.size() < out.size() ? out[at + f.size()] : '\0';
      bool starts = at == 0 || out[at - 1] == ' ' || out[at - 1] == '(';
      if (starts && (next == ',' || next == ')')) found = true;
    }
    // Does not stop at the first missing field: one run lists all of them, which shows where a
    // shift begins.
    EXPECT_TRUE(found) << "not printed as expected: " << f;
  }
}

// Each probe fills every member with its own value (strings carry their
// member path), sets debug, and creates from files that do not exist: the
// library prints what it read, then refuses.
// STR: a string member set to its own path, printed as key="path";
// NUM: a number member, printed as key=v. Both fill `c` and `want`.
#define STR(member, key) \
  c.member = #member;    \
  want.push_back(key "=\"" #member "\"")
// The number is compared as text, exactly as written here. Use plain literals that a float holds
// exactly, such as 0.125 or 2.5; a suffix as in 2.5f would end up in the expected text.
#define NUM(member, key, v) \
  c.member = v;             \
  want.push_back(key "=" #v)

// Where several members share a printed name, such as model or encoder, the string value with the
// full member path tells which one was read. The numbers differ from member to member for the same
// reason.
TEST(Layout, OfflineRecognizerConfigReadsBackMemberForMember) {
  SherpaOnnxOfflineRecognizerConfig c{};
  std::vector<std::string> want;
  NUM(feat_config.sample_rate, "sampling_rate", 22050);
  NUM(feat_config.feature_dim, "feature_dim", 81);
  STR(model_config.transducer.encoder, "encoder_filename");
  STR(model_config.transducer.decoder, "decoder_filename");
  STR(model_config.transducer.joiner, "joiner_filename");
  STR(model_config.paraformer.model, "model");
  STR(model_config.nemo_ctc.model, "model");
  STR(model_config.whisper.encoder, "encoder");
  STR(model_config.whisper.decoder, "decoder");
  STR(model_config.whisper.language, "language");
  STR(model_config.whisper.task, "task");
  NUM(model_config.whisper.tail_paddings, "tail_paddings", 7);
  // Flags print as True or False, so NUM, which would expect =1, does not fit. The two timestamp
  // flags get opposite values, so swapping them shows.
  c.model_config.whisper.enable_token_timestamps = 1;
  want.push_back("enable_token_timestamps=True");
  c.model_config.whisper.enable_segment_timestamps = 0;
  want.push_back("enable_segment_timestamps=False");
  STR(model_config.tdnn.model, "model");
  STR(model_config.tokens, "tokens");
  NUM(model_config.num_threads, "num_threads", 3);
  c.model_config.debug = 1;
  want.push_back("debug=True");
  STR(model_config.provider, "provider");
  STR(model_config.model_type, "model_type");
  STR(model_config.modeling_unit, "modeling_unit");
  STR(model_config.bpe_vocab, "bpe_vocab");
  STR(model_config.telespeech_ctc, "telespeech_ctc");
  STR(model_config.sense_voice.model, "model");
  STR(model_config.sense_voice.language, "language");
  // use_itn also occurs in the cohere_transcribe settings, so the expected text includes the
  // string printed just before it, which ties the flag to this struct.
  c.model_config.sense_voice.use_itn = 1;
  want.push_back("language=\"model_config.sense_voice.language\", use_itn=True");
  STR(model_config.moonshine.preprocessor, "preprocessor");
  STR(model_config.moonshine.encoder, "encoder");
  STR(model_config.moonshine.uncached_decoder, "uncached_decoder");
  STR(model_config.moonshine.cached_decoder, "cached_decoder");
  STR(model_config.moonshine.merged_decoder, "merged_decoder");
  STR(model_config.fire_red_asr.encoder, "encoder");
  STR(model_config.fire_red_asr.decoder, "decoder");
  STR(model_config.dolphin.model, "model");
  STR(model_config.zipformer_ctc.model, "model");
  STR(model_config.canary.encoder, "encoder");
  STR(model_config.canary.decoder, "decoder");
  STR(model_config.canary.src_lang, "src_lang");
  STR(model_config.canary.tgt_lang, "tgt_lang");
  c.model_config.canary.use_pnc = 1;
  want.push_back("tgt_lang=\"model_config.canary.tgt_lang\", use_pnc=True");
  STR(model_config.wenet_ctc.model, "model");
  STR(model_config.omnilingual.model, "model");
  STR(model_config.medasr.model, "model");
  STR(model_config.funasr_nano.encoder_adaptor, "encoder_adaptor");
  STR(model_config.funasr_nano.llm, "llm");
  STR(model_config.funasr_nano.embedding, "embedding");
  STR(model_config.funasr_nano.tokenizer, "tokenizer");
  STR(model_config.funasr_nano.system_prompt, "system_prompt");
  STR(model_config.funasr_nano.user_prompt, "user_prompt");
  NUM(model_config.funasr_nano.max_new_tokens, "max_new_tokens", 21);
  NUM(model_config.funasr_nano.temperature, "temperature", 0.125);
  NUM(model_config.funasr_nano.top_p, "top_p", 0.375);
  NUM(model_config.funasr_nano.seed, "seed", 23);
  STR(model_config.funasr_nano.language, "language");
  c.model_config.funasr_nano.itn = 1;
  want.push_back("language=\"model_config.funasr_nano.language\", itn=True");
  STR(model_config.funasr_nano.hotwords, "hotwords");
  STR(model_config.fire_red_asr_ctc.model, "model");
  STR(model_config.qwen3_asr.conv_frontend, "conv_frontend");
  STR(model_config.qwen3_asr.encoder, "encoder");
  STR(model_config.qwen3_asr.decoder, "decoder");
  STR(model_config.qwen3_asr.tokenizer, "tokenizer");
  NUM(model_config.qwen3_asr.max_total_len, "max_total_len", 31);
  NUM(model_config.qwen3_asr.max_new_tokens, "max_new_tokens", 32);
  NUM(model_config.qwen3_asr.temperature, "temperature", 0.625);
  NUM(model_config.qwen3_asr.top_p, "top_p", 0.875);
  NUM(model_config.qwen3_asr.seed, "seed", 33);
  STR(model_config.qwen3_asr.hotwords, "hotwords");
  STR(model_config.cohere_transcribe.encoder, "encoder");
  STR(model_config.cohere_transcribe.decoder, "decoder");
  STR(model_config.cohere_transcribe.language, "language");
  c.model_config.cohere_transcribe.use_punct = 1;
  c.model_config.cohere_transcribe.use_itn = 0;
  want.push_back("language=\"model_config.cohere_transcribe.language\", use_punct=True, use_itn=False");
  STR(lm_config.model, "model");
  NUM(lm_config.scale, "scale", 2.5);
  STR(decoding_method, "decoding_method");
  NUM(max_active_paths, "max_active_paths", 41);
  STR(hotwords_file, "hotwords_file");
  NUM(hotwords_score, "hotwords_score", 3.25);
  STR(rule_fsts, "rule_fsts");
  STR(rule_fars, "rule_fars");
  NUM(blank_penalty, "blank_penalty", 4.75);
  // Not expected in the output. It is set so that lexicon would show this text if it were read one
  // pointer too early.
  c.hr.dict_dir = "hr.dict_dir";  // read by nobody
  STR(hr.lexicon, "lexicon");
  STR(hr.rule_fsts, "rule_fsts");

  // The names set above are not files, so creation fails after the library has printed; the
  // printed text is the point of the call.
  std::string out = capture_stderr([&] {
    auto r = create_recognizer(c);
    EXPECT_FALSE(r.ok());
  });
  expect_printed(out, want);
}

// Both detectors' structs have the same layout, so their members get different values: threshold
// is 0.375 for one and 0.875 for the other. Reading the same struct twice would leave half of the
// values missing.
TEST(Layout, VadConfigReadsBackMemberForMember) {
  SherpaOnnxVadModelConfig c{};
  std::vector<std::string> want;
  STR(silero_vad.model, "model");
  NUM(silero_vad.threshold, "threshold", 0.375);
  NUM(silero_vad.min_silence_duration, "min_silence_duration", 0.625);
  NUM(silero_vad.min_speech_duration, "min_speech_duration", 0.125);
  NUM(silero_vad.window_size, "window_size", 1024);
  NUM(silero_vad.max_speech_duration, "max_speech_duration", 12.5);
  NUM(sample_rate, "sample_rate", 8000);
  NUM(num_threads, "num_threads", 3);
  STR(provider, "provider");
  c.debug = 1;
  want.push_back("debug=True");
  STR(ten_vad.model, "model");
  NUM(ten_vad.threshold, "threshold", 0.875);
  NUM(ten_vad.min_silence_duration, "min_silence_duration", 1.25);
  NUM(ten_vad.min_speech_duration, "min_speech_duration", 1.75);
  NUM(ten_vad.window_size, "window_size", 160);
  NUM(ten_vad.max_speech_duration, "max_speech_duration", 22.5);

  std::string out = capture_stderr([&] {
    auto r = create_vad(c, 30);
    EXPECT_FALSE(r.ok());
  });
  expect_printed(out, want);
}

// Each configuration has its own block because STR and NUM work on variables named c and want.
TEST(Layout, SmallConfigsReadBackMemberForMember) {
  {
    SherpaOnnxSpeakerEmbeddingExtractorConfig c{};
    std::vector<std::string> want;
    STR(model, "model");
    NUM(num_threads, "num_threads", 3);
    c.debug = 1;
    STR(provider, "provider");
    std::string out = capture_stderr([&] { EXPECT_FALSE(create_speaker_extractor(c).ok()); });
    expect_printed(out, want);
    EXPECT_NE(out.find("SpeakerEmbeddingExtractorConfig(model=\"model\", num_threads=3, debug=True"), std::string::npos)
        << out;
  }
  {
    SherpaOnnxOfflinePunctuationConfig c{};
    std::vector<std::string> want;
    STR(model.ct_transformer, "ct_transformer");
    NUM(model.num_threads, "num_threads", 3);
    c.model.debug = 1;
    want.push_back("debug=True");
    STR(model.provider, "provider");
    std::string out = capture_stderr([&] { EXPECT_FALSE(create_punctuation(c).ok()); });
    expect_printed(out, want);
  }
  {
    SherpaOnnxOnlineSpeechDenoiserConfig c{};
    std::vector<std::string> want;
    STR(model.gtcrn.model, "model");
    NUM(model.num_threads, "num_threads", 3);
    c.model.debug = 1;
    want.push_back("debug=True");
    STR(model.provider, "provider");
    STR(model.dpdfnet.model, "model");
    std::string out = capture_stderr([&] { EXPECT_FALSE(create_denoiser(c).ok()); });
    expect_printed(out, want);
  }
}
#undef STR
#undef NUM

// Asks the linked library itself, which the header cannot do. A new build has to change these
// strings, together with the layouts pinned in sherpa.h.
TEST(Library, IsThePinnedBuild) {
  EXPECT_STREQ(SherpaOnnxGetVersionStr(), "1.13.4");
  EXPECT_STREQ(SherpaOnnxGetGitSha1(), "14280725");
}

// --- helpers over the generated fixtures -------------------------------------

std::vector<float> load(const std::string& rel, int32_t want_rate = 16000) {
  // An unreadable file ends the test, as there is nothing to return; a wrong rate is recorded as a
  // failure and the samples are still handed back.
  auto w = read_wave(fixture(rel));
  if (!w) throw Fault(w.error());
  EXPECT_EQ((*w)->sample_rate, want_rate) << rel;
  // Copied because w frees the library's buffer on return.
  return std::vector<float>((*w)->samples, (*w)->samples + (*w)->num_samples);
}

// The result keeps pointers into model and tokens, so both strings must live until the create call
// returns. Temporaries in the same expression as create_recognizer do; a configuration kept in a
// variable needs named strings.
SherpaOnnxOfflineRecognizerConfig sense_voice_config(const std::string& model, const std::string& tokens) {
  SherpaOnnxOfflineRecognizerConfig c{};
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  c.model_config.sense_voice.model = model.c_str();
  c.model_config.sense_voice.language = "auto";
  c.model_config.sense_voice.use_itn = 1;
  c.model_config.tokens = tokens.c_str();
  c.model_config.num_threads = 2;
  c.max_active_paths = 4;
  c.lm_config.scale = 1.0f;
  return c;
}

// Expects samples at 16000 Hz, the rate it states to the library. Each call makes a new stream, so
// one recognizer can serve several recordings without mixing their samples.
std::string transcribe(const Recognizer& rec, const std::vector<float>& s) {
  auto st = create_stream(rec);
  if (!st) throw Fault(st.error());
  SherpaOnnxAcceptWaveformOffline(st->get(), 16000, s.data(), static_cast<int32_t>(s.size()));
  SherpaOnnxDecodeOfflineStream(rec.get(), st->get());
  ResultJson json(SherpaOnnxGetOfflineStreamResultAsJson(st->get()));
  if (!json) throw Fault("no result");
  // at() throws when the member is absent, and get copies the text out before json is released.
  return nlohmann::json::parse(json.get()).at("text").get<std::string>();
}

SherpaOnnxVadModelConfig silero_config(const std::string& model) {
  SherpaOnnxVadModelConfig c{};
  c.silero_vad.model = model.c_str();
  c.silero_vad.threshold = 0.5f;
  c.silero_vad.min_silence_duration = 0.4f;
  c.silero_vad.min_speech_duration = 0.25f;
  c.silero_vad.window_size = 512;
  c.silero_vad.max_speech_duration = 30;
  c.sample_rate = 16000;
  c.num_threads = 1;
  return c;
}

struct Span {
  int32_t start, n;
};

// vad is left with the state of this recording, and start counts on over everything it has
// accepted, so use a new detector for each file.
std::vector<Span> segments(const Vad& vad, const std::vector<float>& s) {
  std::vector<Span> out;
  auto drain = [&] {
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad.get())) {
      // seg owns what Front returned and releases it at the end of the pass; Pop removes the entry
      // from the queue. Without the first memory would leak, without the second the loop would not
      // end.
      SpeechSegment seg(SherpaOnnxVoiceActivityDetectorFront(vad.get()));
      out.push_back({seg->start, seg->n});
      SherpaOnnxVoiceActivityDetectorPop(vad.get());
    }
  };
  for (size_t i = 0; i < s.size(); i += 512) {
    auto n = static_cast<int32_t>(std::min<size_t>(512, s.size() - i));
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad.get(), s.data() + i, n);
    drain();
  }
  // Speech that runs to the end of the recording has no closing silence, so without the flush its
  // segment would be missing.
  SherpaOnnxVoiceActivityDetectorFlush(vad.get());
  drain();
  return out;
}

std::vector<float> embed(const SpeakerExtractor& ex, const std::vector<float>& s) {
  auto st = create_speaker_stream(ex);
  if (!st) throw Fault(st.error());
  SherpaOnnxOnlineStreamAcceptWaveform(st->get(), 16000, s.data(), static_cast<int32_t>(s.size()));
  // Without this the extractor may wait for more input and not report ready, so it comes before
  // IsReady.
  SherpaOnnxOnlineStreamInputFinished(st->get());
  EXPECT_TRUE(SherpaOnnxSpeakerEmbeddingExtractorIsReady(ex.get(), st->get()));
  Embedding e(SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(ex.get(), st->get()));
  if (!e) throw Fault("no embedding");
  return std::vector<float>(e.get(), e.get() + SherpaOnnxSpeakerEmbeddingExtractorDim(ex.get()));
}

// 1 means the same direction, 0 unrelated. b must be at least as long as a. A vector of zeros
// divides 0 by 0, and the NaN then fails both the greater and the less checks of the tests.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return dot / std::sqrt(aa) / std::sqrt(bb);
}

// --- errors -----------------------------------------------------------------

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("dorv-sherpa-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // path is handed out.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

// 1.13.x throws through the C interface on a model it cannot parse; that
// must come back as an error, for every family we create.
TEST_F(Scratch, CorruptModelFilesGiveErrorsNotCrashes) {
  std::string garbage(4096, '\0');
  // A fixed pattern, the same in each run: the first bytes are 13, 151 and 38.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  const std::string bad = file("garbage.onnx", garbage);
  const std::string empty = file("empty.onnx", "");
  const std::string tokens = fixture(kSenseDir + "/tokens.txt");

  for (const auto& model : {bad, empty}) {
    SCOPED_TRACE(model);
    EXPECT_FALSE(create_recognizer(sense_voice_config(model, tokens)).ok());
    auto vad = silero_config(model);
    EXPECT_FALSE(create_vad(vad, 60).ok());
    SherpaOnnxSpeakerEmbeddingExtractorConfig spk{};
    spk.model = model.c_str();
    EXPECT_FALSE(create_speaker_extractor(spk).ok());
    SherpaOnnxOfflinePunctuationConfig punct{};
    punct.model.ct_transformer = model.c_str();
    EXPECT_FALSE(create_punctuation(punct).ok());
    SherpaOnnxOnlineSpeechDenoiserConfig dn{};
    dn.model.gtcrn.model = model.c_str();
    EXPECT_FALSE(create_denoiser(dn).ok());
  }
  // The thrown kind carries the library's reason after our prefix.
  auto r = create_recognizer(sense_voice_config(bad, tokens));
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix. Together with the next check it shows that the text
  // came from a caught exception and not from the null handle path.
  EXPECT_EQ(r.error().rfind("SherpaOnnxCreateOfflineRecognizer: ", 0), 0u) << r.error();
  EXPECT_NE(r.error(), "SherpaOnnxCreateOfflineRecognizer: no object");
}

TEST_F(Scratch, WaveReadingErrors) {
  EXPECT_FALSE(read_wave((dir_ / "missing.wav").string()).ok());
  EXPECT_FALSE(read_wave(file("text.wav", "RIFF but not really a wave file at all")).ok());
  // Shorter than the 12-byte header; the next input is long enough but does not start with RIFF.
  EXPECT_FALSE(read_wave_data("").ok());
  EXPECT_FALSE(read_wave_data(std::string(100, 'x')).ok());
}

TEST(Attempt, TurnsExceptionsIntoErrors) {
  auto r = attempt("step", []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "step: boom");
  // An int is not a std::exception, so this takes the catch-all branch; the lambda returns
  // nothing, which makes the result a Status.
  Status s = attempt("other", [] { throw 3; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "other: unknown exception");
  EXPECT_EQ(*attempt("fine", [] { return 5; }), 5);
}

// --- the real library on the generated models --------------------------------

TEST(EndToEnd, SenseVoiceFixtureRecognisesSpeechOnly) {
  const auto model = fixture(kSenseDir + "/model.int8.onnx");
  const auto tokens = fixture(kSenseDir + "/tokens.txt");
  auto rec = create_recognizer(sense_voice_config(model, tokens));
  ASSERT_TRUE(rec.ok()) << rec.error();
  // The fixture gives one phrase for each of these speech files, even at 300 ms, and empty text
  // for silence. That checks the way through the library rather than recognition quality.
  EXPECT_EQ(transcribe(*rec, load("wav/two_phrases.wav")), "你好世界");
  EXPECT_EQ(transcribe(*rec, load("wav/quiet.wav")), "你好世界");
  EXPECT_EQ(transcribe(*rec, load("wav/short_300ms.wav")), "你好世界");
  EXPECT_EQ(transcribe(*rec, load("wav/silence.wav")), "");
}

TEST(EndToEnd, SileroFindsTheTwoPhrases) {
  auto silero = util::env::get("DORV_TEST_SILERO");
  // Fails, not skips, when the model is absent. The path is looked at only if the variable is set.
  ASSERT_TRUE(silero && fs::exists(*silero)) << "run scripts/setup for the Silero model";
  auto vad = create_vad(silero_config(*silero), 60);
  ASSERT_TRUE(vad.ok()) << vad.error();
  auto segs = segments(*vad, load("wav/two_phrases.wav"));
  ASSERT_EQ(segs.size(), 2u);
  // The second starts after the first ends, across the 1 s pause.
  EXPECT_GT(segs[1].start - (segs[0].start + segs[0].n), 16000 / 2);
  for (const auto& s : segs) EXPECT_GT(s.n, 16000) << "each phrase is longer than 1 s";

  // Each file on a fresh detector: the phrase count of the other fixtures.
  struct Case {
    const char* file;
    size_t segments;
  } cases[] = {{"wav/silence.wav", 0}, {"wav/pauses_20s.wav", 7}, {"wav/long_60s.wav", 22}};
  for (const auto& k : cases) {
    auto fresh = create_vad(silero_config(*silero), 60);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(segments(*fresh, load(k.file)).size(), k.segments) << k.file;
  }
}

TEST(EndToEnd, PunctuationFixtureMarksText) {
  const auto model = fixture(kPunct);
  SherpaOnnxOfflinePunctuationConfig c{};
  c.model.ct_transformer = model.c_str();
  c.model.num_threads = 1;
  c.model.provider = "cpu";
  auto p = create_punctuation(c);
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"今天天气很好我们去公园散步吧", "今天天气很好，我们去公园散步吧。"},
      {"你好世界", "你好，世界。"},
      {"明天早上八点开会吗", "明天早上八点开会吗？"},
  };
  for (const auto& k : cases) {
    PunctText t(SherpaOfflinePunctuationAddPunct(p->get(), k.in));
    ASSERT_TRUE(t);
    EXPECT_STREQ(t.get(), k.out);
  }
}

TEST(EndToEnd, SpeakerFixtureSeparatesVoices) {
  const auto model = fixture(kSpeaker);
  SherpaOnnxSpeakerEmbeddingExtractorConfig c{};
  c.model = model.c_str();
  c.num_threads = 2;
  c.provider = "cpu";
  auto ex = create_speaker_extractor(c);
  ASSERT_TRUE(ex.ok()) << ex.error();
  EXPECT_EQ(SherpaOnnxSpeakerEmbeddingExtractorDim(ex->get()), 80);
  auto a = load("wav/voice_a.wav"), b = load("wav/voice_b.wav");
  auto ea = embed(*ex, a);
  EXPECT_EQ(ea, embed(*ex, a));  // stable
  auto eb = embed(*ex, b);
  // What the voice lock relies on: each third of a recording (about one
  // phrase) scores high against its own voice's whole, low against the other.
  const float kThreshold = 0.62f;  // the voice lock's default
  for (int part = 0; part < 3; ++part) {
    for (const auto* s : {&a, &b}) {
      // Multiplying before dividing makes the thirds meet without gaps and end at the last sample:
      // 100 samples give 0-33, 33-66 and 66-100.
      auto from = s->begin() + static_cast<std::ptrdiff_t>(s->size() * part / 3);
      auto to = s->begin() + static_cast<std::ptrdiff_t>(s->size() * (part + 1) / 3);
      auto e = embed(*ex, std::vector<float>(from, to));
      const auto& own = s == &a ? ea : eb;
      const auto& other = s == &a ? eb : ea;
      // A margin of 0.1 on both sides: above 0.72 for the same voice, below 0.52 for the other.
      EXPECT_GT(cosine(e, own), kThreshold + 0.1f) << "voice " << (s == &a ? 'a' : 'b') << part;
      EXPECT_LT(cosine(e, other), kThreshold - 0.1f) << "voice " << (s == &a ? 'a' : 'b') << part;
    }
  }
}

TEST(EndToEnd, DenoiserFixtureHalvesTheSignal) {
  const auto model = fixture(kGtcrn);
  SherpaOnnxOnlineSpeechDenoiserConfig c{};
  c.model.gtcrn.model = model.c_str();
  c.model.num_threads = 1;
  c.model.provider = "cpu";
  auto d = create_denoiser(c);
  ASSERT_TRUE(d.ok()) << d.error();
  auto in = load("wav/two_phrases.wav");
  std::vector<float> out;
  for (size_t i = 0; i < in.size(); i += 1600) {
    auto n = static_cast<int32_t>(std::min<size_t>(1600, in.size() - i));
    DenoisedAudio a(SherpaOnnxOnlineSpeechDenoiserRun(d->get(), in.data() + i, n, 16000));
    if (a) out.insert(out.end(), a->samples, a->samples + a->n);  // none while a frame fills
  }
  // The last samples stay in the denoiser, as the loop ends without a flush, so fewer than 2048
  // may be missing.
  ASSERT_GT(out.size(), in.size() - 2048);
  // The output is the input halved, some samples late: find the delay on
  // one second of speech, then check the whole output.
  auto error_at = [&](size_t lag, size_t from, size_t to) {
    double e = 0;
    // i - lag is unsigned, so from must not be less than lag. The search starts at 8000 with lags
    // up to 1024, and the final check starts at the lag itself.
    for (size_t i = from; i < to; ++i) e += std::abs(out[i] - 0.5 * in[i - lag]);
    return e / static_cast<double>(to - from);
  };
  size_t best = 0;
  // Strictly smaller, so equal errors keep the shorter delay. Samples 8000 to 24000 are the second
  // from 0.5 s to 1.5 s.
  for (size_t lag = 1; lag <= 1024; ++lag)
    if (error_at(lag, 8000, 24000) < error_at(best, 8000, 24000)) best = lag;
  EXPECT_LT(error_at(best, best, out.size()), 1e-3) << "lag " << best;
  // The mean error alone would also be small for a very quiet signal. The ratio of the energies
  // does not depend on loudness: its root must lie within 0.49 to 0.51.
  double in_rms = 0, out_rms = 0;
  for (size_t i = best; i < out.size(); ++i)
    in_rms += double(in[i - best]) * in[i - best], out_rms += double(out[i]) * out[i];
  EXPECT_NEAR(std::sqrt(out_rms / in_rms), 0.5, 0.01);
}

TEST(EndToEnd, ResamplerAndInMemoryWave) {
  auto in = load("wav/rate_44k.wav", 44100);
  auto rs = create_resampler(44100, 16000, 0.495f * 16000, 6);
  ASSERT_TRUE(rs.ok()) << rs.error();
  std::vector<float> out;
  for (size_t i = 0; i < in.size(); i += 4410) {
    auto n = static_cast<int32_t>(std::min<size_t>(4410, in.size() - i));
    // True for the block that reaches the end, so the filter's tail is flushed once. With 8820
    // samples that is the block at 4410.
    bool last = i + 4410 >= in.size();
    ResampleOut o(SherpaOnnxLinearResamplerResample(rs->get(), in.data() + i, n, last));
    ASSERT_TRUE(o);
    out.insert(out.end(), o->samples, o->samples + o->n);
  }
  // One second of 44100 samples should give about 16000; two samples of slack allow for rounding
  // at the ends.
  EXPECT_NEAR(static_cast<double>(out.size()), in.size() * 16000.0 / 44100.0, 2.0);

  auto rec = create_recognizer(
      sense_voice_config(fixture(kSenseDir + "/model.int8.onnx"), fixture(kSenseDir + "/tokens.txt")));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(transcribe(*rec, out), "你好世界");

  // The same file from memory reads back identically.
  std::ifstream f(fixture("wav/two_phrases.wav"), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto w = read_wave_data(bytes);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(std::vector<float>((*w)->samples, (*w)->samples + (*w)->num_samples), load("wav/two_phrases.wav"));
}

}  // namespace
}  // namespace dorv::sherpa
