// From the release of the key to the insertion request, for recordings of
// 5 s, 30 s and 120 s on the generated SenseVoice model, next to a bare
// sherpa-onnx decode of the same audio in the same process. Prints a table
// (medians over the runs; argument: runs per row, default 7).
//
// The recordings come from the simulated microphone (DORV_MIC_WAV), played
// so that L seconds of speech take one second (a silent tail follows); one
// second after the key went down the bench releases it with the key-up command
// and times until the insertion request arrives. The bare decode is what the
// engine does with the same decode samples (the recording gained and
// followed by 0.5 s of silence, rebuilt from the sample counts the result
// reports): one stream, accept, decode, read the result. With the detector
// the pipeline also runs it over the recording; its bare cost is shown apart
// (the detector itself is kept from one recognition to the next), and the
// bare decode there is of L seconds. Without it the recording goes in 25 s
// windows; "beyond bare" then compares with a bare decode of the same cut,
// one stream per window. Progressive decoding is off; with the detector,
// the segments it closes while the key is held are still recognised then,
// so "beyond bare" there may go below zero: work done before the release
// (release_bench measures that at real time, against its own floors).
// Files go to TMPDIR; the fixtures come from DORV_TEST_FIXTURES or the
// build tree beside this program.
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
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
using nlohmann::json;

const char* kPunctDir = "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8";

using dorv::test::TempDir;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Result and request of each dictation, stamped on arrival.
struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<json> results;
  std::vector<Clock::time_point> starting_at, request_at;
  std::vector<std::string> errors;
  int idles = 0;

  static void cb(const char* text, void* user) {
    auto now = Clock::now();
    auto* l = static_cast<Log*>(user);
    std::string_view ev(text);
    std::lock_guard<std::mutex> g(l->m);
    if (ev.ends_with("\"type\":\"result\"}")) {
      l->results.push_back(json::parse(ev)["payload"]);
    } else if (ev.ends_with("\"type\":\"state\"}") && ev.find("\"phase\":\"starting\"") != std::string_view::npos) {
      l->starting_at.push_back(now);
    } else if (ev.ends_with("\"type\":\"submit_request\"}")) {
      l->request_at.push_back(now);
    } else if (ev.ends_with("\"type\":\"error\"}")) {
      l->errors.emplace_back(ev);
    } else if (ev.ends_with("\"type\":\"state\"}") && ev.find("\"phase\":\"idle\"") != std::string_view::npos) {
      ++l->idles;
    }
    l->cv.notify_all();
  }
};

struct Dictation {
  double up_to_request = 0;     // ms
  double decode = 0;            // the decode thread's own time, ms
  size_t decoded = 0;           // samples given to the engine, when the windows tell
  std::vector<size_t> windows;  // the sample count of each segment, in order
};

// One dictation of `wav` at `speed`, released after one second; its
// insertion is reported.
Dictation dictate(dorv::lib::DorvCore& h, Log& log, const fs::path& wav, double speed) {
  dorv::util::env::set("DORV_MIC_WAV", wav.string());
  dorv::util::env::set("DORV_SIM_SPEED", std::to_string(speed));
  std::unique_lock<std::mutex> l(log.m);
  size_t starts = log.starting_at.size(), requests = log.request_at.size();
  l.unlock();
  h.send(dorv::lib::Command::HotkeyDown{});
  l.lock();
  log.cv.wait(l, [&] { return log.starting_at.size() > starts; });
  auto up_at = log.starting_at.back() + std::chrono::seconds(1);
  l.unlock();
  std::this_thread::sleep_until(up_at);
  auto up = Clock::now();
  h.send(dorv::lib::Command::HotkeyUp{});
  l.lock();
  if (!log.cv.wait_for(l, std::chrono::seconds(120),
                       [&] { return log.request_at.size() > requests || !log.errors.empty(); }) ||
      !log.errors.empty()) {
    std::fprintf(stderr, "no insertion request: %s\n", log.errors.empty() ? "time-out" : log.errors[0].c_str());
    std::exit(1);
  }
  const json& r = log.results.back();
  Dictation d;
  d.up_to_request = ms(log.request_at.back() - up);
  d.decode = r["decode_ms"].get<double>();
  for (const auto& seg : r["segments"]) {
    d.decoded += seg["samples"].get<size_t>();
    d.windows.push_back(seg["samples"].get<size_t>());
  }
  std::string task = r["task_id"];
  int idles = log.idles;
  l.unlock();
  h.send(dorv::lib::Command::SubmitResult{task, "ok", ""});
  l.lock();
  log.cv.wait(l, [&] { return log.idles > idles; });
  return d;
}

// The decode samples of a recording of the first `n` samples of `speech`.
std::vector<float> decode_samples(const std::vector<float>& speech, size_t n) {
  std::vector<float> out(speech.begin(), speech.begin() + static_cast<ptrdiff_t>(std::min(n, speech.size())));
  out.resize(n, 0.0f);  // the silent tail
  dorv::audio::apply_auto_gain(out, dorv::audio::peak(out));
  out.resize(out.size() + 8000, 0.0f);
  return out;
}

double bare_decode(const dorv::sherpa::Recognizer& rec, const std::vector<float>& samples) {
  auto t0 = Clock::now();
  auto stream = dorv::sherpa::create_stream(rec);
  SherpaOnnxAcceptWaveformOffline(stream->get(), 16000, samples.data(), static_cast<int32_t>(samples.size()));
  SherpaOnnxDecodeOfflineStream(rec.get(), stream->get());
  dorv::sherpa::ResultJson text(SherpaOnnxGetOfflineStreamResultAsJson(stream->get()));
  return ms(Clock::now() - t0);
}

// The same decode samples cut as the fixed windows were, one stream each:
// what the engine alone does with the recording as the pipeline hands it over.
double bare_windows(const dorv::sherpa::Recognizer& rec, const std::vector<float>& samples,
                    const std::vector<size_t>& windows) {
  double total = 0;
  size_t at = 0;
  for (size_t n : windows) {
    n = std::min(n, samples.size() - at);
    total += bare_decode(rec, std::vector<float>(samples.begin() + static_cast<ptrdiff_t>(at),
                                                 samples.begin() + static_cast<ptrdiff_t>(at + n)));
    at += n;
  }
  return total;
}

// Creating the detector, and running it over the recording.
std::pair<double, double> bare_vad(const fs::path& model, const std::vector<float>& samples) {
  auto t0 = Clock::now();
  auto seg = dorv::vad::Segmenter::create(model);
  auto t1 = Clock::now();
  (void)seg->accept(samples);
  seg->flush();
  (void)seg->drain_segments();
  return {ms(t1 - t0), ms(Clock::now() - t1)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const dorv::test::DictationFixtures fx = dorv::test::dictation_fixtures();

  TempDir files;
  struct Length {
    int secs;
    fs::path wav;
    std::vector<float> speech;  // as the file reads back (16-bit)
  };
  std::vector<Length> lengths;
  for (int secs : {5, 30, 120}) {
    std::vector<float> s;
    while (s.size() < static_cast<size_t>(secs) * 16000) s.insert(s.end(), fx.long60.begin(), fx.long60.end());
    s.resize(static_cast<size_t>(secs) * 16000);
    std::vector<float> file = s;
    file.resize(file.size() + static_cast<size_t>(secs / 10 + 2) * 16000, 0.0f);  // the silent tail
    fs::path wav = files.path / (std::to_string(secs) + "s.wav");
    (void)dorv::audio::write_wav16(wav, file);
    auto back = dorv::audio::read_wav16(wav);
    back->resize(s.size());
    lengths.push_back({secs, wav, std::move(*back)});
  }

  auto rec = dorv::test::bare_recognizer(fx.sense);
  (void)bare_decode(rec, decode_samples(lengths[0].speech, lengths[0].speech.size()));  // warm

  std::printf("%-22s %4s %9s %9s %9s %12s %9s %11s\n", "recording", "runs", "ours ms", "bare ms", "decode ms",
              "overhead ms", "overhead", "beyond bare");
  for (bool vad : {false, true}) {
    TempDir dir;
    std::ofstream(dir.path / "config.toml")
        << "[engine]\nactive = \"sense\"\n[models]\ndir = \"" << fx.sense.string() << "\"\n"
        << (vad ? "vad = \"" + fx.silero.string() + "\"\n" : std::string())
        << "[audio]\nmin_record_ms = 100\nmax_record_secs = 600\n";
    fs::create_directories(dir.path / "models" / kPunctDir);
    fs::create_symlink(dorv::test::fixtures() / "models" / kPunctDir / "model.int8.onnx",
                       dir.path / "models" / kPunctDir / "model.int8.onnx");
    Log log;
    auto started = dorv::lib::DorvCore::start(dir.path);
    if (!started) return 1;
    std::shared_ptr<dorv::lib::DorvCore> core = std::move(*started);
    dorv::lib::DorvCore& h = *core;
    h.set_cb(&Log::cb, &log);
    // The whole recording is decoded at the release: release_bench shows
    // progressive decoding beside it.
    h.shared()->progressive_enabled.store(false);
    (void)dictate(h, log, lengths[0].wav, lengths[0].secs);  // the punctuation model, the detector

    for (const Length& len : lengths) {
      // Medians of each run's own difference: the machine's load moves
      // both sides of a run together.
      std::vector<double> ours, bare, decode, over, beyond, vad_create, vad_run, win;
      size_t nwin = 0;
      for (int i = 0; i < runs; ++i) {
        Dictation d = dictate(h, log, len.wav, len.secs);
        // The bare decode hears what ours did: the recording (without a
        // detector, the decode samples less the stop's padding).
        size_t n = vad ? len.speech.size() : d.decoded - std::min<size_t>(d.decoded, 8000);
        std::vector<float> same = decode_samples(len.speech, n);
        // One bare run against one of ours: a best-of-several would favour
        // the bare side on a loaded machine.
        double b = bare_decode(rec, same);
        ours.push_back(d.up_to_request);
        decode.push_back(d.decode);
        bare.push_back(b);
        over.push_back(d.up_to_request - b);
        if (vad) {
          auto [c, r] = bare_vad(fx.silero, same);
          vad_create.push_back(c);
          vad_run.push_back(r);
          beyond.push_back(d.up_to_request - b - r);
        } else {
          double w = bare_windows(rec, same, d.windows);
          win.push_back(w);
          nwin = d.windows.size();
          beyond.push_back(d.up_to_request - w);
        }
      }
      double o = median(over), b = median(bare);
      char name[64];
      std::snprintf(name, sizeof name, "%3d s, %s", len.secs, vad ? "Silero VAD" : "fixed windows");
      std::printf("%-22s %4d %9.1f %9.1f %9.1f %12.1f %8.1f%%", name, runs, median(ours), b, median(decode), o,
                  100.0 * o / b);
      if (vad)
        std::printf(" %8.1f ms   (bare detector: create %.0f ms, run %.0f ms)\n", median(beyond), median(vad_create),
                    median(vad_run));
      else
        std::printf(" %8.1f ms   (bare decode in the same %zu-window cut: %.1f ms)\n", median(beyond), nwin,
                    median(win));
    }
    core.reset();
  }
  return 0;
}
