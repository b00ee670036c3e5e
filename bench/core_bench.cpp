// The core through its C interface: the cost of starting and freeing a core
// on the stub engine, and the round trip from an injected text to the
// insertion request. Prints a table (median and p99 per measurement).
//
// The round trip includes the session's fixed timers: `starting` turns into
// `listening` only 60 ms after the key goes down, and the worker notices it
// on its next 15 ms turn. The second row measures what the core itself
// spends: from the `listening` event (the timers are done) to the request,
// which covers the completion and six events. The history, statistics and
// kept last result are written after the request, flushed to the disk: the
// third row measures them (request -> stats), next to the same run with the
// flushes left out (its floor). The files go to TMPDIR, which should be on
// a real disk for the flush to count.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "dorv.h"
#include "fsutil.h"
#include "testing/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A configuration directory whose core runs the stub engine.
struct StubDir : dorv::test::TempDir {
  StubDir() { std::ofstream(path / "config.toml") << "[engine]\nactive = \"stub\"\n"; }
};

struct Stamps {
  std::mutex m;
  std::condition_variable cv;
  Clock::time_point listening, request, stats;
  int requests = 0, idles = 0, stats_after_request = 0;
  std::string task;

  static void cb(const char* json, void* user) {
    auto* s = static_cast<Stamps*>(user);
    auto now = Clock::now();
    std::lock_guard<std::mutex> l(s->m);
    std::string_view ev(json);
    if (ev.ends_with("\"type\":\"submit_request\"}")) {
      s->request = now;
      auto at = ev.find("\"task_id\":\"");
      auto end = ev.find('"', at + 11);
      s->task = std::string(ev.substr(at + 11, end - at - 11));
      ++s->requests;
    } else if (ev.ends_with("\"type\":\"stats\"}")) {
      if (s->stats_after_request < s->requests) {
        s->stats = now;
        s->stats_after_request = s->requests;
      }
    } else if (ev.ends_with("\"type\":\"state\"}")) {
      if (ev.find("\"phase\":\"listening\"") != std::string_view::npos) s->listening = now;
      if (ev.find("\"phase\":\"idle\"") != std::string_view::npos) ++s->idles;
    }
    s->cv.notify_all();
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void row(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double median = v[v.size() / 2];
  double p99 = v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
  std::printf("%-44s %6zu %10.3f %10.3f\n", name, v.size(), median, p99);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::printf("%-44s %6s %10s %10s\n", "measurement", "runs", "median ms", "p99 ms");

  {
    StubDir dir;
    std::vector<double> v;
    for (int i = 0; i < std::max(runs / 5, 20); ++i) {
      auto t0 = Clock::now();
      dorv_core* h = dorv_core_new(dir.path.c_str());
      dorv_core_free(h);
      v.push_back(ms(Clock::now() - t0));
    }
    row("dorv_core_new + dorv_core_free (stub)", v);
  }

  // With the history on (the store rewrites history.json and stats.json for
  // every dictation), the same without flushing to the disk, and in test
  // mode (no history, no kept file).
  struct Mode {
    const char* name;
    bool test_mode, sync;
  };
  for (Mode mode : {Mode{"debug_submit_text -> submit_request", false, true},
                    Mode{"  floor: files not flushed", false, false}, Mode{"  test mode", true, true}}) {
    bool test_mode = mode.test_mode;
    dorv::fsutil::set_sync_call(mode.sync ? nullptr : +[](int) { return 0; });
    StubDir dir;
    dorv_core* h = dorv_core_new(dir.path.c_str());
    dorv_set_test_mode(h, test_mode ? 1 : 0);
    Stamps s;
    dorv_set_event_cb(h, &Stamps::cb, &s);
    std::vector<double> total, core_part, files;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      dorv_debug_submit_text(h, "今天下午三点在二号会议室讨论新版本的发布计划。");
      std::string task;
      {
        std::unique_lock<std::mutex> l(s.m);
        s.cv.wait(l, [&] { return s.requests == i + 1; });
        total.push_back(ms(s.request - t0));
        core_part.push_back(ms(s.request - s.listening));
        s.cv.wait(l, [&] { return s.stats_after_request == i + 1; });
        files.push_back(ms(s.stats - s.request));
        task = s.task;
      }
      dorv_submit_result(h, task.c_str(), "ok", nullptr);
      std::unique_lock<std::mutex> l(s.m);
      s.cv.wait(l, [&] { return s.idles == i + 1; });
    }
    dorv_core_free(h);
    row(mode.name, total);
    row("    of which listening -> submit_request", core_part);
    row("    then submit_request -> stats (files)", files);
  }
  return 0;
}
