/*
 * Checks the buffer operations on recorded audio: WAV writing and reading, the auto gain, the
 * peak, the speech check and its incremental form. Written files are compared byte for byte or
 * read back, and reads are held against sherpa::read_wave_data on the same bytes, so that the path
 * and memory routes must agree. The level tests build signals whose RMS is known exactly, then
 * LevelScan is fed growing prefixes and must match peak() and looks_like_speech() on the whole.
 * Tests that write do so in a TempDir of their own; generated recordings and the corpus are found
 * through two environment variables.
 */
#include "audio.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <random>
#include <sstream>

#include "sherpa_cxx.h"
#include "testing/files.h"
#include "testing/sync.h"
#include "util.h"

namespace dorv::audio {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using test::TempDir;

using test::mode_of;

fs::path fixture(const std::string& rel) {
  auto dir = util::env::get("DORV_TEST_FIXTURES");
  // Throwing makes a misconfigured run fail visibly instead of passing without its recordings.
  if (!dir) throw Fault("DORV_TEST_FIXTURES is not set");
  return fs::path(*dir) / rel;
}

fs::path corpus_dir() {
  // Without DORV_TEST_SRC the path is relative to the working directory, so the run must then
  // start at the source root.
  return fs::path(util::env::get("DORV_TEST_SRC").value_or(".")) / "core/src/testdata/audio/corpus";
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// --- writing -------------------------------------------------------------------------

TEST(WriteWav, HeaderAndSamplesByteForByte) {
  TempDir d;
  fs::path p = d.path / "clip.wav";
  // Covers clamping on both sides, truncation and NaN. 0.5 x 32767 = 16383.5 is cut to 16383
  // (0x3FFF, stored FF 3F), and -1 becomes -32767 (0x8001, stored 01 80), so -32768 does not
  // appear here.
  const float in[] = {0.0f, 1.5f, -2.0f, 0.5f, -0.5f, kNaN, 1.0f, -1.0f};
  ASSERT_TRUE(write_wav16(p, in));
  const unsigned char want[] = {
      'R',  'I',  'F',  'F',  52,   0,    0,    0,                                  // 36 + 2 x 8
      'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',  16, 0,    0, 0,               // format block
      1,    0,    1,    0,    0x80, 0x3E, 0,    0,    0,  0x7D, 0, 0, 2, 0, 16, 0,  // PCM, mono, 16000, 32000, 2, 16
      'd',  'a',  't',  'a',  16,   0,    0,    0,                                  // 2 x 8
      0,    0,    0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F,                               // 0, 32767, -32767, 16383
      0x01, 0xC0, 0,    0,    0xFF, 0x7F, 0x01, 0x80,                               // -16383, 0 (NaN), 32767, -32767
  };
  // The length is passed explicitly because the expected bytes contain zeros, at which a plain C
  // string would end. It is 44 + 8 x 2 = 60 bytes.
  EXPECT_EQ(slurp(p), std::string(reinterpret_cast<const char*>(want), sizeof want));
}

TEST(WriteWav, NoSamplesIsABareHeader) {
  TempDir d;
  fs::path p = d.path / "empty.wav";
  ASSERT_TRUE(write_wav16(p, {}));
  std::string bytes = slurp(p);
  ASSERT_EQ(bytes.size(), 44u);
  // With no samples the RIFF size is just the 36 header bytes that follow it (0x24). The count 8
  // keeps the embedded zeros in the string.
  EXPECT_EQ(bytes.substr(0, 8), std::string("RIFF\x24\0\0\0", 8));
  EXPECT_EQ(bytes.substr(36), std::string("data\0\0\0\0", 8));
  auto back = read_wav16(p);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->empty());
}

TEST(WriteWav, SampleConversion) {
  // Truncation goes towards zero on both sides: 0.99999 x 32767 = 32766.67 gives 32766, -0.00003
  // gives -0.98 and so 0, 0.00004 gives 1.31 and so 1. Infinities and 3e38 must be clamped before
  // the integer conversion, which is undefined in C++ for values out of range.
  const std::pair<float, int16_t> cases[] = {
      {0.0f, 0},       {1.0f, 32767},     {-1.0f, -32767}, {1.5f, 32767}, {-2.0f, -32767}, {0.5f, 16383},
      {-0.5f, -16383}, {0.99999f, 32766}, {-0.00003f, 0},  {0.00004f, 1}, {kInf, 32767},   {-kInf, -32767},
      {kNaN, 0},       {-kNaN, 0},        {3e38f, 32767},  {-1e-45f, 0},
  };
  for (auto [x, want] : cases) EXPECT_EQ(pcm16(x), want) << x;
}

TEST(WriteWav, OwnerOnlyAndParentsCreated) {
  TempDir d;
  fs::path p = d.path / "pending" / "deeper" / "last_failed.wav";
  const float one[] = {0.25f};
  ASSERT_TRUE(write_wav16(p, one));
  EXPECT_EQ(mode_of(p), 0600u);

  // An existing readable file is replaced and narrowed.
  fs::path old = d.path / "old.wav";
  // Longer than the new file on purpose: the 46 bytes expected below (44 + one sample) show that
  // no old content remains behind the new.
  spit(old, std::string(1000, 'x'));
  ::chmod(old.c_str(), 0644);
  ASSERT_TRUE(write_wav16(old, one));
  EXPECT_EQ(mode_of(old), 0600u);
  EXPECT_EQ(slurp(old).size(), 46u);
}

// The kept recording of a failed dictation is a promise ("音频已保留，可重试"):
// it is on the disk before it replaces the one before, and a write that
// cannot be flushed leaves the old one whole.
TEST(WriteWav, WrittenThroughAFlushedTemporary) {
  TempDir d;
  fs::path p = d.path / "pending" / "last_failed.wav";
  const float one[] = {0.25f};
  const float two[] = {0.5f, -0.5f};
  test::SyncRecorder rec;
  ASSERT_TRUE(write_wav16(p, two));
  // The order matters: the contents of the temporary come first, then the directory, which makes
  // the rename itself durable.
  EXPECT_EQ(rec.names(d.path), (std::vector<std::string>{"pending/last_failed.tmp", "pending"}));
  const std::string kept = slurp(p);
  EXPECT_EQ(kept.size(), 48u);
  // The flush now fails with EIO. The second write carries one sample, not two, so a replaced file
  // would be 46 bytes and differ from the 48 kept.
  rec.fail_with(EIO);
  EXPECT_FALSE(write_wav16(p, one));
  EXPECT_EQ(slurp(p), kept);
}

TEST(WriteWav, FailuresCarryTheSystemText) {
  TempDir d;
  // A plain file where a parent directory is needed makes directory creation fail whatever the
  // user's rights, which a permission-based setup would not do for root.
  spit(d.path / "file", "x");
  const float one[] = {0.25f};
  auto s = write_wav16(d.path / "file" / "sub" / "a.wav", one);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("建目录失败：")) << s.error();
  EXPECT_NE(s.error().find("os error"), std::string::npos) << s.error();

  // A directory already stands at the target path. The parents exist, so this gets past directory
  // creation and fails in the write step, with that step's message.
  fs::create_directories(d.path / "dir.wav");
  s = write_wav16(d.path / "dir.wav", one);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("写 WAV 失败：")) << s.error();
  EXPECT_NE(s.error().find("os error"), std::string::npos) << s.error();
}

TEST(WriteWav, RoundTripKeepsLengthAndValues) {
  TempDir d;
  fs::path p = d.path / "ramp.wav";
  std::vector<float> in;
  // 8001 values from -1.333 to 1.333 in steps of 1/3000, so both clamped ends and everything
  // between are covered.
  for (int i = -4000; i <= 4000; ++i) in.push_back(static_cast<float>(i) / 3000.0f);  // beyond +-1 too
  in.push_back(kNaN);
  ASSERT_TRUE(write_wav16(p, in));
  auto back = read_wav16(p);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // The writer scales by 32767 but the reader divides by 32768, so a value k comes back as
    // k/32768. The gap to k/32767 is largest at full scale, 1/32768, which just fits the tolerance
    // of one step.
    float written = static_cast<float>(pcm16(in[i])) / 32767.0f;
    ASSERT_NEAR((*back)[i], written, 1.0f / 32767.0f) << i;
    float clamped = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], -1.0f, 1.0f);
    // Against the unwritten sample two errors add up: up to one step lost by truncation and up to
    // one by the differing scales.
    ASSERT_NEAR((*back)[i], clamped, 2.0f / 32767.0f) << i;
  }
}

// --- reading -------------------------------------------------------------------------

TEST(ReadWav, GeneratedSpeechFixture) {
  auto r = read_wav16(fixture("wav/two_phrases.wav"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->size(), 16000u);  // two phrases and pauses: well over a second
  // Worked out by hand here rather than with peak(), whose name this local hides, so the reader is
  // checked without leaning on another function under test.
  float peak = 0;
  for (float x : *r) peak = std::max(peak, std::fabs(x));
  EXPECT_GT(peak, 0.1f);
  EXPECT_LE(peak, 1.0f);
}

TEST(ReadWav, Errors) {
  auto r = read_wav16(fixture("wav/rate_44k.wav"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "暂存音频采样率 44100 不是 16000");

  TempDir d;
  fs::path missing = d.path / "missing.wav";
  r = read_wav16(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取 WAV 失败：" + missing.string());

  r = read_wav16(d.path);  // a directory
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取 WAV 失败：" + d.path.string());

  // The path goes to the reader as lossy text: a name that is not UTF-8
  // cannot be opened, and the message stays valid text.
  fs::path odd = d.path / "a\xFF.wav";
  // Writing succeeds because the path goes to the system as raw bytes. Reading turns 0xFF into
  // U+FFFD (EF BF BD), which names a file that does not exist.
  ASSERT_TRUE(write_wav16(odd, std::vector<float>(10, 0.1f)));
  r = read_wav16(odd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取 WAV 失败：" + d.path.string() + "/a\xEF\xBF\xBD.wav");
}

TEST(ReadWav, FromMemoryLikeAFile) {
  auto mem = read_wav16_data(slurp(fixture("wav/two_phrases.wav")), "请求体");
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_EQ(*mem, *read_wav16(fixture("wav/two_phrases.wav")));
  mem = read_wav16_data(slurp(fixture("wav/rate_44k.wav")), "请求体");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error(), "暂存音频采样率 44100 不是 16000");
  // Sixteen bytes: a RIFF/WAVE start, then a chunk name with no size after it. The error must
  // carry the given name in place of a path.
  mem = read_wav16_data(std::string("RIFF\x24\0\0\0WAVEjunk", 16), "请求体");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error(), "读取 WAV 失败：请求体");
}

// Peak resident size in KiB.
long max_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports this in KiB. It is a high-water mark that does not fall again, so the difference
  // of two readings catches memory that was used and already released in between.
  return ru.ru_maxrss;
}

// The corpus: the name's prefix says what must come out. Every file is also
// read from memory (the network service's path), with the same outcome.
void replay(const fs::path& file) {
  std::string name = file.filename().string();
  SCOPED_TRACE(name);
  auto r = read_wav16(file);
  // Goes below read_wav16_data, past the sample-rate check. This is why a "rate-" file is refused
  // by path yet succeeds here and can show its actual rate.
  auto mem = sherpa::read_wave_data(slurp(file));
  if (name.starts_with("ok-")) {
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(mem) << mem.error();
    EXPECT_EQ(r->size(), static_cast<size_t>((*mem)->num_samples));
    // Both comparisons are false for NaN, so this also fails if a non-finite sample gets through.
    for (float x : *r) EXPECT_TRUE(x >= -1.0f && x <= 1.0f) << x;
  } else if (name.starts_with("rate-")) {
    // Takes the digits between the first and second dash: in "rate-44100-x.wav" the second dash is
    // at 10, giving 5 characters from position 5. A name without the second dash would pull the
    // extension into the rate.
    std::string rate = name.substr(5, name.find('-', 5) - 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "暂存音频采样率 " + rate + " 不是 16000");
    ASSERT_TRUE(mem) << mem.error();
    EXPECT_EQ(std::to_string((*mem)->sample_rate), rate);
  } else if (name.starts_with("bad-")) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "读取 WAV 失败：" + file.string());
    EXPECT_FALSE(mem);
  } else {
    // A new corpus file must state its outcome in its name; without a known prefix it fails here
    // rather than going unchecked.
    ADD_FAILURE() << "corpus file without an outcome prefix";
  }
}

TEST(ReadWav, CorpusGivesTheExpectedOutcomeWithoutHangOrBlowUp) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus_dir())) files.push_back(e.path());
  // Directory order is unspecified; sorting keeps the replay order, and with it the memory growth,
  // the same from run to run.
  std::sort(files.begin(), files.end());
  // Guards against an empty or thinned-out corpus, with which the loop below would pass without
  // testing much.
  ASSERT_GE(files.size(), 40u);
  long rss = max_rss_kib();
  // A failed ASSERT inside replay() returns only from replay(), so the remaining files are still
  // checked.
  for (const fs::path& f : files) replay(f);
  // Chunk sizes of 2 GB are refused before the reader allocates for them.
  EXPECT_LT(max_rss_kib() - rss, 256L * 1024);
}

TEST(ReadWav, CorpusSpotChecks) {
  auto read = [](const char* name) {
    auto r = read_wav16(corpus_dir() / name);
    // gtest's ASSERT macros need a function returning void, and this lambda returns samples; the
    // throw fails the test instead.
    if (!r) throw Fault(r.error());
    return *r;
  };
  // Exact equality is sound here: each value is a whole number over 32768, which a float holds
  // without rounding.
  const std::vector<float> pcm = {0.0f, 0.5f, -0.5f, 32767.0f / 32768, -1.0f, 1.0f / 32768};
  EXPECT_EQ(read("ok-pcm16-mono.wav"), pcm);
  EXPECT_EQ(read("ok-list-chunk-first.wav"), pcm);
  EXPECT_EQ(read("ok-junk-before-fmt.wav"), pcm);
  EXPECT_EQ(read("ok-pcm16-odd-data-size.wav"), std::vector<float>(pcm.begin(), pcm.begin() + 3));
  EXPECT_TRUE(read("ok-pcm16-no-samples.wav").empty());
  EXPECT_EQ(read("ok-float32.wav"), (std::vector<float>{0.0f, 0.25f, -0.5f, 1.0f}));
  // Eight-bit samples are scaled by 128, so the top value is 127/128 while the bottom one reaches
  // -1.
  EXPECT_EQ(read("ok-pcm8.wav"), (std::vector<float>{0.0f, 0.5f, -0.5f, 127.0f / 128, -1.0f}));
  // Two values stand for two frames: only the first channel is kept, neither mixed nor
  // interleaved.
  EXPECT_EQ(read("ok-stereo16.wav"), (std::vector<float>{100.0f / 32768, 200.0f / 32768}));
  EXPECT_EQ(read("ok-pcm32.wav").size(), 2u);
}

// NaN and infinities of a float file become 0, told once per file (and per
// upload) on standard error with their count.
TEST(ReadWav, NonFiniteSamplesBecomeZeroAndAreToldOnce) {
  fs::path file = corpus_dir() / "ok-float32-nonfinite.wav";
  const std::vector<float> want = {0.1f, 0.0f, 0.0f, 0.0f};
  testing::internal::CaptureStderr();
  auto r = read_wav16(file);
  auto mem = read_wav16_data(slurp(file), "请求体");
  // The capture ends before the first ASSERT, which could otherwise leave the test with standard
  // error still redirected.
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_EQ(*r, want);
  EXPECT_EQ(*mem, want);
  // One line per read, in call order, naming the path for the file and the caller's name for the
  // upload. The count is 3 because only the first of the four samples is finite.
  EXPECT_EQ(said, "[dorv][audio] " + file.string() + " 有 3 个非有限采样值，已换成 0\n" +
                      "[dorv][audio] 请求体 有 3 个非有限采样值，已换成 0\n");

  testing::internal::CaptureStderr();
  ASSERT_TRUE(read_wav16(corpus_dir() / "ok-float32.wav"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Mutations of a valid file: every truncation and every header byte set to a
// few edge values. Whatever the reader makes of them, it returns.
TEST(ReadWav, MutatedHeadersNeverCrash) {
  TempDir d;
  fs::path base = d.path / "base.wav";
  ASSERT_TRUE(write_wav16(base, std::vector<float>{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f}));
  std::string good = slurp(base);
  // Put a LIST chunk between format and data, so chunk skipping is mutated too.
  good.insert(36, std::string("LIST\x04\0\0\0INFO", 12));

  // Sorts the result into three outcomes and requires the memory reader to agree with each:
  // success with the same sample count, a rate error only if that reader gives a rate other than
  // 16000, and a read error only if it refuses the bytes too.
  auto check = [&](const std::string& bytes, const std::string& what) {
    fs::path p = d.path / "m.wav";
    spit(p, bytes);
    auto r = read_wav16(p);
    auto mem = sherpa::read_wave_data(bytes);
    if (r) {
      ASSERT_TRUE(mem) << what;
      EXPECT_EQ(r->size(), static_cast<size_t>((*mem)->num_samples)) << what;
    } else if (r.error().starts_with("暂存音频采样率 ")) {
      ASSERT_TRUE(mem) << what;
      EXPECT_NE((*mem)->sample_rate, 16000) << what;
    } else {
      EXPECT_EQ(r.error(), "读取 WAV 失败：" + p.string()) << what;
      EXPECT_FALSE(mem) << what;
    }
  };
  // Starts at length 0, the empty file, and stops one byte short of the whole.
  for (size_t n = 0; n < good.size(); ++n) check(good.substr(0, n), "cut at " + std::to_string(n));
  const unsigned char values[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
  // 60 covers the 44 header bytes, the 12 inserted LIST bytes and the first two samples; the file
  // is 68 bytes long, so each index is in range.
  for (size_t at = 0; at < 60; ++at) {
    for (unsigned char v : values) {
      std::string m = good;
      m[at] = static_cast<char>(v);
      check(m, "byte " + std::to_string(at) + " = " + std::to_string(v));
    }
  }
  // The fixed seed makes the sequence repeatable, so a failure reported as "random 17" comes back
  // on the next run.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 300; ++i) {
    std::string m = good;
    // Up to three bytes change, since the positions may coincide. This reaches combinations, such
    // as two damaged sizes, that the single-byte pass cannot.
    for (int k = 0; k < 3; ++k) m[rng() % 60] = static_cast<char>(rng() & 0xFF);
    check(m, "random " + std::to_string(i));
  }
}

// --- gain ----------------------------------------------------------------------------

TEST(AutoGain, Cases) {
  struct Case {
    std::vector<float> in;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {{0.02f, -0.01f}, {0.6f, -0.3f}},                      // 40x is capped at 30
      {{0.05f, -0.025f}, {0.8f, -0.4f}},                     // 16x
      {{0.08f, -0.04f}, {0.08f, -0.04f}},                    // peak at the bound: left alone
      {{0.5f, 0.01f}, {0.5f, 0.01f}},                        // loud enough
      {{0.000001f, -0.0000005f}, {0.000001f, -0.0000005f}},  // at the floor: left alone
      {{0.04f, kNaN, -0.02f}, {0.8f, kNaN, -0.4f}},          // NaN is not the peak
      {{kNaN, kNaN}, {kNaN, kNaN}},
  };
  for (const Case& c : cases) {
    std::vector<float> out = auto_gain(c.in);
    std::vector<float> in_place = c.in;
    // The in-place form relies on the caller for the peak, so it gets the one of the untouched
    // input.
    apply_auto_gain(in_place, peak(c.in));
    ASSERT_EQ(out.size(), c.want.size());
    // Compares bit patterns because NaN is unequal to itself; the two forms must agree exactly,
    // not just closely.
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(in_place[i]), std::bit_cast<uint32_t>(out[i]));
    for (size_t i = 0; i < out.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(out[i]));
      } else {
        EXPECT_NEAR(out[i], c.want[i], 1e-6f) << "case peak " << c.in[0] << " sample " << i;
      }
    }
  }
}

TEST(Peak, LargestMagnitudeAtAnyPosition) {
  EXPECT_EQ(peak({}), 0.0f);
  // Every position of the eight lanes and of the tail, and a NaN beside it.
  for (size_t n : {1u, 7u, 8u, 9u, 17u, 64u}) {
    for (size_t at = 0; at < n; ++at) {
      std::vector<float> s(n, 0.25f);
      // Negative and larger in magnitude than the 0.25 around it, so a plain maximum without the
      // absolute value would give 0.25.
      s[at] = -0.75f;
      // The neighbour wraps round: with 9 samples and the peak at 8, the NaN goes to 0. With a
      // single sample the neighbour is the peak itself, so it must be left as it is.
      s[(at + 1) % n] = n > 1 ? kNaN : s[(at + 1) % n];
      EXPECT_EQ(peak(s), 0.75f) << n << " " << at;
    }
  }
  EXPECT_EQ(peak(std::vector<float>{kNaN, kNaN}), 0.0f);
}

// --- speech check -----------------------------------------------------------------------

std::vector<float> constant(size_t n, float v) { return std::vector<float>(n, v); }

// A square wave of the given RMS (alternating +-rms).
void fill_rms(std::vector<float>& s, size_t from, size_t n, float rms) {
  // Each sample squares to rms x rms, so any stretch has exactly this RMS whatever its length. The
  // caller must keep from + n within the vector.
  for (size_t i = from; i < from + n; ++i) s[i] = (i % 2 ? rms : -rms);
}

TEST(Speech, ChunkRms) {
  std::vector<float> s = constant(700, 0.5f);
  // 700 samples make chunks of 320, 320 and 60, and this fills just the last. Divided by 320
  // instead of 60, its RMS would come out near 0.108 rather than 0.25.
  fill_rms(s, 640, 60, 0.25f);
  std::vector<float> r = chunk_rms(s, 320);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FLOAT_EQ(r[0], 0.5f);
  EXPECT_FLOAT_EQ(r[1], 0.5f);
  EXPECT_FLOAT_EQ(r[2], 0.25f);  // the short chunk over its own length
  EXPECT_TRUE(chunk_rms({}, 320).empty());
  EXPECT_TRUE(chunk_rms(s, 0).empty());
}

TEST(Speech, Cases) {
  struct Case {
    const char* what;
    std::vector<float> s;
    bool want;
  };
  auto hiss_with_word = [](float word) {
    std::vector<float> s(16000);
    fill_rms(s, 0, s.size(), 0.001f);
    // 8000 is 25 x 320, so the word fills exactly one of the 50 chunks. A start off this grid
    // would spread it over two and lower the loudest RMS.
    fill_rms(s, 8000, 320, word);
    return s;
  };
  auto chunks = [](std::initializer_list<float> rms) {
    std::vector<float> s(320 * rms.size());
    size_t at = 0;
    // Places one chunk per listed value on the 320-sample grid, so the list is also the sequence
    // of chunk energies.
    for (float r : rms) fill_rms(s, 320 * at++, 320, r);
    return s;
  };
  // The floor is the sorted energy at index count / 5. Four chunks give index 0, so 0.001 is the
  // floor and 0.04 passes. Five give index 1, so the floor is 0.02 and 0.04 fails both 3 x 0.02
  // and 0.05. A single chunk is its own floor and can pass only through the absolute 0.05.
  const Case cases[] = {
      {"319 loud samples", constant(319, 0.9f), false},
      {"320 at 0.01", constant(320, 0.01f), false},
      {"320 at 0.06", constant(320, 0.06f), true},
      {"silence", constant(32000, 0.0f), false},
      {"word 4x the hiss", hiss_with_word(0.004f), true},
      {"word 2x the hiss", hiss_with_word(0.002f), false},
      {"3x but below 0.0005",
       [] {
         // The loud chunk is 4 times the floor, so only the 0.0005 minimum can turn this one down.
         std::vector<float> s(3200);
         fill_rms(s, 0, s.size(), 0.0001f);
         fill_rms(s, 0, 320, 0.0004f);
         return s;
       }(),
       false},
      // Fewer than 5 chunks: the floor is the quietest chunk.
      {"4 chunks, quietest is the floor", chunks({0.02f, 0.001f, 0.02f, 0.04f}), true},
      {"4 chunks, 2.5x", chunks({0.01f, 0.01f, 0.025f, 0.01f}), false},
      {"5 chunks, floor is the second", chunks({0.02f, 0.001f, 0.02f, 0.04f, 0.02f}), false},
      {"absolute loudness", chunks({0.04f, 0.04f, 0.04f, 0.06f}), true},
      // A short last chunk counts over its own length.
      {"loud short tail",
       [] {
         // Two whole chunks and a tail of 10. Over its own length the tail has 0.01, ten times the
         // floor; spread over 320 samples it would have about 0.0018 and miss 3 x 0.001.
         std::vector<float> s(650);
         fill_rms(s, 0, 640, 0.001f);
         fill_rms(s, 640, 10, 0.01f);
         return s;
       }(),
       true},
      {"NaN chunk",
       [] {
         // The NaN spoils the energy of one chunk in otherwise pure silence; that chunk must not
         // be taken for the loud one.
         std::vector<float> s = constant(3200, 0.0f);
         s[5] = kNaN;
         return s;
       }(),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_speech(c.s), c.want) << c.what;
}

TEST(Speech, FloorIsTheLowerFifthOfTheChunks) {
  // 10 chunks: floor is sorted[2]. Two silent chunks do not lower it.
  std::vector<float> s(3200);
  fill_rms(s, 0, s.size(), 0.01f);
  fill_rms(s, 0, 640, 0.0f);
  fill_rms(s, 3200 - 320, 320, 0.025f);
  EXPECT_FALSE(looks_like_speech(s));  // 0.025 < 3 x 0.01
  fill_rms(s, 640, 320, 0.0f);         // a third silent chunk: floor drops to 0
  // With a floor of 0 the ratio test holds for any loudness, so just the 0.0005 minimum is left,
  // and 0.025 clears it.
  EXPECT_TRUE(looks_like_speech(s));
}

TEST(Speech, Fixtures) {
  auto speech = read_wav16(fixture("wav/two_phrases.wav"));
  auto silence = read_wav16(fixture("wav/silence.wav"));
  auto quiet = read_wav16(fixture("wav/quiet.wav"));
  ASSERT_TRUE(speech && silence && quiet);
  EXPECT_TRUE(looks_like_speech(*speech));
  EXPECT_FALSE(looks_like_speech(*silence));
  // The quiet recording is judged after the gain, since the thresholds are absolute as well as
  // relative.
  EXPECT_TRUE(looks_like_speech(auto_gain(*quiet)));
  float peak = 0;
  for (float x : auto_gain(*quiet)) peak = std::max(peak, std::fabs(x));
  // The bound is 0.1 and not the target 0.8 because the gain stops at 30: a peak of 0.004, for
  // example, reaches only 0.12.
  EXPECT_GT(peak, 0.1f);
}

// Worked out while a recording comes in, in drains of any size, the peak
// and the speech check are exactly those over the whole recording: for
// speech, quiet speech, silence, a hum, lengths that end inside a 20 ms
// chunk and a NaN.
TEST(LevelScan, AnswersAsTheWholeRecording) {
  auto speech = read_wav16(fixture("wav/two_phrases.wav"));
  ASSERT_TRUE(speech);
  std::vector<float> quiet = *speech;
  for (float& x : quiet) x *= 0.01f;
  std::vector<float> hum(16000);
  for (size_t i = 0; i < hum.size(); ++i) hum[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  // 32123 samples are 100 whole chunks and 123 over. The recording must be at least this long for
  // the iterator range to be valid.
  std::vector<float> odd(speech->begin(), speech->begin() + 16000 * 2 + 123);
  std::vector<float> with_nan = odd;
  // Falls in the fourth drain (samples 1021 to 5820), so the scan already holds a peak and whole
  // chunks when the NaN arrives.
  with_nan[5000] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> samples;
  } cases[] = {{"speech", *speech},
               {"quiet speech", quiet},
               {"silence", std::vector<float>(16000, 0.0f)},
               {"a hum", hum},
               {"a partial last chunk", odd},
               {"a NaN", with_nan},
               {"shorter than a chunk", std::vector<float>(300, 0.5f)},
               {"nothing", {}}};
  // Used in rotation and mostly off the 320 grid: the first drain ends 60 samples into a chunk,
  // the second adds a single sample without completing it, and the fourth brings many chunks at
  // once.
  const size_t drains[] = {700, 1, 320, 4800, 511, 2049};
  for (const Case& c : cases) {
    LevelScan scan;
    std::span<const float> all(c.samples);
    for (size_t at = 0, k = 0; at < all.size(); ++k) {
      at = std::min(all.size(), at + drains[k % std::size(drains)]);
      // Each call passes the recording from its start, not just the new part; the scan keeps its
      // own position in it. For the empty case the loop never runs, so a scan without any add() is
      // checked too.
      scan.add(all.first(at));
    }
    EXPECT_EQ(scan.peak(), peak(all)) << c.what;
    // The samples are passed again because the scan stores the energy of whole chunks only; an
    // unfinished last chunk has to be read from them.
    EXPECT_EQ(scan.looks_like_speech(all), looks_like_speech(all)) << c.what;
    // The last drain not added yet: the check takes it from the samples.
    if (all.size() > 700) {
      LevelScan early;
      // Leaves at least two whole chunks unscanned. The size check above also keeps this unsigned
      // subtraction from wrapping. The peak is not compared, since it covers only the samples
      // added.
      early.add(all.first(all.size() - 700));
      EXPECT_EQ(early.looks_like_speech(all), looks_like_speech(all)) << c.what;
    }
  }
}

}  // namespace
}  // namespace dorv::audio
