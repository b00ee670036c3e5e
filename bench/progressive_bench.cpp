// From the release of the key to the `result` event (its latency_ms), for
// dictations of 10 s, 30 s and 120 s with progressive decoding on and off,
// on the generated SenseVoice model with the Silero detector. Prints a table
// of medians (argument: runs per row, default 3).
//
// The dictations are the 60 s fixture (phrases with 0.5 s pauses) cut or
// repeated to length, played by the simulated microphone at four times real
// time; the file's end releases the key. With progressive decoding on, the
// runs during the recording commit the front, and the release decodes only
// the tail; off, the release decodes everything. Files go to TMPDIR; the
// fixtures come from DORV_TEST_FIXTURES or the build tree beside this program.
#include <stdlib.h>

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
#include "testing/bench_fixtures.h"
#include "testing/files.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;
using dorv::lib::Command;
using nlohmann::json;

constexpr double kSpeed = 4;

using dorv::test::TempDir;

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

  static void cb(const char* text, void* user) {
    auto* l = static_cast<Log*>(user);
    json ev = json::parse(text);
    std::lock_guard<std::mutex> g(l->m);
    if (ev["type"] == "result") l->results.push_back(ev["payload"]);
    if (ev["type"] == "error") l->errors.push_back(ev.dump());
    if (ev["type"] == "state" && ev["payload"]["phase"] == "idle") ++l->idles;
    l->cv.notify_all();
  }
};

// One dictation of the file the simulated microphone plays; its result.
json dictate(dorv::lib::DorvCore& core, Log& log) {
  std::unique_lock<std::mutex> l(log.m);
  size_t results = log.results.size();
  l.unlock();
  core.send(Command::HotkeyDown{});
  l.lock();
  if (!log.cv.wait_for(l, std::chrono::minutes(5),
                       [&] { return log.results.size() > results || !log.errors.empty(); }) ||
      !log.errors.empty()) {
    std::fprintf(stderr, "no result: %s\n", log.errors.empty() ? "time-out" : log.errors[0].c_str());
    std::exit(1);
  }
  json r = log.results.back();
  int idles = log.idles;
  l.unlock();
  core.send(Command::SubmitResult{r["task_id"], "ok", ""});
  l.lock();
  log.cv.wait(l, [&] { return log.idles > idles; });
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const dorv::test::DictationFixtures fx = dorv::test::dictation_fixtures();
  TempDir files;
  std::ofstream(files.path / "config.toml")
      << "[engine]\nactive = \"sense\"\n[models]\ndir = \"" << fx.sense.string() << "\"\nvad = \"" << fx.silero.string()
      << "\"\n[audio]\nmax_record_secs = 600\n";
  auto started = dorv::lib::DorvCore::start(files.path);
  if (!started) return 1;
  std::shared_ptr<dorv::lib::DorvCore> core = std::move(*started);
  core->set_test_mode(true);
  Log log;
  core->set_cb(&Log::cb, &log);
  dorv::util::env::set("DORV_SIM_SPEED", std::to_string(kSpeed));

  std::printf("%-8s %-12s %4s %11s %10s %10s %14s\n", "length", "progressive", "runs", "latency ms", "decode ms",
              "tail s", "vs 10 s");
  for (bool on : {true, false}) {
    core->shared()->progressive_enabled.store(on);
    double first = 0;
    for (int secs : {10, 30, 120}) {
      std::vector<float> s;
      while (s.size() < static_cast<size_t>(secs) * 16000) s.insert(s.end(), fx.long60.begin(), fx.long60.end());
      s.resize(static_cast<size_t>(secs) * 16000);
      fs::path wav = files.path / (std::to_string(secs) + "s.wav");
      (void)dorv::audio::write_wav16(wav, s);
      dorv::util::env::set("DORV_MIC_WAV", wav.string());
      std::vector<double> latency, decode, tail;
      for (int i = 0; i < runs; ++i) {
        json r = dictate(*core, log);
        latency.push_back(r["latency_ms"].get<double>());
        decode.push_back(r["decode_ms"].get<double>());
        double t = 0;
        for (const auto& seg : r["segments"]) t += seg["samples"].get<double>();
        tail.push_back(t / 16000);
      }
      double m = median(latency);
      if (secs == 10) first = m;
      std::printf("%5d s  %-12s %4d %11.0f %10.0f %10.1f %13.2fx\n", secs, on ? "on" : "off", runs, m, median(decode),
                  median(tail), first > 0 ? m / first : 0.0);
      std::fflush(stdout);
    }
  }
  core.reset();
  return 0;
}
