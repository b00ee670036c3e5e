// Puts a finished text into the application that has the keyboard focus and
// tells the caller, once, how far it got. Paste borrows the clipboard: the
// text goes on it, Ctrl+V is sent, the field is read back through the
// accessibility bus, and the user's clipboard is put back 1.14 s after the
// start; a clipboard that cannot be copied whole is left alone and the text
// typed instead. Keystroke types the text. One insertion runs at a time; a paste
// that starts while an earlier one waits to put the clipboard back takes
// over the earlier one's copy of the user's clipboard. Main thread only;
// every delay runs on the desktop's scheduler.
#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Desktop.h"

namespace dorv {

class Injector final : public QObject {
 public:
  enum class Result { undelivered, unknown, ok };
  // `why` is a user-facing message, none for a clean success.
  using Completion = std::function<void(std::optional<QString> why, Result result)>;
  struct Verdict {
    std::optional<QString> why;
    Result result = Result::ok;
    bool operator==(const Verdict&) const = default;
  };

  // Delays of a paste: Ctrl+V down to up, up to the read-back, read-back to
  // the restore of the clipboard.
  static constexpr double kKeyUpDelay = 0.04;
  static constexpr double kVerifyDelay = 0.35;
  static constexpr double kRestoreDelay = 0.75;
  // How long the keys wait for modifiers the user still holds (Alt of a
  // Ctrl+Alt+Space hot key) to come up, polled at the second step; past it
  // the key synthesiser lets them go around its keys itself.
  static constexpr double kModifierWait = 0.5;
  static constexpr double kModifierPoll = 0.02;
  // From a read of the user's clipboard cut short to typing instead.
  static constexpr double kTypeAfterCutReadDelay = 0.3;

  explicit Injector(platform::Desktop& desktop);
  ~Injector() override;

  // Reports success without touching the clipboard or sending a key.
  bool dryRun = false;
  // Set: Ctrl+V goes only to this process. Keystroke mode ignores it.
  std::optional<qint64> targetPid;

  // `mode` is "paste" or "keystroke" (exactly). The completion runs once,
  // on the main thread; at once for a refusal, after the keys otherwise.
  void insert(const QString& text, const QString& mode, Completion completion);
  // The keystroke mode.
  void type(const QString& text, Completion completion);
  // Puts the user's clipboard back now if a paste waits to, or has sent
  // its Ctrl+V and waits for its verdict (the application is ending, and
  // the clipboard's content with it).
  void finishPendingRestore();
  // Judges a paste by the field's text. `fetched`: an application read the
  // clipboard after Ctrl+V went out; a field that cannot be read counts as
  // delivered only then.
  Verdict verify(const QString& text, platform::AccessibleElement* element, bool fetched = true);

 private:
  struct Paste;
  struct PendingRestore {
    platform::ClipboardSnapshot snapshot;
    int64_t countAfterWrite = 0;
    platform::Scheduler::TimerId timer = 0;
  };

  // Runs `job` now, or after the insertion in progress has finished.
  void serialize(std::function<void()> job);
  void finish(const Completion& completion, std::optional<QString> why, Result result);
  void paste(const QString& text, Completion completion);
  void sendPaste(const std::shared_ptr<Paste>& p, bool written);
  void postPaste(const std::shared_ptr<Paste>& p);
  // Runs `then` once no modifier beyond `allowed` is held, or after
  // kModifierWait.
  void whenModifiersUp(platform::Modifiers allowed, std::function<void()> then, double waited = 0);
  // Refuses when another client holds the keyboard for kModifierWait.
  void typeNow(const QString& text, Completion completion, double waited = 0);
  void completePaste(const std::shared_ptr<Paste>& p);
  void restore();

  platform::Desktop& desktop_;
  bool busy_ = false;
  std::deque<std::function<void()>> queue_;
  std::optional<PendingRestore> pendingRestore_;
  // The paste between its Ctrl+V and its verdict.
  std::shared_ptr<Paste> inFlight_;
};

}  // namespace dorv
