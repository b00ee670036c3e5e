// The local-network service with the generated SenseVoice model and the
// real Silero detector: POST /transcribe of a 5 s WAV over a loopback socket,
// one client at a time and two at once (the service's limit), next to the
// bare recognition of the same samples in the same run and to GET /health
// (the service's own floor). Prints a table: median and p99 latency in ms,
// and requests per second.
//
// Fixtures come from DORV_TEST_FIXTURES, else the build tree beside this
// executable (build/fixtures), whose models/silero_vad.onnx links to the
// real Silero model.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "asr.h"
#include "audio.h"
#include "lan.h"
#include "testing/files.h"
#include "testing/http_client.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void row(const char* name, std::vector<double> v, double per_second) {
  std::sort(v.begin(), v.end());
  double median = v[v.size() / 2];
  double p99 = v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
  std::printf("%-46s %6zu %10.2f %10.2f %10.1f\n", name, v.size(), median, p99, per_second);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  fs::path vad = dorv::test::silero_model();
  auto engine = dorv::asr::SenseVoiceEngine::load(dorv::test::sense_dir());
  if (!engine) {
    std::fprintf(stderr, "no model: %s\n", engine.error().c_str());
    return 2;
  }
  auto speech = dorv::audio::read_wav16(dorv::test::wav("two_phrases.wav"));
  if (!speech || speech->size() < 80000) {
    std::fprintf(stderr, "no fixture WAV under %s\n", dorv::test::fixtures().c_str());
    return 2;
  }
  std::vector<float> samples(speech->begin(), speech->begin() + 80000);  // 5 s
  std::string body = dorv::test::wav_bytes(samples);
  std::string request = dorv::test::post("/transcribe", body);

  std::printf("%-46s %6s %10s %10s %10s\n", "measurement (5 s of speech)", "runs", "median ms", "p99 ms", "req/s");

  // The bare recognition the request runs, without the service around it.
  {
    std::vector<double> v;
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      auto text = (*engine)->transcribe(samples, 16000);
      v.push_back(ms(Clock::now() - t));
      if (!text) return std::fprintf(stderr, "decode failed: %s\n", text.error().c_str()), 1;
    }
    row("bare decode (engine.transcribe)", v, runs / (ms(Clock::now() - t0) / 1000));
  }

  auto slot = std::make_shared<dorv::lan::EngineSlot>(std::move(*engine));
  dorv::lan::Service service(slot);
  auto port = service.spawn(vad, "", 0, false);
  if (!port) return std::fprintf(stderr, "%s\n", port.error().c_str()), 1;

  {
    std::vector<double> v;
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      auto r = dorv::test::round_trip(*port, dorv::test::get("/health"));
      v.push_back(ms(Clock::now() - t));
      if (r.status != 200) return std::fprintf(stderr, "health: %s\n", r.raw.c_str()), 1;
    }
    row("GET /health", v, runs / (ms(Clock::now() - t0) / 1000));
  }

  {
    std::vector<double> v;
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      auto r = dorv::test::round_trip(*port, request);
      v.push_back(ms(Clock::now() - t));
      if (r.status != 200) return std::fprintf(stderr, "transcribe: %s\n", r.raw.c_str()), 1;
    }
    row("POST /transcribe, one client", v, runs / (ms(Clock::now() - t0) / 1000));
  }

  {
    std::vector<double> a, b;
    std::atomic<int> failures{0};
    auto client = [&](std::vector<double>& v) {
      for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        auto r = dorv::test::round_trip(*port, request);
        v.push_back(ms(Clock::now() - t));
        failures += r.status != 200;
      }
    };
    auto t0 = Clock::now();
    std::thread first(client, std::ref(a)), second(client, std::ref(b));
    first.join();
    second.join();
    double secs = ms(Clock::now() - t0) / 1000;
    a.insert(a.end(), b.begin(), b.end());
    if (failures.load())
      std::fprintf(stderr, "%d of %zu requests were not answered with 200\n", failures.load(), a.size());
    row("POST /transcribe, two clients at once", a, static_cast<double>(a.size()) / secs);
  }
  return 0;
}
