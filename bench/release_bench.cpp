// From the release of the key to the `result` event, with progressive
// decoding on and off side by side, on the tiny generated SenseVoice model
// and on its heavy stand-in (the same answers at about 10 ms per second of
// audio), with the Silero detector. Each dictation is played by the
// simulated microphone at real time: L seconds plus a random fraction of a
// second of speech (cut anywhere in a phrase or a pause), then silence; the
// key goes up (the command dorv_hotkey_up queues) a random 0-400 ms after
// the speech, and the time runs from that call until the `result` callback,
// in this process. Per row the median and the 95th percentile, on and off.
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
// Also per row: how many dictations, on and off, came out with the text and
// the segments (their lengths and texts) of the whole pass, which is the
// core's own decode of the same recording given whole (dorv_decode_wav's
// road: no streaming, no progressive runs); the process's CPU while the key
// was held (cores, the load's threads left out); how many releases waited
// before their decode started (wait_ms > 0), on and off; and the
// hand-overs: a thread started that wakes a waiting one, as a release
// starts its decode thread and the decode's outcome wakes the worker. The
// floors run on one thread and pay no hand-over; on a loaded machine each
// can cost a scheduler's time slice.
//
// Then: the start (until the core is handed out, when the shell registers
// the hot key, and until the recogniser is loaded and warmed), the first
// dictation after start against the second and third, and the
// detector over 120 s with and without pauses (its cost per 512-sample
// window over the last 10 s, and the longest segment).
//
// Arguments: runs per row (default 15), then the lengths in seconds
// (default 3 5 10 30 120) and the models ("tiny", "heavy", or a directory
// that holds a SenseVoice model's directory, shown as "given"; default tiny
// and heavy). `--load` keeps every core of the machine busy all along (one
// spinning thread per core, named dorv-load, stopped at the end), for the
// release under load. Files go to TMPDIR; the fixtures come from
// DORV_TEST_FIXTURES or the build tree beside this program.
#include <stdlib.h>
#include <time.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "base.h"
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

// Every core kept busy: one spinning thread per core until it is
// destroyed. Its threads' CPU is left out of the process's.
class Load {
 public:
  explicit Load(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      threads_.push_back(dorv::spawn_named("dorv-load", [this] {
        volatile double x = 1;
        while (!stop_.load(std::memory_order_relaxed))
          for (int k = 0; k < 10000; ++k) x = x * 1.0000001 + 1e-9;
      }));
  }
  ~Load() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  double cpu_secs() {
    double sum = 0;
    for (auto& t : threads_) {
      clockid_t id{};
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
        sum += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    return sum;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

Load* g_load = nullptr;

// The process's CPU, without the load's threads.
double cpu_secs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  double all = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  return g_load ? all - g_load->cpu_secs() : all;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The nearest-rank 95th percentile.
double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t rank = (v.size() * 95 + 99) / 100;
  return v[std::max<size_t>(rank, 1) - 1];
}

struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<json> results;
  std::vector<Clock::time_point> result_at;  // when each result's callback began
  std::vector<std::string> errors;
  int idles = 0;
  int starts = 0;
  Clock::time_point started_at;  // the last `starting`: the simulated microphone begins

  static void cb(const char* text, void* user) {
    auto now = Clock::now();
    auto* l = static_cast<Log*>(user);
    json ev = json::parse(text);
    std::lock_guard<std::mutex> g(l->m);
    if (ev["type"] == "result") l->results.push_back(ev["payload"]), l->result_at.push_back(now);
    if (ev["type"] == "error") l->errors.push_back(ev.dump());
    if (ev["type"] == "state" && ev["payload"]["phase"] == "idle") ++l->idles;
    if (ev["type"] == "state" && ev["payload"]["phase"] == "starting") ++l->starts, l->started_at = now;
    l->cv.notify_all();
  }

  // Waits for the next result after `results` of them; ends the program
  // on an error or after 5 minutes.
  void wait_result(std::unique_lock<std::mutex>& l, size_t seen) {
    if (!cv.wait_for(l, std::chrono::minutes(5), [&] { return results.size() > seen || !errors.empty(); }) ||
        !errors.empty()) {
      std::fprintf(stderr, "no result: %s\n", errors.empty() ? "time-out" : errors[0].c_str());
      std::exit(1);
    }
  }
};

struct Dictation {
  json result;
  double release_ms = 0;  // the key's release until the result's callback
  double held_cores = 0;  // CPU while the key was held, in cores
};

// Presses the key, lets it go `release_at` after the simulated microphone
// began, and reports the insertion done once the result came.
Dictation dictate(dorv::lib::DorvCore& core, Log& log, double release_at) {
  std::unique_lock<std::mutex> l(log.m);
  size_t results = log.results.size();
  int starts = log.starts;
  l.unlock();
  auto down = Clock::now();
  double down_cpu = cpu_secs();
  core.send(Command::HotkeyDown{});
  l.lock();
  log.cv.wait(l, [&] { return log.starts > starts || !log.errors.empty(); });
  auto release =
      log.started_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(release_at));
  l.unlock();
  std::this_thread::sleep_until(release);
  Dictation d;
  auto up = Clock::now();
  double up_cpu = cpu_secs();
  core.send(Command::HotkeyUp{});
  l.lock();
  log.wait_result(l, results);
  d.result = log.results.back();
  d.release_ms = ms(log.result_at.back() - up);
  double wall = ms(up - down) / 1000;
  d.held_cores = wall > 0 ? (up_cpu - down_cpu) / wall : 0;
  int idles = log.idles;
  l.unlock();
  core.send(Command::SubmitResult{d.result["task_id"], "ok", ""});
  l.lock();
  log.cv.wait(l, [&] { return log.idles > idles; });
  return d;
}

// The core's own decode of the recording given whole: its result.
json whole_pass(dorv::lib::DorvCore& core, Log& log, std::vector<float> recording) {
  std::unique_lock<std::mutex> l(log.m);
  size_t results = log.results.size();
  l.unlock();
  core.send(Command::DecodeWav{std::move(recording)});
  l.lock();
  log.wait_result(l, results);
  json r = log.results.back();
  int idles = log.idles;
  l.unlock();
  core.send(Command::SubmitResult{r["task_id"], "ok", ""});
  l.lock();
  log.cv.wait(l, [&] { return log.idles > idles; });
  return r;
}

// The same text and the same segments (lengths and texts).
bool same_as(const json& a, const json& b) {
  if (a["text"] != b["text"] || a["segments"].size() != b["segments"].size()) return false;
  for (size_t i = 0; i < a["segments"].size(); ++i) {
    const json &x = a["segments"][i], &y = b["segments"][i];
    if (x["samples"] != y["samples"] || x["text"] != y["text"]) return false;
  }
  return true;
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
  int runs = 15;
  bool load = false;
  std::vector<int> lengths;
  std::vector<std::string> models;
  bool runs_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--load")
      load = true;
    else if (a == "tiny" || a == "heavy" || fs::is_directory(a))
      models.push_back(a);
    else if (!runs_given)
      runs = std::max(1, std::atoi(argv[i])), runs_given = true;
    else
      lengths.push_back(std::max(1, std::atoi(argv[i])));
  }
  if (lengths.empty()) lengths = {3, 5, 10, 30, 120};
  if (models.empty()) models = {"tiny", "heavy"};
  const dorv::test::DictationFixtures fx = dorv::test::dictation_fixtures();
  std::mt19937 rng(19);
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  dorv::util::env::set("DORV_SIM_SPEED", "1");
  std::unique_ptr<Load> busy;
  if (load) {
    busy = std::make_unique<Load>(std::max(1u, std::thread::hardware_concurrency()));
    g_load = busy.get();
    std::printf("under load: %u spinning threads\n", std::max(1u, std::thread::hardware_concurrency()));
  }

  std::printf("%-6s %6s %4s %7s %7s %7s %7s %8s %8s %8s %8s %8s %8s %8s %8s %7s %7s %7s %7s\n", "model", "length",
              "runs", "on ms", "off ms", "on p95", "off p95", "whole ms", "strm ms", "on/whole", "on/strm", "off/strm",
              "same on", "same off", "held cpu", "waited", "hops ms", "tail ms", "idle ms");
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
    fs::path wav = files.path / "dictation.wav";

    // The first dictation after start against the second and third,
    // progressive off.
    {
      std::vector<float> played = looped(fx.long60, 3 * 16000);
      played.resize(played.size() + 2 * 16000, 0.0f);
      (void)dorv::audio::write_wav16(wav, played);
      dorv::util::env::set("DORV_MIC_WAV", wav.string());
      core->shared()->progressive_enabled.store(false);
      double a = dictate(*core, log, 3.2).release_ms;
      double b = dictate(*core, log, 3.2).release_ms;
      double c = dictate(*core, log, 3.2).release_ms;
      char row[192];
      std::snprintf(row, sizeof row,
                    "%-6s start %.1f ms, loaded %.0f ms; first %.0f ms, second %.0f ms, third %.0f ms (3 s, "
                    "progressive off)",
                    model, start_ms, loaded_ms, a, b, c);
      first_rows.push_back(row);
    }

    for (int secs : lengths) {
      std::vector<double> on, off, whole, stream, cores, hops, tail, tail_idle;
      int waited_on = 0, waited_off = 0, same_on = 0, same_off = 0;
      for (int i = 0; i < runs; ++i) {
        size_t n = static_cast<size_t>((secs + fraction(rng)) * 16000);
        double after = 0.4 * fraction(rng);
        std::vector<float> played = looped(fx.long60, n);
        // Silence to play on until the key goes up, and well after.
        played.resize(n + 2 * 16000, 0.0f);
        (void)dorv::audio::write_wav16(wav, played);
        auto heard = dorv::audio::read_wav16(wav);
        if (!heard) return 1;
        // What the recording holds at the release (within one turn of the
        // worker's loop of silence).
        std::vector<float> recording(heard->begin(), heard->begin() + static_cast<ptrdiff_t>(n + after * 16000));
        dorv::util::env::set("DORV_MIC_WAV", wav.string());
        json reference = whole_pass(*core, log, recording);
        // Alternating which goes first, so that load drifts hit both.
        for (int k = 0; k < 2; ++k) {
          bool progressive = (k == 0) == (i % 2 == 0);
          core->shared()->progressive_enabled.store(progressive);
          Dictation d = dictate(*core, log, static_cast<double>(n) / 16000 + after);
          bool waited = d.result["wait_ms"].get<double>() > 0;
          bool same = same_as(d.result, reference);
          if (progressive) {
            on.push_back(d.release_ms);
            cores.push_back(d.held_cores);
            waited_on += waited;
            same_on += same;
          } else {
            off.push_back(d.release_ms);
            waited_off += waited;
            same_off += same;
          }
        }
        hops.push_back(hand_overs());
        Floors f = floors(rec, *seg, recording);
        whole.push_back(f.whole);
        stream.push_back(f.stream);
        tail.push_back(f.tail);
        tail_idle.push_back(f.tail_idle);
      }
      double m_on = median(on), m_off = median(off), m_whole = median(whole), m_stream = median(stream);
      const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf(
          "%-6s %4d s %4d %7.1f %7.1f %7.1f %7.1f %8.1f %8.1f %7.2fx %7.2fx %7.2fx %4d/%-3d %4d/%-3d %8.2f %3d/%-3d "
          "%7.2f "
          "%7.1f %7.1f\n",
          model, secs, runs, m_on, m_off, p95(on), p95(off), m_whole, m_stream, ratio(m_on, m_whole),
          ratio(m_on, m_stream), ratio(m_off, m_stream), same_on, runs, same_off, runs, median(cores), waited_on,
          waited_off, median(hops), median(tail), median(tail_idle));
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
  g_load = nullptr;
  busy.reset();
  return 0;
}
