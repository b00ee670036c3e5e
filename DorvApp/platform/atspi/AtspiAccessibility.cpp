// GLib and AT-SPI first: Qt's "signals" keyword would break their headers.
#include <atspi/atspi.h>

#include "platform/atspi/AtspiAccessibility.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>

#include "platform/atspi/A11yBus.h"
#include "platform/qt/QtOwnElement.h"

namespace dorv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A GError that frees itself; `code()` is 0 when nothing failed.
class Error {
 public:
  ~Error() { g_clear_error(&e_); }
  GError** out() {
    g_clear_error(&e_);
    return &e_;
  }
  bool failed() const { return e_ != nullptr; }
  int code() const { return e_ ? (e_->code ? e_->code : 1) : 0; }

 private:
  GError* e_ = nullptr;
};

// A reference to a GObject, released at the end of its scope.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~Ref() { reset(); }
  // A new reference to the same object.
  Ref share() const { return Ref(p_ ? static_cast<T*>(g_object_ref(p_)) : nullptr); }
  void reset(T* p = nullptr) {
    if (p_) g_object_unref(p_);
    p_ = p;
  }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

QString takeString(gchar* s) {
  if (!s) return {};
  QString out = QString::fromUtf8(s);
  g_free(s);
  return out;
}

std::optional<QRect> takeRect(AtspiRect* r) {
  if (!r) return std::nullopt;
  const QRect out(r->x, r->y, r->width, r->height);
  g_free(r);
  return out;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  const bool on = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return on;
}

qint64 processOf(AtspiAccessible* a) {
  Error error;
  const guint pid = atspi_accessible_get_process_id(a, error.out());
  return error.failed() ? 0 : static_cast<qint64>(pid);
}

// The bus name of the application an element belongs to.
QString busNameOf(AtspiAccessible* a) {
  const AtspiObject* o = ATSPI_OBJECT(a);
  return QString::fromUtf8(o->app && o->app->bus_name ? o->app->bus_name : "");
}

class AtspiElement final : public AccessibleElement {
 public:
  explicit AtspiElement(AtspiAccessible* a) : a_(a) {}  // takes the reference
  ~AtspiElement() override { g_object_unref(a_); }

  std::optional<QString> role() override {
    Error error;
    gchar* name = atspi_accessible_get_role_name(a_, error.out());
    if (error.failed() || !name) {
      g_free(name);
      return std::nullopt;
    }
    return takeString(name);
  }

  std::optional<QString> value() override {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_));
    if (!text) return std::nullopt;
    Error error;
    const gint count = atspi_text_get_character_count(text.get(), error.out());
    if (error.failed()) return std::nullopt;
    gchar* all = atspi_text_get_text(text.get(), 0, count, error.out());
    if (error.failed()) {
      g_free(all);
      return std::nullopt;
    }
    return takeString(all);
  }

  std::optional<TextRange> selectedRange() override {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_));
    if (!text) return std::nullopt;
    Error error;
    const gint n = atspi_text_get_n_selections(text.get(), error.out());
    if (error.failed()) return std::nullopt;
    if (n > 0) {
      AtspiRange* r = atspi_text_get_selection(text.get(), 0, error.out());
      if (error.failed() || !r) {
        g_free(r);
        return std::nullopt;
      }
      const TextRange out{r->start_offset, r->end_offset - r->start_offset};
      g_free(r);
      return out;
    }
    const gint caret = atspi_text_get_caret_offset(text.get(), error.out());
    if (error.failed() || caret < 0) return std::nullopt;
    return TextRange{caret, 0};
  }

  std::optional<QString> selectedText() override {
    const std::optional<TextRange> range = selectedRange();
    if (!range) return std::nullopt;
    if (range->length == 0) return QString();
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_));
    if (!text) return std::nullopt;
    Error error;
    gchar* s = atspi_text_get_text(text.get(), range->start, range->start + range->length, error.out());
    if (error.failed()) {
      g_free(s);
      return std::nullopt;
    }
    return takeString(s);
  }

  std::optional<QRect> boundsForRange(TextRange range) override {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_));
    if (!text) return std::nullopt;
    Error error;
    if (range.length > 0) {
      AtspiRect* r = atspi_text_get_range_extents(text.get(), range.start, range.start + range.length,
                                                  ATSPI_COORD_TYPE_SCREEN, error.out());
      if (error.failed()) {
        g_free(r);
        return std::nullopt;
      }
      return takeRect(r);
    }
    // The caret: the left edge of the character after it, else the right
    // edge of the one before it, else the field's left edge.
    const gint count = atspi_text_get_character_count(text.get(), error.out());
    if (error.failed()) return std::nullopt;
    const bool after = range.start < count;
    if (range.start < 0 || (!after && count == 0)) {
      const std::optional<QRect> f = frame();
      if (!f) return std::nullopt;
      return QRect(f->left(), f->top(), 0, f->height());
    }
    const gint at = after ? range.start : count - 1;
    std::optional<QRect> c =
        takeRect(atspi_text_get_character_extents(text.get(), at, ATSPI_COORD_TYPE_SCREEN, error.out()));
    if (error.failed() || !c) return std::nullopt;
    return QRect(after ? c->left() : c->left() + c->width(), c->top(), 0, c->height());
  }

  std::optional<QRect> frame() override {
    Ref<AtspiComponent> component(atspi_accessible_get_component_iface(a_));
    if (!component) return std::nullopt;
    Error error;
    AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out());
    if (error.failed()) {
      g_free(r);
      return std::nullopt;
    }
    return takeRect(r);
  }

  bool setSelectedText(const QString& replacement) override {
    const std::optional<TextRange> range = selectedRange();
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a_));
    if (!range || !editable) return false;
    Error error;
    if (range->length > 0 &&
        !atspi_editable_text_delete_text(editable.get(), range->start, range->start + range->length, error.out())) {
      return false;
    }
    if (replacement.isEmpty()) return true;
    const QByteArray utf8 = replacement.toUtf8();
    // Toolkits read the length differently: Qt as UTF-16 units (a longer
    // one pads the text with NULs), GTK as bytes.
    Ref<AtspiAccessible> app(atspi_accessible_get_application(a_, error.out()));
    const QString toolkit = app ? takeString(atspi_accessible_get_toolkit_name(app.get(), error.out())) : QString();
    const qsizetype length =
        toolkit.compare(QLatin1String("Qt"), Qt::CaseInsensitive) == 0 ? replacement.size() : utf8.size();
    return atspi_editable_text_insert_text(editable.get(), range->start, utf8.constData(), static_cast<gint>(length),
                                           error.out()) &&
           !error.failed();
  }

  qint64 pid() override { return processOf(a_); }

  ElementIdentity identity() override {
    return {busNameOf(a_), QString::fromUtf8(ATSPI_OBJECT(a_)->path ? ATSPI_OBJECT(a_)->path : "")};
  }

 private:
  AtspiAccessible* a_;
};

// A bounded depth-first search for the focused element below `node`.
struct Walk {
  Clock::time_point deadline;
  int nodes = 0;
  static constexpr int kMaxNodes = 3000;
  static constexpr int kMaxDepth = 40;

  AtspiAccessible* find(AtspiAccessible* node, int depth) {
    if (depth > kMaxDepth || ++nodes > kMaxNodes || Clock::now() > deadline) return nullptr;
    if (depth > 0) {
      if (hasState(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
      if (!hasState(node, ATSPI_STATE_SHOWING)) return nullptr;
    }
    Error error;
    const gint n = atspi_accessible_get_child_count(node, error.out());
    for (gint i = 0; !error.failed() && i < n; ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, error.out()));
      if (!child) continue;
      if (AtspiAccessible* found = find(child.get(), depth + 1)) return found;
    }
    return nullptr;
  }
};

}  // namespace

struct AtspiAccessibility::State {
  bool tried = false;
  bool started = false;
  AtspiEventListener* listener = nullptr;
  // libatspi calls the listener while it works through the bus's messages,
  // also from inside any call this thread makes to another application: a
  // call from there waits for the very dispatch it runs in. The listener
  // only keeps the event's element; the next lookup asks about it.
  Ref<AtspiAccessible> arrived;
  Ref<AtspiAccessible> lastFocused;  // from the last focus event or search
  std::shared_ptr<x11::Display> display;
  bool displayTried = false;

  static void onEvent(AtspiEvent* e, void* data) {
    auto* self = static_cast<State*>(data);
    if (e->source && e->detail1 == 1) self->arrived.reset(static_cast<AtspiAccessible*>(g_object_ref(e->source)));
    g_boxed_free(ATSPI_TYPE_EVENT, e);
  }
};

AtspiAccessibility::AtspiAccessibility() : state_(std::make_unique<State>()) {}

AtspiAccessibility::~AtspiAccessibility() {
  if (state_->listener) {
    atspi_event_listener_deregister(state_->listener, "object:state-changed:focused", nullptr);
    g_object_unref(state_->listener);
  }
}

bool AtspiAccessibility::trusted() { return atspi::accessibilityEnabled().value_or(false); }

bool AtspiAccessibility::ensureStarted() {
  State& s = *state_;
  if (s.tried) return s.started;
  // libatspi asks the session bus for the accessibility bus without a time
  // limit and aborts the process when there is none: ask first, bounded.
  if (!atspi::accessibilityBusAnswers()) return false;
  s.tried = true;
  if (atspi_init() < 0 || !atspi_get_a11y_bus()) return false;
  s.started = true;
  atspi_set_timeout(atspi::kCallTimeoutMs, 0);
  // No cache mask is set: libatspi then asks the applications on every read
  // (a cached state or text may be stale). A mask turns its cache on, and
  // with ATSPI_CACHE_NONE its own handler of an application's cache reply
  // asks that application for states from inside the bus's dispatch: the
  // thread waits for ever as soon as a GTK application shows up. The
  // desktop is asked for once here, outside any dispatch, because that
  // handler looks it up.
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  s.listener = atspi_event_listener_new(&State::onEvent, &s, nullptr);
  Error error;
  atspi_event_listener_register(s.listener, "object:state-changed:focused", error.out());
  return true;
}

qint64 AtspiAccessibility::activePid() {
  State& s = *state_;
  if (!s.displayTried) {
    s.displayTried = true;
    s.display = x11::openDisplay();
  }
  x11::Display* d = s.display.get();
  if (!d) return 0;
  x11::ErrorTrap trap(d);
  qint64 active = 0;
  if (const std::optional<unsigned long> w = x11::activeWindow(d)) active = x11::windowPid(d, *w).value_or(0);
  return trap.sync() ? 0 : active;
}

FocusLookup AtspiAccessibility::focusedElement() {
  if (!trusted()) return {nullptr, kSwitchOff};
  const qint64 self = QCoreApplication::applicationPid();
  // The application of the active window, as the window manager says; 0
  // when none is known.
  const qint64 active = activePid();
  // Dorv's own window: its controls are read in the process, never through
  // our own bridge on the bus.
  if (active == self || (active == 0 && QGuiApplication::focusWindow())) {
    if (std::shared_ptr<AccessibleElement> own = ownFocusedElement()) return {std::move(own), 0};
    if (active == self) return {};
  }
  if (!ensureStarted()) return {nullptr, kNoBus};
  State& s = *state_;

  // The element of the newest focus event (or the last search), while it
  // is still focused and in the active window's application. A reference of
  // this lookup's own: an event handled during a call below replaces the
  // members.
  if (s.arrived) s.lastFocused = std::move(s.arrived);
  QString unanswered;  // an application that let a call here run out
  if (Ref<AtspiAccessible> last = s.lastFocused.share()) {
    const Clock::time_point asked = Clock::now();
    const qint64 pid = processOf(last.get());
    if (pid != 0 && pid != self && (active == 0 || active == pid) && hasState(last.get(), ATSPI_STATE_FOCUSED)) {
      return {std::make_shared<AtspiElement>(last.release()), 0};
    }
    if (Clock::now() - asked >= std::chrono::milliseconds(atspi::kCallTimeoutMs)) unanswered = busNameOf(last.get());
  }

  // Else look through the active window's application, unless it has just
  // let a call run out: one bound per lookup, not one per call.
  if (active == 0 || active == self) return {};
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  Error error;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), error.out());
  Walk walk{Clock::now() + std::chrono::milliseconds(2 * atspi::kCallTimeoutMs)};
  for (gint i = 0; !error.failed() && i < apps; ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
    if (!app || processOf(app.get()) != active) continue;
    if (!unanswered.isEmpty() && busNameOf(app.get()) == unanswered) continue;
    if (AtspiAccessible* found = walk.find(app.get(), 0)) {
      s.lastFocused.reset(static_cast<AtspiAccessible*>(g_object_ref(found)));
      return {std::make_shared<AtspiElement>(found), 0};
    }
  }
  return {};
}

}  // namespace dorv::platform
