// Text insertion on the test desktop, into the test target in another
// process, with the real backends. Each row stands beside its floor,
// measured in the same run:
//
//   paste, insert() → Ctrl+V posted: the user's clipboard copied (one text
//     format, or five formats with a 1 MB image), the text written, the
//     focused element looked up, the key sent. Floor: writing the text and
//     sending the key alone.
//   paste, Ctrl+V → fetched: until the target reads the text. Floor: the
//     target reading Dorv's clipboard when told to, without a key.
//   keystroke, 20 / 100 / 400 CJK characters: characters per second, how
//     many runs arrived exactly, and the longest the event loop went
//     without running while the text was typed. Floor: as many ASCII
//     letters, typed on their own keys with nothing bound.
//
//   scripts/with-desktop build/bench/insert_bench [paste runs, default 20]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/Injector.h"
#include "platform/Desktop.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

namespace {

using namespace dorv;
using platform::ClipboardReader;

QElapsedTimer clockMs;
double nowMs() { return static_cast<double>(clockMs.nsecsElapsed()) / 1e6; }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The real key synthesiser, noting when Ctrl+V goes down.
class TimedKeys final : public platform::KeySynth {
 public:
  explicit TimedKeys(std::unique_ptr<platform::KeySynth> real) : real_(std::move(real)) {}
  bool canPost() override { return real_->canPost(); }
  bool postKey(platform::KeyCode key, bool down, platform::Modifiers m) override {
    const bool ok = real_->postKey(key, down, m);
    if (down) posted = nowMs();
    return ok;
  }
  bool postKeyTo(qint64 pid, platform::KeyCode key, bool down, platform::Modifiers m) override {
    return real_->postKeyTo(pid, key, down, m);
  }
  bool keyboardGrabbedElsewhere() override { return real_->keyboardGrabbedElsewhere(); }
  void typeText(const QString& text, FieldReader readField, std::function<void(platform::TypeOutcome)> done) override {
    real_->typeText(text, std::move(readField), std::move(done));
  }
  platform::Modifiers heldModifiers() override { return real_->heldModifiers(); }
  std::optional<QString> keymapRoundTrip(const QString& text) override { return real_->keymapRoundTrip(text); }
  double posted = -1;

 private:
  std::unique_ptr<platform::KeySynth> real_;
};

// The real clipboard, noting the first fetch of each text.
class TimedClipboard final : public platform::Clipboard {
 public:
  explicit TimedClipboard(std::unique_ptr<platform::Clipboard> real) : real_(std::move(real)) {}
  platform::ClipboardSnapshot snapshot() override { return real_->snapshot(); }
  bool restore(const platform::ClipboardSnapshot& s) override { return real_->restore(s); }
  void setText(const QString& text, std::function<void(ClipboardReader)> fetched,
               std::function<void(bool)> done) override {
    fetchedAt = -1;
    real_->setText(
        text,
        [this, fetched](ClipboardReader r) {
          if (fetchedAt < 0) fetchedAt = nowMs();
          if (fetched) fetched(r);
        },
        std::move(done));
  }
  std::optional<QString> text() override { return real_->text(); }
  int64_t changeCount() override { return real_->changeCount(); }
  bool ownsClipboard() override { return real_->ownsClipboard(); }
  double fetchedAt = -1;

 private:
  std::unique_ptr<platform::Clipboard> real_;
};

struct Bench {
  std::unique_ptr<platform::Desktop> desktop = platform::makeSystemDesktop();
  TimedKeys* keys;
  TimedClipboard* clipboard;
  std::unique_ptr<Injector> injector;

  Bench() {
    auto k = std::make_unique<TimedKeys>(std::move(desktop->keySynth));
    keys = k.get();
    desktop->keySynth = std::move(k);
    auto c = std::make_unique<TimedClipboard>(std::move(desktop->clipboard));
    clipboard = c.get();
    desktop->clipboard = std::move(c);
    injector = std::make_unique<Injector>(*desktop);
  }

  // Inserts and waits; the outcome, and the time to the completion.
  std::pair<Injector::Result, double> insert(const QString& text, const QString& mode) {
    std::optional<Injector::Result> result;
    const double start = nowMs();
    double end = 0;
    injector->insert(text, mode, [&](std::optional<QString>, Injector::Result r) {
      result = r;
      end = nowMs();
    });
    testing::waitUntil([&] { return result.has_value(); }, 120000);
    return {result.value_or(Injector::Result::undelivered), end - start};
  }
};

void row(const std::string& name, const std::vector<double>& v, const std::vector<double>& floor) {
  std::printf("| %s | %.1f | %.1f | %.1f | %.1f |\n", name.c_str(), percentile(v, 0.5), percentile(v, 0.95),
              percentile(floor, 0.5), percentile(floor, 0.95));
}

void pasteRows(Bench& b, testing::TestTarget& target, const QStringList& formats, const char* label, int runs) {
  std::vector<double> posted, fetched, postedFloor, fetchedFloor;
  for (int i = 0; i < runs; ++i) {
    target.command("own-clipboard", formats);
    target.command("set-text", {""});
    // The user copied a moment ago, not within the same millisecond.
    testing::waitUntil([] { return false; }, 100);
    const double start = nowMs();
    const auto [result, ms] = b.insert(QStringLiteral("你好，世界"), QStringLiteral("paste"));
    (void)ms;
    if (result != Injector::Result::ok) std::fprintf(stderr, "run %d: not ok\n", i);
    posted.push_back(b.keys->posted - start);
    if (b.clipboard->fetchedAt >= 0) fetched.push_back(b.clipboard->fetchedAt - b.keys->posted);
    testing::waitUntil([] { return false; }, 900);  // past the restore

    // The floor: the same write and key without the copy and the lookup.
    target.command("set-text", {""});
    std::optional<bool> written;
    const double floorStart = nowMs();
    b.desktop->clipboard->setText(QStringLiteral("你好，世界"), {}, [&](bool ok) { written = ok; });
    testing::waitUntil([&] { return written.has_value(); });
    b.desktop->keySynth->postKey(platform::KeyCode::V, true, platform::Modifier::Control);
    b.desktop->keySynth->postKey(platform::KeyCode::V, false, platform::Modifier::Control);
    postedFloor.push_back(b.keys->posted - floorStart);
    testing::waitUntil([&] { return target.text() == QStringLiteral("你好，世界"); }, 5000);
    b.clipboard->fetchedAt = -1;
    const double ask = nowMs();
    target.command("clipboard");
    if (b.clipboard->fetchedAt >= 0) fetchedFloor.push_back(b.clipboard->fetchedAt - ask);
  }
  row(std::string("paste, owner with ") + label + ": insert() → Ctrl+V posted", posted, postedFloor);
  row(std::string("paste, owner with ") + label + ": Ctrl+V → fetched", fetched, fetchedFloor);
}

QString cjk(int n) {
  const QString pool = QStringLiteral(
      "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么心多天"
      "而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些");
  QString out;
  for (int i = 0; i < n; ++i) out += pool[(i * 7) % pool.size()];
  return out;
}

// The longest pause between two turns of the event loop while `work` runs.
double longestStall(const std::function<void()>& work) {
  QTimer beat;
  double last = nowMs(), worst = 0;
  QObject::connect(&beat, &QTimer::timeout, [&] {
    worst = std::max(worst, nowMs() - last);
    last = nowMs();
  });
  beat.start(0);
  work();
  beat.stop();
  return worst;
}

void typingRow(Bench& b, testing::TestTarget& target, int n) {
  const int runs = 3;
  int exact = 0;
  double chars = 0, floorChars = 0, stall = 0;
  for (int i = 0; i < runs; ++i) {
    const QString text = cjk(n);
    target.command("set-text", {""});
    double ms = 0;
    stall = std::max(stall, longestStall([&] { ms = b.insert(text, QStringLiteral("keystroke")).second; }));
    chars += n / (ms / 1000.0);
    testing::waitUntil([&] { return target.text().size() >= text.size(); }, 5000);
    if (target.text() == text) ++exact;

    target.command("set-text", {""});
    const QString ascii = QString(n, QLatin1Char('a'));
    floorChars += n / (b.insert(ascii, QStringLiteral("keystroke")).second / 1000.0);
    testing::waitUntil([&] { return target.text().size() >= ascii.size(); }, 5000);
  }
  std::printf("| keystroke, %d CJK characters | %.0f | %d/%d | %.1f | %.0f |\n", n, chars / runs, exact, runs, stall,
              floorChars / runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "insert_bench needs the test desktop: scripts/with-desktop build/bench/insert_bench\n");
    return 2;
  }
  // The test target is found the way the tests find it.
  if (!qEnvironmentVariableIsSet("DORV_TEST_BIN")) qputenv("DORV_TEST_BIN", DORV_BENCH_BIN);
  testing::ensureApp(true);
  clockMs.start();
  Bench b;
  testing::TestTarget target;
  if (!target.ready()) {
    std::fprintf(stderr, "the test target did not come up\n");
    return 2;
  }
  std::printf("| measurement | median ms | p95 ms | floor median ms | floor p95 ms |\n|---|---|---|---|---|\n");
  pasteRows(b, target, {"text/plain=用户的剪贴板"}, "1 format", runs);
  pasteRows(b, target,
            {"text/plain=用户的剪贴板", "text/html=<b>用户</b>", "application/x-dorv-a=甲", "application/x-dorv-b=乙",
             "image/png=@bytes:1000000"},
            "5 formats incl. a 1 MB image", runs);
  std::printf(
      "\n| typing | chars/s | exact runs | longest event-loop stall ms | floor: ASCII chars/s |\n"
      "|---|---|---|---|---|\n");
  for (int n : {20, 100, 400}) typingRow(b, target, n);
  return 0;
}
