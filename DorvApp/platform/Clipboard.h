// The clipboard. A snapshot keeps every format so the user's content can be
// put back after a paste. On X11 the content lives only while its owner
// runs, and an owner that never answers must not hold Dorv up: reading
// another application's clipboard is bounded in time. Main thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace dorv::platform {

struct ClipboardSnapshot {
  // Every format the owner offered, by its name (a MIME type, or an X
  // target such as UTF8_STRING), with its data.
  std::vector<std::pair<QString, QByteArray>> formats;
  // Some offered format gave no data (or the owner did not answer in time):
  // putting this snapshot back would lose something.
  bool incomplete = false;
  bool empty() const { return formats.empty(); }
  bool operator==(const ClipboardSnapshot&) const = default;
};

// Who read the text Dorv put on the clipboard: the application whose window
// has the keyboard focus, another one (a clipboard manager, say), or a
// reader the backend cannot tell (Dorv's own windows, for one).
enum class ClipboardReader { focusedApp, otherApp, unknown };

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual ClipboardSnapshot snapshot() = 0;
  // Replaces the content with the snapshot (an empty one clears it); meant
  // for a clipboard Dorv owns. False when the clipboard refused.
  virtual bool restore(const ClipboardSnapshot& snapshot) = 0;
  // Puts the text on the clipboard. `done` runs once on the main thread,
  // at once or a moment later, with true when the clipboard is Dorv's and
  // false when the clipboard refused. `fetched` (may be empty) runs on the
  // main thread each time an application reads the text.
  virtual void setText(const QString& text, std::function<void(ClipboardReader)> fetched,
                       std::function<void(bool)> done) = 0;
  virtual std::optional<QString> text() = 0;
  // Grows with every change, ours or another application's.
  virtual int64_t changeCount() = 0;
  virtual bool ownsClipboard() = 0;
};

}  // namespace dorv::platform
