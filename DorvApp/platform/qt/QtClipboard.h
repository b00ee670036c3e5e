// The clipboard on Qt and X11. Dorv writes through QClipboard, whose
// QMimeData tells when an application fetches the text; who fetched it
// comes from the X request Qt is answering (an application whose windows
// come from the same X connection as the focused window is the focused
// application). Another application's clipboard is read on a private Xlib
// connection within about a second, not through Qt, which would wait five
// seconds for an owner that never answers. The change count is Dorv's own
// writes plus QClipboard's changes by others, and a look at the X owner so
// that a write by another client that Qt has not reported yet still counts.
// Taking the clipboard can fail for a moment: X ignores a claim older than
// the last change, and Qt dates its claim by the last X event it has
// handled, so a write right after another client's is retried (on the
// scheduler) until the X server names Dorv the owner. The X11 clipboard
// content lives only while its owner runs. Needs a QGuiApplication when
// first used; main thread only.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "platform/Clipboard.h"
#include "platform/Scheduler.h"
#include "platform/x11/X11.h"

class QClipboard;
class QMimeData;

namespace dorv::platform {

class QtClipboard final : public QObject, public Clipboard {
 public:
  // The most a snapshot of another application's clipboard may take.
  static constexpr int kReadBudgetMs = 900;
  // Attempts to take the clipboard, and the pause between two.
  static constexpr int kWriteAttempts = 60;
  static constexpr double kWriteRetryDelay = 0.005;

  explicit QtClipboard(Scheduler& scheduler);
  ~QtClipboard() override;

  ClipboardSnapshot snapshot() override;
  bool restore(const ClipboardSnapshot& snapshot) override;
  void setText(const QString& text, std::function<void(ClipboardReader)> fetched,
               std::function<void(bool)> done) override;
  std::optional<QString> text() override;
  int64_t changeCount() override;
  bool ownsClipboard() override;

 private:
  class WatchedMime;
  class RequestFilter;
  QClipboard* clipboard();
  x11::Display* display();
  // Puts `mime` on the clipboard (Qt takes it over); true when the X
  // server now names Dorv's window the owner.
  bool write(QMimeData* mime);
  void writeText(const QString& text, const std::function<void(ClipboardReader)>& fetched,
                 std::function<void(bool)> done, int attempt);
  ClipboardReader readerOfCurrentRequest();

  Scheduler& scheduler_;
  QClipboard* clipboard_ = nullptr;
  std::shared_ptr<x11::Display> display_;
  bool displayOpened_ = false;
  std::unique_ptr<RequestFilter> filter_;
  int64_t changes_ = 0;
  bool writing_ = false;          // QClipboard reports our own writes too
  bool selfReading_ = false;      // reads of our own content are no fetches
  bool ownedAfterWrite_ = false;  // our last write took the clipboard
  unsigned long requestor_ = 0;   // the window of the X request being answered
  unsigned long clientMask_ = 0;  // the resource-id bits a client chooses
  unsigned long qtBase_ = 0;      // the other bits, for Qt's own connection
};

}  // namespace dorv::platform
