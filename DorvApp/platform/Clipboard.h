// The clipboard. A snapshot keeps every format so the user's content can be
// put back after a paste. On X11 the content lives only while its owner
// runs. Main thread only.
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
  std::vector<std::pair<QString, QByteArray>> formats;  // MIME type, data
  bool empty() const { return formats.empty(); }
  bool operator==(const ClipboardSnapshot&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual ClipboardSnapshot snapshot() = 0;
  virtual bool restore(const ClipboardSnapshot& snapshot) = 0;
  // Puts the text on the clipboard; `fetched` (may be empty) runs when an
  // application reads it. False when the clipboard refused.
  virtual bool setText(const QString& text, std::function<void()> fetched) = 0;
  virtual std::optional<QString> text() = 0;
  // Grows with every change, ours or another application's.
  virtual int64_t changeCount() = 0;
  virtual bool ownsClipboard() = 0;
};

}  // namespace dorv::platform
