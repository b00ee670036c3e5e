// The status capsule on the test desktop with the real backends. Each row
// stands beside its floor, measured in the same run:
//
//   main-thread CPU for 10 s of a dictation as the capsule sees it: meter
//     levels every 66 ms (the core's meter cadence) and a longer partial
//     text every 300 ms. Shown and animating at 30 Hz; floor: the same feed
//     with the capsule hidden. Also the whole process (Qt's X connection
//     reader included); the X server's own work is not ours and not counted.
//   meter level written → bars drawn with it: from the write to the end of
//     the first paint of the view that drew that level (measured after the
//     paint has been handed to the X server). Floor: from the same kind of
//     write to the next tick of a bare 30 Hz timer, the wait any 30 Hz
//     drawing has.
//
//   scripts/with-desktop build/bench/overlay_bench [seconds, default 10]
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "capsule/Capsule.h"
#include "platform/Desktop.h"
#include "testing/QtTestSupport.h"

namespace {

using namespace dorv;

QElapsedTimer clockMs;
double nowMs() { return static_cast<double>(clockMs.nsecsElapsed()) / 1e6; }

double cpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Cpu {
  double thread = 0;   // % of one core, the main thread
  double process = 0;  // % of one core, every thread
};

// Runs the dictation feed for `seconds` and returns the CPU it took.
Cpu feed(CapsuleController& overlay, double seconds) {
  QTimer meter, partial;
  meter.setTimerType(Qt::PreciseTimer);
  int n = 0;
  QObject::connect(&meter, &QTimer::timeout, [&] {
    if (overlay.view()) overlay.view()->level = static_cast<float>(QRandomGenerator::global()->bounded(1.0));
  });
  QString text;
  QObject::connect(&partial, &QTimer::timeout, [&] {
    text += (++n % 2) ? QStringLiteral("今天") : QStringLiteral("天气");
    if (text.size() > 60) text = text.right(20);
    overlay.showPartial(text);
  });
  const double t0 = nowMs(), thread0 = cpuMs(RUSAGE_THREAD), process0 = cpuMs(RUSAGE_SELF);
  meter.start(66);
  partial.start(300);
  // A plain event loop: no polling of ours in the figures.
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  const double wall = nowMs() - t0;
  return {100 * (cpuMs(RUSAGE_THREAD) - thread0) / wall, 100 * (cpuMs(RUSAGE_SELF) - process0) / wall};
}

// Notes the end of every paint of the view, after Qt has handed it to the
// X server, with the level the paint drew.
class PaintWatch final : public QObject {
 public:
  explicit PaintWatch(CapsuleView& view) : view_(view) { view.installEventFilter(this); }
  std::function<void(float level, double at)> painted;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      const float drawn = view_.level;
      // Runs once this paint and its flush are done.
      QTimer::singleShot(0, this, [this, drawn] {
        if (painted) painted(drawn, nowMs());
      });
    }
    return false;
  }

 private:
  CapsuleView& view_;
};

// Writes distinct levels at random moments, `runs` times; `waitFor`
// returns when the written value has been drawn (its time), or -1.
std::vector<double> latencies(int runs, const std::function<void(float)>& write,
                              const std::function<double(float)>& waitFor) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    testing::waitUntil([] { return false; }, 20 + QRandomGenerator::global()->bounded(80));
    const float level = 0.05f + 0.9f * static_cast<float>(i % 10) / 10 + 0.001f * static_cast<float>(i);
    const double start = nowMs();
    write(level);
    const double at = waitFor(level);
    if (at >= 0) out.push_back(at - start);
  }
  return out;
}

void row(const char* name, const std::vector<double>& v, const std::vector<double>& floor) {
  std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |\n", name, percentile(v, 0.5), percentile(v, 0.95),
              v.empty() ? 0 : *std::max_element(v.begin(), v.end()), percentile(floor, 0.5), percentile(floor, 0.95),
              floor.empty() ? 0 : *std::max_element(floor.begin(), floor.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "needs the test desktop: scripts/with-desktop %s\n", argv[0]);
    return 2;
  }
  testing::ensureApp(true);
  clockMs.start();
  std::unique_ptr<platform::Desktop> desktop = platform::makeSystemDesktop();
  CapsuleController overlay(*desktop);

  // The capsule made once and put away: the floor runs without it on screen.
  overlay.show();
  overlay.hide();
  const Cpu hidden = feed(overlay, seconds);
  overlay.setPhase(dorv::Phase::Starting);
  overlay.setPhase(dorv::Phase::Listening);
  const Cpu shown = feed(overlay, seconds);

  std::printf("| %.0f s of a dictation's feed | main thread %% of a core | whole process %% |\n", seconds);
  std::printf("|---|---|---|\n");
  std::printf("| capsule shown, animating at 30 Hz | %.2f | %.2f |\n", shown.thread, shown.process);
  std::printf("| floor: capsule hidden | %.2f | %.2f |\n\n", hidden.thread, hidden.process);

  // Level → drawn bars, with the capsule's own 30 Hz step.
  PaintWatch watch(*overlay.view());
  float lastDrawn = -1;
  double drawnAt = -1;
  watch.painted = [&](float level, double at) {
    lastDrawn = level;
    drawnAt = at;
  };
  const int runs = 200;
  const std::vector<double> bars = latencies(
      runs, [&](float level) { overlay.view()->level = level; },
      [&](float level) { return testing::waitUntil([&] { return lastDrawn == level; }, 1000) ? drawnAt : -1.0; });

  // The floor: the next tick of a bare 30 Hz timer.
  QTimer bare;
  bare.setTimerType(Qt::PreciseTimer);
  float written = -1, ticked = -1;
  double tickAt = -1;
  QObject::connect(&bare, &QTimer::timeout, [&] {
    ticked = written;
    tickAt = nowMs();
  });
  bare.start(33);
  const std::vector<double> tick = latencies(
      runs, [&](float level) { written = level; },
      [&](float level) { return testing::waitUntil([&] { return ticked == level; }, 1000) ? tickAt : -1.0; });

  std::printf("| meter level → drawn, %d writes | p50 ms | p95 ms | max ms | floor p50 | floor p95 | floor max |\n",
              runs);
  std::printf("|---|---|---|---|---|---|---|\n");
  row("level written → bars painted and flushed (capsule's 30 Hz step)", bars, tick);
  std::printf("\none 30 Hz frame: 33.3 ms; writes drawn: %zu of %d\n", bars.size(), runs);
  return 0;
}
