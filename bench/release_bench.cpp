// From the release of the key to the `result` event (its latency_ms), with
// progressive decoding on and off side by side, on the tiny generated
// SenseVoice model and on its heavy stand-in (the same answers at about
// 10 ms per second of audio), with the Silero detector. Each dictation is
// played by the simulated microphone at real time and is L seconds plus a
// random fraction of a second long (the file's end releases the key, so the
// release falls anywhere in a phrase, a pause or a progressive run).
//
// Next to each dictation, in the same process on the same samples (gained
// and padded as the stop does), two floors:
//   whole   the detector over the whole recording, then a bare decode of
//           every segment (what a release must do when nothing was done
//           while the key was held);
//   stream  the detector's tail (the last partial window and the padding,
//           then its flush) and a bare decode of the segments still open at
//           the release (what is left when everything else was done while
//           the key was held).
// The stream floor's detector tail runs right after the windows before it,
// with everything in the caches; a release meets the detector after up to
// one turn of the worker's loop (15 ms) of other work. So each row also
// shows the tail alone both ways (tail: as in the floor; idle: after 15 ms
// asleep).
// Also per row: the process's CPU while the key was held (cores), how many
// releases waited for the engine (engine_wait_ms > 0: a progressive run or
// the recognition of a closed segment still held it), and the hand-overs:
// a thread started that wakes a waiting one, as a release starts its decode
// thread and the decode's outcome wakes the worker. The floors run on one
// thread and pay no hand-over; on a loaded machine each can cost a
// scheduler's time slice.
//
// Then: the start (until the core is handed out, when the shell registers
// the hot key, and until the recogniser is loaded and warmed), the first
// dictation after start against the second and third, and the
// detector over 120 s with and without pauses (its cost per 512-sample
// window over the last 10 s, and the longest segment).
//
// Arguments: runs per row (default 13), then the lengths in seconds
// (default 3 5 10 20) and the models ("tiny", "heavy", or a directory that
// holds a SenseVoice model's directory, shown as "given"; default tiny and
// heavy). Files go to TMPDIR; the fixtures come from DORV_TEST_FIXTURES or
// the build tree beside this program.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "core.h"
#include "sherpa_cxx.h"
#include "testing/bench_fixtures.h"
#include "testing/files.h"
#include "util.h"
#include "vad.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dorv::lib::Command;
using dorv::test::TempDir;
using nlohmann::json;

constexpr size_t kWindow = 512;
constexpr size_t kPad = 8000;
const char* kPunctDir = "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpu_secs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<json> results;
  std::vector<std::string> errors;
  int idles = 0;
  // When the key went up (the processing state), wall clock and CPU.
  Clock::time_point up_at;
  double up_cpu = 0;

  static void cb(const char* text, void* user) {
    auto now = Clock::now();
    double cpu = cpu_secs();
    auto* l = static_cast<Log*>(user);
    json ev = json::parse(text);
    std::lock_guard<std::mutex> g(l->m);
    if (ev["type"] == "result") l->results.push_back(ev["payload"]);
    if (ev["type"] == "error") l->errors.push_back(ev.dump());
    if (ev["type"] == "state" && ev["payload"]["phase"] == "idle") ++l->idles;
    if (ev["type"] == "state" && ev["payload"]["phase"] == "processing") l->up_at = now, l->up_cpu = cpu;
    l->cv.notify_all();
  }
};

struct Dictation {
  json result;
  double held_cores = 0;  // CPU while the key was held, in cores
};

Dictation dictate(dorv::lib::DorvCore& core, Log& log) {
  std::unique_lock<std::mutex> l(log.m);
  size_t results = log.results.size();
  l.unlock();
  auto down = Clock::now();
  double down_cpu = cpu_secs();
  core.send(Command::HotkeyDown{});
  l.lock();
  if (!log.cv.wait_for(l, std::chrono::minutes(5),
                       [&] { return log.results.size() > results || !log.errors.empty(); }) ||
      !log.errors.empty()) {
    std::fprintf(stderr, "no result: %s\n", log.errors.empty() ? "time-out" : log.errors[0].c_str());
    std::exit(1);
  }
  Dictation d;
  d.result = log.results.back();
  double wall = ms(log.up_at - down) / 1000;
  d.held_cores = wall > 0 ? (log.up_cpu - down_cpu) / wall : 0;
  int idles = log.idles;
  l.unlock();
  core.send(Command::SubmitResult{d.result["task_id"], "ok", ""});
  l.lock();
  log.cv.wait(l, [&] { return log.idles > idles; });
  return d;
}

void bare_decode(const dorv::sherpa::Recognizer& rec, std::span<const float> samples) {
  auto stream = dorv::sherpa::create_stream(rec);
  SherpaOnnxAcceptWaveformOffline(stream->get(), 16000, samples.data(), static_cast<int32_t>(samples.size()));
  SherpaOnnxDecodeOfflineStream(rec.get(), stream->get());
  dorv::sherpa::ResultJson text(SherpaOnnxGetOfflineStreamResultAsJson(stream->get()));
}

struct Floors {
  double whole = 0, stream = 0;
  double tail = 0, tail_idle = 0;  // the detector's part of `stream`, and the same after 15 ms asleep
};

// Both floors of one recording (ms).
Floors floors(const dorv::sherpa::Recognizer& rec, dorv::vad::Segmenter& seg, std::vector<float> speech) {
  dorv::audio::apply_auto_gain(speech, dorv::audio::peak(speech));
  size_t whole_windows = speech.size() / kWindow * kWindow;
  speech.resize(speech.size() + kPad, 0.0f);
  Floors f;
  seg.reset();
  auto t0 = Clock::now();
  auto found = seg.accept(speech);
  seg.flush();
  for (auto& s : seg.drain_segments()) found.push_back(std::move(s));
  if (found.empty()) found.push_back(speech);
  for (const auto& s : found) bare_decode(rec, s);
  f.whole = ms(Clock::now() - t0);

  seg.reset();
  (void)seg.accept(std::span<const float>(speech).first(whole_windows));
  auto t1 = Clock::now();
  auto tail = seg.accept(std::span<const float>(speech).subspan(whole_windows));
  seg.flush();
  for (auto& s : seg.drain_segments()) tail.push_back(std::move(s));
  f.tail = ms(Clock::now() - t1);
  for (const auto& s : tail) bare_decode(rec, s);
  f.stream = ms(Clock::now() - t1);

  seg.reset();
  (void)seg.accept(std::span<const float>(speech).first(whole_windows));
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  auto t2 = Clock::now();
  (void)seg.accept(std::span<const float>(speech).subspan(whole_windows));
  seg.flush();
  (void)seg.drain_segments();
  f.tail_idle = ms(Clock::now() - t2);
  return f;
}

// A thread started that wakes this one: the two hand-overs between a
// release and its result (ms, the median of five).
double hand_overs() {
  std::vector<double> v;
  for (int i = 0; i < 5; ++i) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto t0 = Clock::now();
    std::thread t([&] {
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_one();
    });
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return done; });
    }
    v.push_back(ms(Clock::now() - t0));
    t.join();
  }
  return median(v);
}

// The first `n` samples of `src` repeated as often as needed.
std::vector<float> looped(const std::vector<float>& src, size_t n) {
  std::vector<float> s;
  while (s.size() < n) s.insert(s.end(), src.begin(), src.end());
  s.resize(n);
  return s;
}

// `src` without its pauses: 20 ms frames quieter than a tenth of the peak
// are left out.
std::vector<float> without_pauses(const std::vector<float>& src) {
  float peak = dorv::audio::peak(src);
  std::vector<float> out;
  for (size_t at = 0; at + 320 <= src.size(); at += 320) {
    double e = 0;
    for (size_t i = at; i < at + 320; ++i) e += src[i] * src[i];
    if (std::sqrt(e / 320) >= 0.1 * peak) out.insert(out.end(), src.begin() + at, src.begin() + at + 320);
  }
  return out;
}

// The detector over `samples` in windows: the median cost of a window over
// the last 10 s (µs), and the longest segment (s).
std::pair<double, double> detector_profile(dorv::vad::Segmenter& seg, const std::vector<float>& samples) {
  seg.reset();
  std::vector<double> late;
  size_t longest = 0;
  size_t late_from = samples.size() > 160000 ? samples.size() - 160000 : 0;
  for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    auto t0 = Clock::now();
    auto out = seg.accept(std::span<const float>(samples).subspan(at, kWindow));
    double us = ms(Clock::now() - t0) * 1000;
    if (at >= late_from) late.push_back(us);
    for (const auto& s : out) longest = std::max(longest, s.size());
  }
  seg.flush();
  for (const auto& s : seg.drain_segments()) longest = std::max(longest, s.size());
  return {median(late), static_cast<double>(longest) / 16000};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 13;
  std::vector<int> lengths;
  std::vector<std::string> models;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "tiny" || a == "heavy" || fs::is_directory(a))
      models.push_back(a);
    else
      lengths.push_back(std::max(1, std::atoi(argv[i])));
  }
  if (lengths.empty()) lengths = {3, 5, 10, 20};
  if (models.empty()) models = {"tiny", "heavy"};
  const dorv::test::DictationFixtures fx = dorv::test::dictation_fixtures();
  std::mt19937 rng(19);
  std::uniform_real_distribution<double> phase(0.0, 1.0);
  dorv::util::env::set("DORV_SIM_SPEED", "1");

  std::printf("%-6s %6s %4s %8s %8s %8s %8s %9s %9s %9s %8s %8s %8s %8s\n", "model", "length", "runs", "on ms",
              "off ms", "whole ms", "stream ms", "on/whole", "on/strm", "held cpu", "waited", "hops ms", "tail ms",
              "idle ms");
  std::vector<std::string> first_rows;
  for (const std::string& name : models) {
    bool given = name != "tiny" && name != "heavy";
    const char* model = given ? "given" : name.c_str();
    fs::path dir = name == "tiny" ? fx.sense
                   : given        ? fs::path(name) / dorv::test::kSenseDirName
                                  : dorv::test::fixtures() / "models" / "heavy" / dorv::test::kSenseDirName;
    TempDir files;
    std::ofstream(files.path / "config.toml")
        << "[engine]\nactive = \"sense\"\n[models]\ndir = \"" << dir.string() << "\"\nvad = \"" << fx.silero.string()
        << "\"\n[audio]\nmin_record_ms = 100\nmax_record_secs = 600\n";
    fs::create_directories(files.path / "models" / kPunctDir);
    fs::create_symlink(dorv::test::fixtures() / "models" / kPunctDir / "model.int8.onnx",
                       files.path / "models" / kPunctDir / "model.int8.onnx");
    auto rec = dorv::test::bare_recognizer(dir);
    auto seg = dorv::vad::Segmenter::create(fx.silero);
    if (!seg) return 1;

    auto t_start = Clock::now();
    auto started = dorv::lib::DorvCore::start(files.path);
    if (!started) return 1;
    double start_ms = ms(Clock::now() - t_start);
    std::shared_ptr<dorv::lib::DorvCore> core = std::move(*started);
    // The start's load holds the engine until the recogniser is warm.
    (void)core->shared()->engine.lock();
    double loaded_ms = ms(Clock::now() - t_start);
    core->set_test_mode(true);
    Log log;
    core->set_cb(&Log::cb, &log);

    // The first dictation after start against the second and third,
    // progressive off.
    {
      fs::path wav = files.path / "first.wav";
      (void)dorv::audio::write_wav16(wav, looped(fx.long60, 3 * 16000));
      dorv::util::env::set("DORV_MIC_WAV", wav.string());
      core->shared()->progressive_enabled.store(false);
      double a = dictate(*core, log).result["latency_ms"].get<double>();
      double b = dictate(*core, log).result["latency_ms"].get<double>();
      double c = dictate(*core, log).result["latency_ms"].get<double>();
      char row[192];
      std::snprintf(row, sizeof row,
                    "%-6s start %.1f ms, loaded %.0f ms; first %.0f ms, second %.0f ms, third %.0f ms (3 s, "
                    "progressive off)",
                    model, start_ms, loaded_ms, a, b, c);
      first_rows.push_back(row);
    }

    for (int secs : lengths) {
      std::vector<double> on, off, whole, stream, cores, hops, tail, tail_idle;
      int waited = 0;
      for (int i = 0; i < runs; ++i) {
        size_t n = static_cast<size_t>((secs + phase(rng)) * 16000);
        fs::path wav = files.path / "dictation.wav";
        (void)dorv::audio::write_wav16(wav, looped(fx.long60, n));
        auto speech = dorv::audio::read_wav16(wav);
        dorv::util::env::set("DORV_MIC_WAV", wav.string());
        // Alternating which goes first, so that load drifts hit both.
        for (int k = 0; k < 2; ++k) {
          bool progressive = (k == 0) == (i % 2 == 0);
          core->shared()->progressive_enabled.store(progressive);
          Dictation d = dictate(*core, log);
          double latency = d.result["latency_ms"].get<double>();
          if (progressive) {
            on.push_back(latency);
            cores.push_back(d.held_cores);
            if (d.result["engine_wait_ms"].get<double>() > 0) ++waited;
          } else {
            off.push_back(latency);
          }
        }
        hops.push_back(hand_overs());
        Floors f = floors(rec, *seg, *speech);
        whole.push_back(f.whole);
        stream.push_back(f.stream);
        tail.push_back(f.tail);
        tail_idle.push_back(f.tail_idle);
      }
      double m_on = median(on), m_whole = median(whole), m_stream = median(stream);
      std::printf("%-6s %4d s %4d %8.0f %8.0f %8.1f %8.1f %8.2fx %8.2fx %9.2f %5d/%-3d %7.2f %8.1f %8.1f\n", model,
                  secs, runs, m_on, median(off), m_whole, m_stream, m_whole > 0 ? m_on / m_whole : 0.0,
                  m_stream > 0 ? m_on / m_stream : 0.0, median(cores), waited, runs, median(hops), median(tail),
                  median(tail_idle));
      std::fflush(stdout);
    }
    core.reset();
  }
  for (const auto& r : first_rows) std::printf("%s\n", r.c_str());

  // The detector alone over 120 s of speech, with and without pauses.
  auto seg = dorv::vad::Segmenter::create(fx.silero);
  if (!seg) return 1;
  std::vector<float> pauses = looped(fx.long60, 120 * 16000);
  std::vector<float> flat = looped(without_pauses(fx.long60), 120 * 16000);
  for (auto [name, samples] : {std::pair{"with pauses", &pauses}, std::pair{"pause-free", &flat}}) {
    auto [us, longest] = detector_profile(*seg, *samples);
    std::printf("detector, 120 s %-12s %6.0f us per window over the last 10 s, longest segment %.1f s\n", name, us,
                longest);
  }
  return 0;
}
