// Shared by the desktop tests of a dictation: a configuration directory
// with the generated models, a recording played in real time into the test
// desktop's pipe-source microphone, and xdotool for keys (XTest) and the
// pointer.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/Child.h"

namespace dorv::testing {

// Lays out `configDir` as a set-up user has it, with the generated
// SenseVoice, VAD, punctuation and denoiser models and a placeholder for the
// other engine; returns the [engine] and [models] sections of config.toml.
inline QString generatedModelsConfig(const QString& configDir) {
  const QString fixtures = qEnvironmentVariable("DORV_TEST_FIXTURES");
  const QString models = configDir + QStringLiteral("/models");
  // The other engine's placeholder counts as installed, so that no offer
  // to download it comes up as a modal dialog.
  const QString qwen3 = models + QStringLiteral("/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25");
  QDir().mkpath(qwen3);
  QFile(qwen3 + QStringLiteral("/encoder.int8.onnx")).open(QIODevice::WriteOnly);
  const QString punct = QStringLiteral("sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8");
  QDir().mkpath(models + QLatin1Char('/') + punct);
  QFile::link(fixtures + QStringLiteral("/models/") + punct + QStringLiteral("/model.int8.onnx"),
              models + QLatin1Char('/') + punct + QStringLiteral("/model.int8.onnx"));
  QFile::link(fixtures + QStringLiteral("/models/gtcrn_simple.onnx"), models + QStringLiteral("/gtcrn_simple.onnx"));
  return QStringLiteral(
             "[engine]\nactive = \"sense\"\n"
             "[models]\ndir = \"%1/models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09\"\nvad = \"%2\"\n")
      .arg(fixtures, qEnvironmentVariable("DORV_TEST_SILERO"));
}

// Writes a WAV into the microphone's FIFO in real time (10 ms blocks of
// 48 kHz mono 16-bit) from its own thread.
class SpokenIntoTheMicrophone {
 public:
  explicit SpokenIntoTheMicrophone(const QString& wav) {
    Child sox({"/usr/bin/sox", "-q", wav.toStdString(), "-t", "raw", "-r", "48000", "-c", "1", "-b", "16", "-e",
               "signed-integer", "-"});
    if (sox.waitExit(std::chrono::seconds(30)) != 0) return;
    std::string raw = sox.out();
    // Never blocking: a sound server that stops reading (an application
    // that hangs stops recording) must not hold the test in the destructor.
    fd_ = ::open(qgetenv("DORV_TEST_MIC_FIFO").constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || raw.empty()) return;
    thread_ = std::thread([this, raw = std::move(raw)] {
      constexpr size_t kBlock = 960;  // below PIPE_BUF: written whole or not at all
      const auto start = std::chrono::steady_clock::now();
      for (size_t at = 0, n = 0; at < raw.size() && !stop_; at += kBlock, ++n) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * n));
        while (::write(fd_, raw.data() + at, std::min(kBlock, raw.size() - at)) < 0) {
          if (errno != EAGAIN || stop_) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      done_ = true;
    });
  }
  ~SpokenIntoTheMicrophone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SpokenIntoTheMicrophone(const SpokenIntoTheMicrophone&) = delete;
  SpokenIntoTheMicrophone& operator=(const SpokenIntoTheMicrophone&) = delete;

  bool started() const { return thread_.joinable(); }
  bool done() const { return done_; }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, done_{false};
};

inline std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv);
  c.waitExit(std::chrono::seconds(10));
  return c.out();
}

inline std::string activeWindow() { return xdotool({"getactivewindow"}); }

}  // namespace dorv::testing
