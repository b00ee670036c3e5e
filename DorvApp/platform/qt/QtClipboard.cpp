/*
 * Writes the clipboard through Qt's X connection, and looks up the owner and reads other clients'
 * content on a second, private one. A write hands Qt a mime object that reports fetches; the
 * native event filter notes the requesting window just before Qt asks that object for data, which
 * is how a fetch is matched to its reader. clipboard() sets up the change signal, the id masks and
 * the filter on first use. Two flags keep Dorv's own writes from being counted twice and its own
 * reads from being reported as fetches.
 */
#include "platform/qt/QtClipboard.h"

#include <qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QPointer>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "platform/x11/X11Selection.h"

namespace dorv::platform {
namespace {

// The X targets that carry plain text, best first: one text/plain format
// on Qt offers all of them again.
int plainTextRank(const QString& target) {
  if (target == QLatin1String("UTF8_STRING")) return 0;
  if (target == QLatin1String("text/plain")) return 1;
  // From rank 2 on the bytes are taken as Latin-1, below it as UTF-8; restore() and text() both
  // rely on this split, so the numbers are more than a preference.
  if (target == QLatin1String("STRING")) return 2;
  if (target == QLatin1String("TEXT")) return 3;
  return -1;
}

}  // namespace

// Our text on the clipboard; each fetch of its data is reported.
class QtClipboard::WatchedMime final : public QMimeData {
 public:
  WatchedMime(QtClipboard* owner, std::function<void(ClipboardReader)> fetched)
      : owner_(owner), fetched_(std::move(fetched)) {}

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
    if (owner_ && !owner_->selfReading_ && fetched_) {
      // Worked out now and not in the queued call: the reset queued by RequestFilter runs before
      // that call and would leave the reader unknown.
      const ClipboardReader reader = owner_->readerOfCurrentRequest();
      // Reported after Qt has answered, from the event loop.
      QMetaObject::invokeMethod(
          owner_.data(), [f = fetched_, reader] { f(reader); }, Qt::QueuedConnection);
    }
    return QMimeData::retrieveData(mimeType, type);
  }

 private:
  // Qt owns this object and may keep it longer than the QtClipboard lives; the pointer is then
  // null and nothing is reported.
  QPointer<QtClipboard> owner_;
  std::function<void(ClipboardReader)> fetched_;
};

// Sees each selection request before Qt answers it, to know who asks.
class QtClipboard::RequestFilter final : public QAbstractNativeEventFilter {
 public:
  RequestFilter(QtClipboard* owner, unsigned long clipboardAtom) : owner_(owner), clipboardAtom_(clipboardAtom) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* e = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks an event sent by another client, so it is masked off before the
    // comparison.
    if ((e->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    const auto* r = static_cast<const xcb_selection_request_event_t*>(message);
    if (r->selection != clipboardAtom_) return false;
    owner_->requestor_ = r->requestor;
    // Qt answers the request right after this returns; a read that comes
    // later without a request is one of our own.
    QMetaObject::invokeMethod(
        owner_, [o = owner_] { o->requestor_ = 0; }, Qt::QueuedConnection);
    return false;
  }

 private:
  QtClipboard* owner_;
  unsigned long clipboardAtom_;
};

QtClipboard::QtClipboard(Scheduler& scheduler) : scheduler_(scheduler) {}

QtClipboard::~QtClipboard() {
  if (filter_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(filter_.get());
}

QClipboard* QtClipboard::clipboard() {
  if (clipboard_) return clipboard_;
  // Nothing is cached here, so a call made after the application exists can still succeed.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  clipboard_ = QGuiApplication::clipboard();
  connect(clipboard_, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
    // write() adds its own change, so counting Qt's signal for it as well would make two of one.
    if (mode == QClipboard::Clipboard && !writing_) ++changes_;
  });
  if (auto* x = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    if (xcb_connection_t* c = x->connection()) {
      // An X resource id is its client's base plus bits inside this mask. With mask 0x1fffff,
      // window 0x3a00007 reduces to 0x3a00000, the same for all windows of that connection.
      clientMask_ = xcb_get_setup(c)->resource_id_mask;
      qtBase_ = xcb_get_setup(c)->resource_id_base;
    }
  }
  if (x11::Display* d = display()) {
    filter_ = std::make_unique<RequestFilter>(this, x11::clipboardAtom(d));
    QCoreApplication::instance()->installNativeEventFilter(filter_.get());
  }
  return clipboard_;
}

x11::Display* QtClipboard::display() {
  if (!displayOpened_) {
    // Set before the attempt, so a display that failed to open is not tried again and stays null.
    displayOpened_ = true;
    display_ = x11::openDisplay();
  }
  return display_.get();
}

ClipboardReader QtClipboard::readerOfCurrentRequest() {
  x11::Display* d = display();
  if (!requestor_ || !d) return ClipboardReader::unknown;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // None and PointerRoot are special values, not windows, and with a zero mask the comparison
  // below would be between single windows instead of clients.
  if (focus == None || focus == PointerRoot || clientMask_ == 0) return ClipboardReader::unknown;
  // The bits above the mask name the client that made the window.
  return (focus & ~clientMask_) == (requestor_ & ~clientMask_) ? ClipboardReader::focusedApp
                                                               : ClipboardReader::otherApp;
}

ClipboardSnapshot QtClipboard::snapshot() {
  ClipboardSnapshot out;
  QClipboard* cb = clipboard();
  // Our own content is taken from Qt directly: Qt answers X requests on this same thread, so a
  // blocking read over the private connection would be waiting for itself.
  if (cb && ownsClipboard()) {
    selfReading_ = true;
    if (const QMimeData* mime = cb->mimeData()) {
      for (const QString& f : mime->formats()) out.formats.emplace_back(f, mime->data(f));
    }
    selfReading_ = false;
    return out;
  }
  x11::Display* d = display();
  if (!d) {
    out.incomplete = true;
    return out;
  }
  x11::SelectionContent read = x11::readClipboard(d, kReadBudgetMs);
  out.formats = std::move(read.formats);
  out.incomplete = read.incomplete;
  return out;
}

bool QtClipboard::write(QMimeData* mime) {
  QClipboard* cb = clipboard();
  if (!cb || !display()) {
    // write() takes over the object on every path, so a failure has to free it too.
    delete mime;
    return false;
  }
  writing_ = true;
  if (mime) {
    cb->setMimeData(mime, QClipboard::Clipboard);
  } else {
    cb->clear(QClipboard::Clipboard);
  }
  writing_ = false;
  ++changes_;
  if (!mime) {
    // Nothing is owned after a clear, so changeCount() must not take the missing ownership for
    // another client's write.
    ownedAfterWrite_ = false;
    return x11::clipboardOwner(display()) == None;
  }
  ownedAfterWrite_ = ownsClipboard();
  return ownedAfterWrite_;
}

bool QtClipboard::restore(const ClipboardSnapshot& snapshot) {
  if (snapshot.empty()) return write(nullptr);
  auto* mime = new QMimeData;
  // Higher than any rank, so the first plain text format is taken and later only a better one
  // replaces it: STRING (2) gives way to UTF8_STRING (0), whatever their order.
  int bestRank = 99;
  QByteArray plain;
  for (const auto& [name, data] : snapshot.formats) {
    const int rank = plainTextRank(name);
    if (rank < 0) {
      mime->setData(name, data);
    } else if (rank < bestRank) {
      bestRank = rank;
      // The entry is stored as UTF-8, so Latin-1 bytes are converted first: E9 becomes C3 A9.
      plain = rank >= 2 ? QString::fromLatin1(data).toUtf8() : data;
    }
  }
  if (bestRank != 99) mime->setData(QStringLiteral("text/plain"), plain);
  return write(mime);
}

void QtClipboard::setText(const QString& text, std::function<void(ClipboardReader)> fetched,
                          std::function<void(bool)> done) {
  writeText(text, fetched, std::move(done), 1);
}

void QtClipboard::writeText(const QString& text, const std::function<void(ClipboardReader)>& fetched,
                            std::function<void(bool)> done, int attempt) {
  // Made anew for each attempt, since write() has already handed over or freed the previous one.
  auto* mime = new WatchedMime(this, fetched);
  mime->setText(text);
  // A first attempt that succeeds calls done before setText() returns; after a retry it is called
  // from the scheduler.
  if (write(mime)) return done(true);
  // Without an application no retry can help. Otherwise the 60th failed attempt is the last, after
  // 59 pauses.
  if (!clipboard() || attempt >= kWriteAttempts) return done(false);
  // Qt dated its claim before another client's: once Qt has handled the
  // X events in flight, its next claim is newer.
  scheduler_.after(kWriteRetryDelay, this, [this, text, fetched, done = std::move(done), attempt]() mutable {
    writeText(text, fetched, std::move(done), attempt + 1);
  });
}

std::optional<QString> QtClipboard::text() {
  QClipboard* cb = clipboard();
  if (cb && ownsClipboard()) {
    selfReading_ = true;
    const QString t = cb->text(QClipboard::Clipboard);
    selfReading_ = false;
    return t;
  }
  const ClipboardSnapshot s = snapshot();
  int bestRank = 99;
  std::optional<QString> best;
  for (const auto& [name, data] : s.formats) {
    const int rank = plainTextRank(name);
    if (rank >= 0 && rank < bestRank) {
      bestRank = rank;
      best = rank >= 2 ? QString::fromLatin1(data) : QString::fromUtf8(data);
    }
  }
  // No value means that no plain text format was found; an empty text comes back as an empty
  // string.
  return best;
}

int64_t QtClipboard::changeCount() {
  // Another client took the selection and Qt has not said so yet.
  if (ownedAfterWrite_ && !ownsClipboard()) {
    // Clearing the flag makes one loss count once, however often this is called. Qt's later signal
    // for the same write may add another, so compare counts for a difference, not for the number
    // of writes.
    ++changes_;
    ownedAfterWrite_ = false;
  }
  return changes_;
}

bool QtClipboard::ownsClipboard() {
  x11::Display* d = display();
  if (!clipboard() || !d || clientMask_ == 0) return false;
  // A window of Qt's connection: Qt's clipboard window.
  const unsigned long owner = x11::clipboardOwner(d);
  return owner != None && (owner & ~clientMask_) == qtBase_;
}

}  // namespace dorv::platform
