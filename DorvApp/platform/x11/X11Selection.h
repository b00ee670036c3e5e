// Reading another client's CLIPBOARD selection on a private Xlib connection,
// with a bound on the whole read: Qt's own reader waits up to five seconds
// per request, and an owner that never answers must not hold an insertion
// up. Every format the owner offers is read (meta targets such as TARGETS
// and TIMESTAMP excepted), large ones through the INCR protocol.
#pragma once

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

#include "platform/x11/X11.h"

namespace dorv::platform::x11 {

struct SelectionContent {
  std::vector<std::pair<QString, QByteArray>> formats;  // X target name, data
  // A format gave no data, or the owner did not answer in time.
  bool incomplete = false;
  bool owned = false;  // some client owned the selection
};

// Reads the CLIPBOARD selection within `budgetMs` milliseconds in all.
SelectionContent readClipboard(Display* d, int budgetMs);

// The window that owns CLIPBOARD now (0 for none).
unsigned long clipboardOwner(Display* d);
unsigned long clipboardAtom(Display* d);

}  // namespace dorv::platform::x11
