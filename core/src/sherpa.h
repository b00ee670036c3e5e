// Our own declarations of the part of the sherpa-onnx 1.13.4 C interface that
// Dorv calls. The library ships no header; these mirror its c-api.h.
//
// Every struct handed to the library has its complete layout here, member
// for member: a shifted member silently corrupts a configuration. The sizes
// and two offsets are pinned below and sherpa_test.cpp checks the library's
// own reading of each configuration. A version bump must revisit all of it.
//
// Configurations are zeroed before they are filled: a zero or null member
// takes the library's default. Strings in configurations are only read
// during the create call. Create functions of 1.13.x may throw a C++
// exception (a corrupt model file); sherpa_cxx.h catches them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// --- version ---------------------------------------------------------------
const char* SherpaOnnxGetVersionStr();
// The tests compare this and the version string with fixed values, so a different build under the
// same version number is noticed too.
const char* SherpaOnnxGetGitSha1();

// --- offline recognizer ----------------------------------------------------
struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct SherpaOnnxHomophoneReplacerConfig {
  // Keep the slot: without it lexicon and rule_fsts would each move 8 bytes forward and the
  // library would read the wrong pointers.
  const char* dict_dir;  // unused by the library
  const char* lexicon;
  const char* rule_fsts;
};

// Each model family has its own struct, embedded by value in SherpaOnnxOfflineModelConfig. A
// family that is not used still takes its room there, here 24 bytes of null pointers.
struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};

// Same single pointer as the Paraformer struct, so no size or offset check can tell the two apart;
// their order in the model configuration has to be kept by hand.
struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  // Three 4-byte members follow 32 bytes of pointers: 44 bytes, padded to 48 so that the struct
  // ends on a pointer boundary.
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};

struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineLMConfig {
  const char* model;
  // Padding after the float makes this struct 16 bytes, so decoding_method starts at 8 + 504 + 16
  // = 528 in the recognizer configuration.
  float scale;
};

struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};

struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  // A lone 4-byte member between two pointers: it sits at byte 72, padding fills 76 to 79, and
  // hotwords starts at 80.
  int32_t itn;
  const char* hotwords;
};

struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;  // a directory
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  // The fifth 4-byte member in a row ends at byte 52, so hotwords starts at 56 and the struct is
  // 64 bytes.
  int32_t seed;
  const char* hotwords;
};

struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
};

// Holds each family's struct by value, with the shared settings in the middle, between tdnn and
// sense_voice. The order is part of the binary interface: a new family goes where the library's
// own header has it, and grouping the members more neatly would shift what follows.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  // Non-zero makes the library print the configuration it read to stderr; the layout tests depend
  // on this.
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  // Byte 152 here, as the members above take 96 bytes for the families, 8 for tokens, 8 for the
  // two integers and 40 for five strings. In the recognizer configuration that becomes 160.
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  // Each 4-byte member from here on stands before a pointer and is padded to 8. The total is 528 +
  // 7 * 8 + 24 for hr = 608.
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
};

// The handle types are declared without members because the library owns what is behind them. As
// they are distinct types, a stream cannot be passed as a recognizer, and each can be tied to its
// own destroy call.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
// One stream carries one recording. The calls go in this order: create, accept the samples,
// decode, read the JSON, then destroy both the JSON string and the stream.
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate, const float* samples,
                                     int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
// A JSON object whose "text" member is the recognised text.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
// The string comes from the library's allocator, so it goes back here and not to free() or delete;
// the ResultJson owner does that.
void SherpaOnnxDestroyOfflineStreamResultJson(const char* s);

// --- voice activity detection ----------------------------------------------
struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  float threshold;
  // Durations are in seconds but window_size is in samples: the tests use 0.4 here and 512 there,
  // which is 32 ms at 16000 Hz.
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  // A 4-byte member before a struct that starts with a pointer: ten_vad begins at byte 56, not 52,
  // and ends at 88.
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};

struct SherpaOnnxSpeechSegment {
  int32_t start;  // first sample, counted over everything accepted
  float* samples;
  int32_t n;
};

struct SherpaOnnxVoiceActivityDetector;

const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config,
                                                                             float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* p, const float* samples,
                                                   int32_t n);
// Non-zero when no finished segment is waiting. Check it before each Front.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* p);
// Front leaves the segment in the queue, so a drain loop without this call would not end. Popping
// does not release what Front returned.
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* p);
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const SherpaOnnxVoiceActivityDetector* p);
int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* p);
// Closes a segment that is still open when the input ends. It lands in the same queue, so drain
// once more afterwards.
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* p);
// Back to the state of a new detector: model state, buffer and segments.
void SherpaOnnxVoiceActivityDetectorReset(const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* p);

// --- speaker embedding -----------------------------------------------------
struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxOnlineStream;

const SherpaOnnxSpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const SherpaOnnxSpeakerEmbeddingExtractorConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* p);
// The embedding comes back as a bare pointer, so this is where its length is found.
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SherpaOnnxSpeakerEmbeddingExtractor* p);
const SherpaOnnxOnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(
    const SherpaOnnxSpeakerEmbeddingExtractor* p);
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SherpaOnnxSpeakerEmbeddingExtractor* p,
                                                   const SherpaOnnxOnlineStream* s);
// Dim() floats; released with ...DestroyEmbedding.
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const SherpaOnnxSpeakerEmbeddingExtractor* p,
                                                                 const SherpaOnnxOnlineStream* s);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* v);
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
// Call after the last samples and before asking IsReady and computing the embedding, as the tests
// do.
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);

// --- offline punctuation ---------------------------------------------------
struct SherpaOnnxOfflinePunctuationModelConfig {
  const char* ct_transformer;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxOfflinePunctuationConfig {
  SherpaOnnxOfflinePunctuationModelConfig model;
};

struct SherpaOnnxOfflinePunctuation;

const SherpaOnnxOfflinePunctuation* SherpaOnnxCreateOfflinePunctuation(
    const SherpaOnnxOfflinePunctuationConfig* config);
void SherpaOnnxDestroyOfflinePunctuation(const SherpaOnnxOfflinePunctuation* punct);
// These two really carry no "Onnx" in their names.
const char* SherpaOfflinePunctuationAddPunct(const SherpaOnnxOfflinePunctuation* punct, const char* text);
void SherpaOfflinePunctuationFreeText(const char* text);

// --- online speech denoiser --------------------------------------------------
struct SherpaOnnxOfflineSpeechDenoiserGtcrnModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineSpeechDenoiserDpdfNetModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineSpeechDenoiserModelConfig {
  SherpaOnnxOfflineSpeechDenoiserGtcrnModelConfig gtcrn;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  // The second model family comes after the shared members, at byte 24, not beside gtcrn at byte
  // 0; moving it up would shift num_threads, debug and provider.
  SherpaOnnxOfflineSpeechDenoiserDpdfNetModelConfig dpdfnet;
};

// The streaming denoiser reuses the offline model configuration.
struct SherpaOnnxOnlineSpeechDenoiserConfig {
  SherpaOnnxOfflineSpeechDenoiserModelConfig model;
};

struct SherpaOnnxDenoisedAudio {
  const float* samples;
  int32_t n;
  int32_t sample_rate;
};

struct SherpaOnnxOnlineSpeechDenoiser;

const SherpaOnnxOnlineSpeechDenoiser* SherpaOnnxCreateOnlineSpeechDenoiser(
    const SherpaOnnxOnlineSpeechDenoiserConfig* config);
void SherpaOnnxDestroyOnlineSpeechDenoiser(const SherpaOnnxOnlineSpeechDenoiser* sd);
// Null when no samples are ready yet (the denoiser fills a frame first).
const SherpaOnnxDenoisedAudio* SherpaOnnxOnlineSpeechDenoiserRun(const SherpaOnnxOnlineSpeechDenoiser* sd,
                                                                 const float* samples, int32_t n, int32_t sample_rate);
void SherpaOnnxDestroyDenoisedAudio(const SherpaOnnxDenoisedAudio* p);

// --- linear resampler --------------------------------------------------------
struct SherpaOnnxLinearResampler;

struct SherpaOnnxResampleOut {
  const float* samples;
  int32_t n;
};

// The tests pass a cutoff of 0.495 * 16000 = 7920 Hz for 44100 to 16000, just under the 8000 Hz
// that the output rate can carry.
const SherpaOnnxLinearResampler* SherpaOnnxCreateLinearResampler(int32_t samp_rate_in_hz, int32_t samp_rate_out_hz,
                                                                 float filter_cutoff_hz, int32_t num_zeros);
void SherpaOnnxDestroyLinearResampler(const SherpaOnnxLinearResampler* p);
// Set flush non-zero with the last block so that the samples the filter still holds come out; with
// zero they are kept for the next call.
const SherpaOnnxResampleOut* SherpaOnnxLinearResamplerResample(const SherpaOnnxLinearResampler* p, const float* input,
                                                               int32_t input_dim, int32_t flush);
void SherpaOnnxLinearResamplerResampleFree(const SherpaOnnxResampleOut* p);

// --- WAV reading ---------------------------------------------------------------
struct SherpaOnnxWave {
  const float* samples;  // in [-1, 1]; the first channel only
  int32_t sample_rate;
  int32_t num_samples;
};

// Null when the file cannot be read or is not a supported WAV.
const SherpaOnnxWave* SherpaOnnxReadWave(const char* filename);
// n is 32-bit, so read_wave_data refuses longer input before it casts the size.
const SherpaOnnxWave* SherpaOnnxReadWaveFromBinaryData(const char* data, int32_t n);
void SherpaOnnxFreeWave(const SherpaOnnxWave* wave);

}  // extern "C"

// Layout of 1.13.4 on x86-64.
static_assert(sizeof(void*) == 8, "the pinned layouts are for 64-bit targets");
// A size check catches an added or missing member unless padding absorbs it, but it cannot see two
// members of equal size change places. For that the tests compare the names and values the library
// prints.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
// The two offsets divide the structure, so a mismatch points to the part before sense_voice, the
// part from there to qwen3_asr, or the rest.
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.sense_voice) == 160);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.qwen3_asr) == 416);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == 24);
static_assert(sizeof(SherpaOnnxOfflinePunctuationConfig) == 24);
static_assert(sizeof(SherpaOnnxOfflineSpeechDenoiserModelConfig) == 32);
static_assert(sizeof(SherpaOnnxOnlineSpeechDenoiserConfig) == 32);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
static_assert(sizeof(SherpaOnnxWave) == 16);
static_assert(sizeof(SherpaOnnxDenoisedAudio) == 16);
static_assert(sizeof(SherpaOnnxResampleOut) == 16);
