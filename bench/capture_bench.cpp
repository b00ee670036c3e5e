// The microphone capture's cost and delay.
//
// In memory (fake sound server, 10 ms hardware buffers): CPU time of the
// input path (conversion, mono mix, resampling to 16 kHz, optional GTCRN
// denoiser, queue) per second of audio, as a percentage of one core, and the
// time from a buffer entering the callback to its chunk being on the queue.
//
// Through the real sound server (only inside scripts/with-desktop): the time
// from writing a click into the test microphone's FIFO to draining it, and
// the CPU time of the audio thread while recording in real time.
//
//   scripts/with-desktop build/bench/capture_bench
// The denoiser figures use the model at DORV_BENCH_GTCRN, else the generated
// test model in the build tree (a stand-in: the real GTCRN costs more).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "testing/fake_audio.h"
#include "util.h"

namespace {

using namespace dorv;
using Clock = std::chrono::steady_clock;

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::optional<std::filesystem::path> gtcrn_model() {
  if (auto p = util::env::get("DORV_BENCH_GTCRN")) return std::filesystem::path(*p);
  std::filesystem::path p = std::filesystem::path(DORV_BENCH_FIXTURES) / "models/gtcrn_simple.onnx";
  if (std::filesystem::exists(p)) return p;
  return std::nullopt;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Speech-like input: two tones per channel, 48 kHz stereo F32.
std::vector<std::vector<float>> second_of_buffers() {
  std::vector<std::vector<float>> out;
  for (int b = 0; b < 100; ++b) {
    std::vector<float> buf;
    for (int i = 0; i < 480; ++i) {
      float t = static_cast<float>(b * 480 + i) / 48000.0f;
      buf.push_back(0.3f * std::sin(6.2832f * 220.0f * t) + 0.1f * std::sin(6.2832f * 1800.0f * t));
      buf.push_back(0.3f * std::sin(6.2832f * 330.0f * t));
    }
    out.push_back(std::move(buf));
  }
  return out;
}

// One iteration = one second of audio through the input path and drained.
void BM_InputPathCpu(benchmark::State& state) {
  bool denoise = state.range(0) != 0;
  audio::StartOpts opts;
  if (denoise) {
    opts.denoise_model = gtcrn_model();
    if (!opts.denoise_model) return state.SkipWithError("no GTCRN model");
  }
  audio::fake::FakeHost host;
  auto mic = host.default_ = host.add("Mic", {48000, 2, audio::SampleFormat::F32});
  auto cap = audio::start_with_opts(host, std::nullopt, opts);
  if (!cap) return state.SkipWithError(cap.error().c_str());
  auto second = second_of_buffers();
  std::vector<float> out;
  std::vector<double> per_buffer_us;
  double cpu = 0;
  for (auto _ : state) {
    double c0 = thread_cpu_secs();
    for (const auto& buf : second) {
      auto t0 = Clock::now();
      mic->feed(buf);  // returns once the chunk is queued
      per_buffer_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      cap->drain(out);
      out.clear();
    }
    cpu += thread_cpu_secs() - c0;
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["core_pct"] = 100.0 * cpu / n;  // CPU seconds per audio second
  state.counters["queue_us_p50"] = percentile(per_buffer_us, 0.5);
  state.counters["queue_us_p99"] = percentile(per_buffer_us, 0.99);
}
BENCHMARK(BM_InputPathCpu)->Arg(0)->Arg(1)->ArgName("denoise")->Unit(benchmark::kMillisecond);

// Real sound server: writes audio into the test microphone's FIFO at real
// time (10 ms every 10 ms) with a click every 200 ms, drains every
// millisecond and times each click from its write to its arrival. The CPU
// time of the process beyond this thread's is the audio thread's.
void BM_RealServer(benchmark::State& state) {
  bool denoise = state.range(0) != 0;
  auto fifo = util::env::get("DORV_TEST_MIC_FIFO");
  if (!util::env::is_set("PULSE_SERVER") || !fifo)
    return state.SkipWithError("needs the test desktop (scripts/with-desktop)");
  audio::StartOpts opts;
  if (denoise) {
    opts.denoise_model = gtcrn_model();
    if (!opts.denoise_model) return state.SkipWithError("no GTCRN model");
  }
  int fd = ::open(fifo->c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return state.SkipWithError("cannot open the microphone FIFO");
  auto cap = audio::start_with_opts(std::nullopt, opts);
  if (!cap) {
    ::close(fd);
    return state.SkipWithError(cap.error().c_str());
  }
  constexpr int kBlocks = 1000;  // 10 s
  std::vector<double> latency_ms;
  double audio_thread_cpu = 0;
  for (auto _ : state) {
    std::vector<float> got;
    double p0 = process_cpu_secs(), t0cpu = thread_cpu_secs();
    auto start = Clock::now();
    Clock::time_point click_at{};
    bool waiting = false;  // for the last click
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<int16_t> block(480, 0);
      bool click = b % 20 == 10;
      if (click) std::fill(block.begin(), block.begin() + 48, int16_t{24000});
      auto due = start + std::chrono::milliseconds(10 * b);
      while (Clock::now() < due) {
        got.clear();
        cap->drain(got);
        if (waiting && std::any_of(got.begin(), got.end(), [](float x) { return x > 0.2f; })) {
          latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - click_at).count());
          waiting = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (::write(fd, block.data(), block.size() * 2) < 0) break;
      if (click) click_at = Clock::now(), waiting = true;
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    audio_thread_cpu += (process_cpu_secs() - p0) - (thread_cpu_secs() - t0cpu);
    state.SetIterationTime(elapsed);
  }
  ::close(fd);
  std::move(*cap).stopped();
  state.counters["clicks"] = static_cast<double>(latency_ms.size());
  state.counters["latency_ms_p50"] = percentile(latency_ms, 0.5);
  state.counters["latency_ms_p99"] = percentile(latency_ms, 0.99);
  state.counters["audio_thread_core_pct"] =
      100.0 * audio_thread_cpu / (static_cast<double>(state.iterations()) * kBlocks * 0.01);
}
BENCHMARK(BM_RealServer)->Arg(0)->Arg(1)->ArgName("denoise")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
