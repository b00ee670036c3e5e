// The shell's part of a dictation on the test desktop: the application
// delegate with the real desktop backends over a stand-in core, and the
// test target in another process. Each row stands beside its floor,
// measured in the same run:
//
//   X key release → dorv_hotkey_up: Space let go (XTest) after Ctrl+Alt+Space
//     was held 0.3 s, until the delegate calls the core. Floor: a raw key
//     tap in the same process seeing the same release.
//   submit_request → the target fetched the clipboard, and its parts: the
//     hop from the core's thread to the main thread, the snapshot of the
//     user's clipboard (one text format), the write until the X server names
//     Dorv the owner. Floors: a queued call from another thread to the main
//     thread; the target reading Dorv's clipboard when told to.
//   keystroke, 11 characters: submit_request → the insertion's completion.
//     Floor: the injector typing the same text, called directly.
//
//   scripts/with-desktop build/bench/dictation_bench [runs, default 20]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "InstanceLock.h"
#include "platform/Desktop.h"
#include "testing/FakeCore.h"
#include "testing/ModelTestSupport.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <X11/keysym.h>

namespace {

using namespace dorv;

QElapsedTimer clockMs;
double nowMs() { return static_cast<double>(clockMs.nsecsElapsed()) / 1e6; }

std::atomic<double> hotkeyUpAt{-1};
std::atomic<double> submitResultAt{-1};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void row(const char* name, const std::vector<double>& v, const std::vector<double>& floor) {
  std::printf("| %s | %.2f | %.2f |", name, percentile(v, 0.5), percentile(v, 0.95));
  if (floor.empty()) {
    std::printf(" — | — |\n");
  } else {
    std::printf(" %.2f | %.2f |\n", percentile(floor, 0.5), percentile(floor, 0.95));
  }
}

void pause(int ms) {
  dorv::testing::waitUntil([] { return false; }, ms);
}

// The real clipboard, timing the snapshot, the write and the first fetch.
class TimedClipboard final : public platform::Clipboard {
 public:
  explicit TimedClipboard(std::unique_ptr<platform::Clipboard> real) : real_(std::move(real)) {}
  platform::ClipboardSnapshot snapshot() override {
    const double start = nowMs();
    platform::ClipboardSnapshot s = real_->snapshot();
    snapshotMs = nowMs() - start;
    return s;
  }
  bool restore(const platform::ClipboardSnapshot& s) override { return real_->restore(s); }
  void setText(const QString& text, std::function<void(platform::ClipboardReader)> fetched,
               std::function<void(bool)> done) override {
    const double start = nowMs();
    fetchedAt = -1;
    real_->setText(
        text,
        [this, fetched](platform::ClipboardReader r) {
          if (fetchedAt < 0) fetchedAt = nowMs();
          if (fetched) fetched(r);
        },
        [this, start, done](bool ok) {
          writeMs = nowMs() - start;
          if (done) done(ok);
        });
  }
  std::optional<QString> text() override { return real_->text(); }
  int64_t changeCount() override { return real_->changeCount(); }
  bool ownsClipboard() override { return real_->ownsClipboard(); }

  double snapshotMs = -1, writeMs = -1, fetchedAt = -1;

 private:
  std::unique_ptr<platform::Clipboard> real_;
};

std::string submitRequest(const char* mode) {
  return std::string(R"({"type":"submit_request","payload":{"task_id":"t1","text":"你好，世界你好，世界。","mode":")") +
         mode + R"("}})";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "dictation_bench needs the test desktop: scripts/with-desktop build/bench/dictation_bench\n");
    return 2;
  }
  if (!qEnvironmentVariableIsSet("DORV_TEST_BIN")) qputenv("DORV_TEST_BIN", DORV_BENCH_BIN);
  dorv::testing::ensureApp(true);
  clockMs.start();
  QTemporaryDir dir;
  qputenv("DORV_CONFIG_DIR", dir.path().toUtf8());

  // The stand-in core, with the two calls the rows end at timed.
  dorv::testing::FakeCore fake;
  fake.replies["get_config_json"] = dorv::testing::configJson({{"hotkey", "CTRL+ALT+SPACE"}});
  static CoreApi api = dorv::testing::FakeCore::api();
  api.hotkey_up = [](CoreHandle) -> int32_t {
    hotkeyUpAt = nowMs();
    return 0;
  };
  api.submit_result = [](CoreHandle, const char*, const char*, const char*) -> int32_t {
    submitResultAt = nowMs();
    return 0;
  };

  std::unique_ptr<platform::Desktop> desktop = platform::makeSystemDesktop();
  auto timed = std::make_unique<TimedClipboard>(std::move(desktop->clipboard));
  TimedClipboard* clipboard = timed.get();
  desktop->clipboard = std::move(timed);

  dorv::testing::TestTarget target;
  if (!target.ready()) {
    std::fprintf(stderr, "the test target did not come up\n");
    return 2;
  }
  AppDelegate app({
      .arguments = {QStringLiteral("dorv")},
      .coreApi = &api,
      .desktop = desktop.get(),
      .version = QStringLiteral("bench"),
      .lockPath = dir.filePath(QStringLiteral("dorv.lock")),
      .terminate = [] {},
      .exit = [](int) {},
      .killSelf = [] {},
      .started = std::chrono::steady_clock::now(),
  });
  app.applicationDidFinishLaunching();
  if (!app.core || !app.dictation->hotkey() || app.dictation->hotkey()->spec().isEmpty()) {
    std::fprintf(stderr, "the delegate did not start with its hot key\n");
    return 2;
  }
  double handledAt = -1;
  app.core->onEvent = [&](const CoreEvent& e) {
    if (handledAt < 0) handledAt = nowMs();
    app.dictation->handleEvent(e);
  };
  pause(300);
  target.command("focus");

  // --- the release of the key ---
  Display* x = XOpenDisplay(nullptr);
  const ::KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L), alt = XKeysymToKeycode(x, XK_Alt_L),
                  space = XKeysymToKeycode(x, XK_space);
  double rawAt = -1;
  std::unique_ptr<platform::KeyWatch> raw = desktop->newKeyWatch();
  raw->start([&](const platform::KeyEvent& e) {
    if (e.kind == platform::KeyEvent::Release && e.keyCode == platform::KeyCode::Space) rawAt = nowMs();
  });
  std::vector<double> release, releaseFloor;
  for (int i = 0; i < runs; ++i) {
    XTestFakeKeyEvent(x, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(x, alt, True, CurrentTime);
    XTestFakeKeyEvent(x, space, True, CurrentTime);
    XFlush(x);
    pause(300);
    hotkeyUpAt = -1;
    rawAt = -1;
    const double start = nowMs();
    XTestFakeKeyEvent(x, space, False, CurrentTime);
    XFlush(x);
    dorv::testing::waitUntil([&] { return hotkeyUpAt >= 0 && rawAt >= 0; }, 5000);
    XTestFakeKeyEvent(x, alt, False, CurrentTime);
    XTestFakeKeyEvent(x, ctrl, False, CurrentTime);
    XFlush(x);
    if (hotkeyUpAt >= 0) release.push_back(hotkeyUpAt - start);
    if (rawAt >= 0) releaseFloor.push_back(rawAt - start);
    pause(100);
  }
  raw->stop();

  // --- submit_request by paste ---
  std::vector<double> hop, snapshot, write, fetch, hopFloor, fetchFloor;
  for (int i = 0; i < runs; ++i) {
    target.command("own-clipboard", {"text/plain=用户的剪贴板"});
    target.command("set-text", {""});
    pause(100);
    handledAt = -1;
    submitResultAt = -1;
    const double start = nowMs();
    std::thread([&] { fake.emitEvent(submitRequest("paste")); }).join();
    dorv::testing::waitUntil([&] { return submitResultAt >= 0; }, 10000);
    if (handledAt >= 0) hop.push_back(handledAt - start);
    snapshot.push_back(clipboard->snapshotMs);
    write.push_back(clipboard->writeMs);
    if (clipboard->fetchedAt >= 0) fetch.push_back(clipboard->fetchedAt - start);
    pause(1000);  // past the restore

    double hopAt = -1;
    const double floorStart = nowMs();
    std::thread([&] {
      QMetaObject::invokeMethod(
          &app, [&] { hopAt = nowMs(); }, Qt::QueuedConnection);
    }).join();
    dorv::testing::waitUntil([&] { return hopAt >= 0; });
    hopFloor.push_back(hopAt - floorStart);
    clipboard->setText(QStringLiteral("你好"), {}, {});
    pause(50);
    clipboard->fetchedAt = -1;
    const double ask = nowMs();
    target.command("clipboard");
    if (clipboard->fetchedAt >= 0) fetchFloor.push_back(clipboard->fetchedAt - ask);
  }

  // --- submit_request by keystroke ---
  std::vector<double> typed, typedFloor;
  for (int i = 0; i < runs; ++i) {
    target.command("set-text", {""});
    submitResultAt = -1;
    const double start = nowMs();
    std::thread([&] { fake.emitEvent(submitRequest("keystroke")); }).join();
    dorv::testing::waitUntil([&] { return submitResultAt >= 0; }, 10000);
    if (submitResultAt >= 0) typed.push_back(submitResultAt - start);
    pause(200);
    target.command("set-text", {""});
    std::optional<double> doneAt;
    const double floorStart = nowMs();
    app.dictation->injector().insert(QStringLiteral("你好，世界你好，世界。"), QStringLiteral("keystroke"),
                                     [&](std::optional<QString>, Injector::Result) { doneAt = nowMs(); });
    dorv::testing::waitUntil([&] { return doneAt.has_value(); }, 10000);
    if (doneAt) typedFloor.push_back(*doneAt - floorStart);
    pause(200);
  }

  std::printf("| measurement (%d runs) | median ms | p95 ms | floor median ms | floor p95 ms |\n", runs);
  std::printf("|---|---|---|---|---|\n");
  row("X key release → dorv_hotkey_up (floor: raw tap sees it)", release, releaseFloor);
  row("submit_request → target fetched the clipboard (floor: target reads when told)", fetch, fetchFloor);
  row("  part: core thread → main thread (floor: queued call)", hop, hopFloor);
  row("  part: snapshot of the user's clipboard (1 format)", snapshot, {});
  row("  part: write until Dorv owns the clipboard", write, {});
  row("keystroke, 11 characters: submit_request → done (floor: injector alone)", typed, typedFloor);
  app.applicationWillTerminate();
  XCloseDisplay(x);
  return 0;
}
