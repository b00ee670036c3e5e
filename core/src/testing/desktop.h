// Helpers of the tests that run against the test desktop's sound server
// (scripts/with-desktop): child processes, the microphone FIFO fed by sox at
// full speed or in real time, and pipe sources of the test's own that can be
// unplugged. Independent of the core's internals.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/process.h"

extern char** environ;

namespace desktop_test {

using dorv::test::Child;
using dorv::test::run;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True inside the test desktop (its sound server and microphone FIFO).
inline bool have_server() { return std::getenv("PULSE_SERVER") && std::getenv("DORV_TEST_MIC_FIFO"); }
inline fs::path mic_fifo() { return std::getenv("DORV_TEST_MIC_FIFO"); }
// The test microphone's name: the pipe source's description.
inline std::string mic_name() { return "Unix FIFO source " + mic_fifo().string(); }

#define NEED_SERVER() \
  if (!desktop_test::have_server()) GTEST_SKIP() << "needs the test desktop's sound server (scripts/with-desktop)"

// Writes a WAV into a pipe source's FIFO as 48 kHz mono 16-bit, as fast as
// the source reads it; bounded.
inline std::unique_ptr<Child> feed(const fs::path& wav, const fs::path& fifo) {
  return std::make_unique<Child>(std::vector<std::string>{"timeout", "-s", "KILL", "60", "sox", "-q", wav.string(),
                                                          "-t", "raw", "-r", "48000", "-c", "1", "-b", "16", "-e",
                                                          "signed-integer", fifo.string()});
}

// Writes a WAV into a FIFO in real time (10 ms blocks of 48 kHz mono 16-bit)
// until its end or until dropped.
class PacedWriter {
 public:
  PacedWriter(const fs::path& wav, const fs::path& fifo) {
    std::string raw;
    Child sox(
        {"sox", "-q", wav.string(), "-t", "raw", "-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer", "-"});
    if (sox.wait(&raw) != 0 || raw.empty()) throw std::runtime_error("sox could not read " + wav.string());
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + fifo.string());
    thread_ = std::thread([this, raw = std::move(raw)] {
      constexpr size_t kBlock = 960;  // 10 ms
      auto start = Clock::now();
      for (size_t at = 0, n = 0; at < raw.size() && !stop_; at += kBlock, ++n) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * n));
        if (::write(fd_, raw.data() + at, std::min(kBlock, raw.size() - at)) < 0) return;
      }
      done_ = true;
    });
  }
  PacedWriter(const PacedWriter&) = delete;
  PacedWriter& operator=(const PacedWriter&) = delete;
  bool done() const { return done_; }
  ~PacedWriter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A pipe source of the test's own ("dorvplug", with the given description),
// unloaded at the end unless the test unplugged it first.
struct PlugSource {
  dorv::test::TempDir dir;
  fs::path fifo;
  std::string module;
  explicit PlugSource(const std::string& description) {
    fifo = dir.path / "plug.fifo";
    module = run({"pactl", "load-module", "module-pipe-source", "source_name=dorvplug", "file=" + fifo.string(),
                  "format=s16le", "rate=48000", "channels=1",
                  "source_properties='device.description=\"" + description + "\"'"});
  }
  PlugSource(const PlugSource&) = delete;
  PlugSource& operator=(const PlugSource&) = delete;
  void unplug() {
    if (!module.empty()) run({"pactl", "unload-module", module});
    module.clear();
  }
  ~PlugSource() { unplug(); }
};

}  // namespace desktop_test
