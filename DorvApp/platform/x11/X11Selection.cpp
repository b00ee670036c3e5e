#include "platform/x11/X11Selection.h"

#include <poll.h>

#include <QSet>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace dorv::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Much more than any clipboard a user copies; beyond it the copy is partial.
constexpr qsizetype kMaxBytes = 64 * 1024 * 1024;

class Reader {
 public:
  Reader(::Display* d, Clock::time_point deadline) : d_(d), deadline_(deadline), step_(deadline) {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attrs);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    property_ = XInternAtom(d_, "_DORV_SELECTION", False);
    incr_ = XInternAtom(d_, "INCR", False);
  }
  ~Reader() {
    XDestroyWindow(d_, window_);
    XSync(d_, False);
    // Events for the window that is gone are of no use to anyone.
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
    }
  }

  // The data of one target, its type and format; none when the owner
  // refused or did not answer before the deadline (then `timedOut`).
  struct Got {
    QByteArray data;
    Atom type = None;
    int format = 8;
  };
  std::optional<Got> convert(Atom target, Clock::time_point until = Clock::time_point::max()) {
    step_ = std::min(until, deadline_);
    XConvertSelection(d_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(d_);
    XEvent e;
    for (;;) {
      if (!waitFor(&e)) return std::nullopt;
      if (e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.target == target) break;
    }
    if (e.xselection.property == None) return std::nullopt;
    std::optional<Got> got = readProperty(true);
    if (!got || got->type != incr_) return got;
    // INCR: the owner sends the data in pieces, each announced by a new
    // value of the property; an empty piece ends it.
    Got whole;
    for (;;) {
      if (!waitFor(&e)) return std::nullopt;
      if (e.type != PropertyNotify || e.xproperty.window != window_ || e.xproperty.atom != property_ ||
          e.xproperty.state != PropertyNewValue) {
        continue;
      }
      std::optional<Got> piece = readProperty(true);
      if (!piece) return std::nullopt;
      if (piece->data.isEmpty()) return whole;
      whole.type = piece->type;
      whole.format = piece->format;
      whole.data.append(piece->data);
      if (whole.data.size() > kMaxBytes) return std::nullopt;
    }
  }

  bool timedOut = false;

 private:
  // The next event of this connection, waiting until the deadline.
  bool waitFor(XEvent* e) {
    for (;;) {
      if (XPending(d_)) {
        XNextEvent(d_, e);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(step_ - Clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        return false;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  std::optional<Got> readProperty(bool remove) {
    Got got;
    long offset = 0;
    for (;;) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, window_, property_, offset, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                             &after, &data) != Success) {
        return std::nullopt;
      }
      got.type = type;
      got.format = format;
      // Xlib hands 32-bit items over as longs; the data keeps their wire size.
      if (data && count > 0) {
        if (format == 32) {
          const auto* items = reinterpret_cast<const unsigned long*>(data);
          for (unsigned long i = 0; i < count; ++i) {
            const uint32_t v = static_cast<uint32_t>(items[i]);
            got.data.append(reinterpret_cast<const char*>(&v), 4);
          }
        } else {
          got.data.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count * (format / 8)));
        }
      }
      if (data) XFree(data);
      if (after == 0 || got.data.size() > kMaxBytes) break;
      offset += static_cast<long>((count * (format / 8)) / 4);
    }
    if (remove) {
      XDeleteProperty(d_, window_, property_);
      XFlush(d_);
    }
    if (got.data.size() > kMaxBytes) return std::nullopt;
    return got;
  }

  ::Display* d_;
  Clock::time_point deadline_;
  Clock::time_point step_;  // the end of the current request's wait
  Window window_ = None;
  Atom clipboard_ = None;
  Atom property_ = None;
  Atom incr_ = None;
};

// Targets that describe the selection or act on it rather than hold data.
bool isMetaTarget(const QByteArray& name) {
  static const QSet<QByteArray> meta = {"TARGETS",         "MULTIPLE",      "TIMESTAMP",
                                        "SAVE_TARGETS",    "DELETE",        "INSERT_SELECTION",
                                        "INSERT_PROPERTY", "_QT_SELECTION", "CLIPBOARD_MANAGER"};
  return meta.contains(name);
}

}  // namespace

unsigned long clipboardAtom(Display* d) { return XInternAtom(d, "CLIPBOARD", False); }

unsigned long clipboardOwner(Display* d) { return XGetSelectionOwner(d, clipboardAtom(d)); }

SelectionContent readClipboard(Display* d, int budgetMs) {
  SelectionContent out;
  if (clipboardOwner(d) == None) return out;
  out.owned = true;
  const Clock::time_point start = Clock::now();
  Reader reader(d, start + std::chrono::milliseconds(budgetMs));
  const Atom targetsAtom = XInternAtom(d, "TARGETS", False);
  // A live owner names its formats at once; one that does not is stuck.
  std::optional<Reader::Got> targets = reader.convert(targetsAtom, start + std::chrono::milliseconds(budgetMs / 3));
  if (!targets || targets->format != 32) {
    out.incomplete = true;
    return out;
  }
  std::vector<Atom> atoms;
  for (qsizetype i = 0; i + 4 <= targets->data.size(); i += 4) {
    uint32_t a = 0;
    std::memcpy(&a, targets->data.constData() + i, 4);
    if (a != None && std::find(atoms.begin(), atoms.end(), a) == atoms.end()) atoms.push_back(a);
  }
  for (Atom a : atoms) {
    char* raw = XGetAtomName(d, a);
    if (!raw) continue;
    const QByteArray name(raw);
    XFree(raw);
    if (isMetaTarget(name)) continue;
    std::optional<Reader::Got> got = reader.convert(a);
    if (!got) {
      out.incomplete = true;
      // An owner that stopped answering will not answer the next one either.
      if (reader.timedOut) break;
      continue;
    }
    out.formats.emplace_back(QString::fromLatin1(name), got->data);
  }
  return out;
}

}  // namespace dorv::platform::x11
