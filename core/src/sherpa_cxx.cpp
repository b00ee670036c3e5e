#include "sherpa_cxx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

namespace dorv::sherpa {
namespace {

// One place for both ways a create call fails: it throws, or it gives null
// (a configuration the library rejects, a file it cannot read).
template <class O, class F>
Result<O> make(std::string_view what, F&& create) {
  auto r = attempt(what, std::forward<F>(create));
  if (!r) return err(r.error());
  if (*r == nullptr) return err(std::string(what) + ": no object");
  return O(*r);
}

}  // namespace

Result<Recognizer> create_recognizer(const SherpaOnnxOfflineRecognizerConfig& config) {
  return make<Recognizer>("SherpaOnnxCreateOfflineRecognizer",
                          [&] { return SherpaOnnxCreateOfflineRecognizer(&config); });
}

Result<OfflineStream> create_stream(const Recognizer& recognizer) {
  if (!recognizer) return err("SherpaOnnxCreateOfflineStream: no recognizer");
  return make<OfflineStream>("SherpaOnnxCreateOfflineStream",
                             [&] { return SherpaOnnxCreateOfflineStream(recognizer.get()); });
}

Result<Vad> create_vad(const SherpaOnnxVadModelConfig& config, float buffer_seconds) {
  return make<Vad>("SherpaOnnxCreateVoiceActivityDetector",
                   [&] { return SherpaOnnxCreateVoiceActivityDetector(&config, buffer_seconds); });
}

Result<SpeakerExtractor> create_speaker_extractor(const SherpaOnnxSpeakerEmbeddingExtractorConfig& config) {
  return make<SpeakerExtractor>("SherpaOnnxCreateSpeakerEmbeddingExtractor",
                                [&] { return SherpaOnnxCreateSpeakerEmbeddingExtractor(&config); });
}

Result<OnlineStream> create_speaker_stream(const SpeakerExtractor& extractor) {
  if (!extractor) return err("SherpaOnnxSpeakerEmbeddingExtractorCreateStream: no extractor");
  return make<OnlineStream>("SherpaOnnxSpeakerEmbeddingExtractorCreateStream",
                            [&] { return SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor.get()); });
}

Result<Punctuation> create_punctuation(const SherpaOnnxOfflinePunctuationConfig& config) {
  return make<Punctuation>("SherpaOnnxCreateOfflinePunctuation",
                           [&] { return SherpaOnnxCreateOfflinePunctuation(&config); });
}

Result<Denoiser> create_denoiser(const SherpaOnnxOnlineSpeechDenoiserConfig& config) {
  return make<Denoiser>("SherpaOnnxCreateOnlineSpeechDenoiser",
                        [&] { return SherpaOnnxCreateOnlineSpeechDenoiser(&config); });
}

Result<Resampler> create_resampler(int32_t rate_in, int32_t rate_out, float cutoff_hz, int32_t num_zeros) {
  return make<Resampler>("SherpaOnnxCreateLinearResampler",
                         [&] { return SherpaOnnxCreateLinearResampler(rate_in, rate_out, cutoff_hz, num_zeros); });
}

namespace {

// The 1.13.4 reader trusts the sizes it finds: a negative chunk size makes
// its chunk walk loop forever (a negative data size throws or reads as
// nothing), a size past the end makes it allocate that much (up to 2 GB)
// before noticing, and a data size that is not whole frames (or not whole
// 32-bit samples) makes it write past its buffers. This walks the chunks the
// way the reader does and refuses only such layouts and what the reader
// would refuse anyway; the rest is its call.
// `read_at` fills n bytes at an offset or answers false.
using ReadAt = std::function<bool(uint64_t offset, unsigned char* out, size_t n)>;

Status check_wave_layout(uint64_t size, const ReadAt& read_at) {
  auto fail = [](const char* why) { return err(std::string("wave layout: ") + why); };
  auto u16 = [](const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); };
  auto u32 = [](const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  };
  unsigned char b[16];
  if (size < 12 || !read_at(0, b, 12)) return fail("shorter than a RIFF header");
  if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return fail("not RIFF WAVE");

  uint64_t pos = 12;
  // The chunk header at pos; its size is the reader's signed 32-bit value.
  char id[4];
  int64_t chunk = 0;
  auto next = [&]() {
    if (pos + 8 > size || !read_at(pos, b, 8)) return false;
    std::memcpy(id, b, 4);
    chunk = static_cast<int32_t>(u32(b + 4));
    return true;
  };
  auto skip = [&]() {
    if (chunk < 0 || pos + 8 + static_cast<uint64_t>(chunk) > size) return false;
    pos += 8 + static_cast<uint64_t>(chunk);
    return true;
  };

  if (!next()) return fail("no format chunk");
  if (std::memcmp(id, "JUNK", 4) == 0) {  // the reader skips one such chunk
    if (!skip() || !next()) return fail("bad JUNK chunk");
  }
  if (std::memcmp(id, "fmt ", 4) != 0 || (chunk != 16 && chunk != 18)) return fail("no 16 or 18 byte format chunk");
  if (pos + 8 + 16 > size || !read_at(pos + 8, b, 16)) return fail("truncated format chunk");
  uint16_t format = u16(b);
  auto channels = static_cast<int16_t>(u16(b + 2));
  uint16_t bits = u16(b + 14);
  if (channels <= 0) return fail("no channels");
  if (!skip()) return fail("truncated format chunk");

  for (;;) {
    if (!next()) return fail("no data chunk");
    if (std::memcmp(id, "data", 4) == 0) break;
    if (!skip()) return fail("chunk size out of range");
  }
  if (chunk < 0) return fail("negative data size");
  bool readable = (format == 1 && (bits == 8 || bits == 16 || bits == 32)) || (format == 3 && bits == 32);
  if (!readable) return {};  // refused by the reader before it reads data
  auto data = static_cast<uint64_t>(chunk);
  uint64_t wanted = bits == 16 ? data / 2 * 2 : data;
  if (pos + 8 + wanted > size) return fail("data past the end");
  if (bits == 32 && data % 4 != 0) return fail("partial 32-bit sample");
  if ((data / (bits / 8)) % static_cast<uint64_t>(channels) != 0) return fail("partial frame");
  return {};
}

}  // namespace

Result<Wave> read_wave(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("SherpaOnnxReadWave: " + std::generic_category().message(errno));
  struct stat st {};
  Status layout = err("SherpaOnnxReadWave: not a regular file");
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    layout = check_wave_layout(static_cast<uint64_t>(st.st_size), [fd](uint64_t off, unsigned char* out, size_t n) {
      ssize_t r = ::pread(fd, out, n, static_cast<off_t>(off));
      return r == static_cast<ssize_t>(n);
    });
  }
  ::close(fd);
  if (!layout) return err("SherpaOnnxReadWave: " + layout.error());
  return make<Wave>("SherpaOnnxReadWave", [&] { return SherpaOnnxReadWave(path.c_str()); });
}

Result<Wave> read_wave_data(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return err("SherpaOnnxReadWaveFromBinaryData: too large");
  Status layout = check_wave_layout(bytes.size(), [bytes](uint64_t off, unsigned char* out, size_t n) {
    if (off > bytes.size() || n > bytes.size() - off) return false;
    std::memcpy(out, bytes.data() + off, n);
    return true;
  });
  if (!layout) return err("SherpaOnnxReadWaveFromBinaryData: " + layout.error());
  return make<Wave>("SherpaOnnxReadWaveFromBinaryData",
                    [&] { return SherpaOnnxReadWaveFromBinaryData(bytes.data(), static_cast<int32_t>(bytes.size())); });
}

}  // namespace dorv::sherpa
