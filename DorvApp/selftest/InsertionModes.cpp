/*
 * Checks text insertion and read-back from the command line as chains of short steps on the
 * desktop's scheduler. A run method opens the test window or builds an injector, queues the next
 * step and returns to the event loop; a later step prints the result line and ends the process.
 * The steps hand state on through members such as the window, its text view, the injector and the
 * saved clipboard, so the object must live until the chain ends. AppDelegate::runInsertionMode
 * creates it as a child of the delegate for that reason.
 */
#include "selftest/InsertionModes.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextCursor>
#include <QWidget>

#include "AppDelegate.h"
#include "Log.h"
#include "dictation/FocusedField.h"
#include "dictation/TextUnits.h"
#include "palette/SelectionLane.h"
#include "selftest/SelfTestHarness.h"

namespace dorv {
namespace {

using selftest::boolText;

// The words end up in the verdicts printed by verdictText(). With no default case, a compiler that
// checks switches can point out a new enumerator; the return below the switch serves a value
// outside the three.
QString resultWord(Injector::Result r) {
  switch (r) {
    case Injector::Result::undelivered:
      return QStringLiteral("undelivered");
    case Injector::Result::unknown:
      return QStringLiteral("unknown");
    case Injector::Result::ok:
      return QStringLiteral("ok");
  }
  return {};
}

// A text is never found in another when it is empty.
bool found(const QString& haystack, const QString& needle) {
  return !needle.isEmpty() && containsText(haystack, needle);
}

// The two paste modes report through here, to stdout and to the test log. The other modes call
// printLine() alone and leave the log unchanged, which the desktop test checks.
void printAndLog(const QString& line) {
  printLine(line);
  selftest::appendTestLog(line);
}

}  // namespace

// Qt's parent owns the object. The app and the desktop are held by reference and must outlive it,
// since the queued steps still use both.
InsertionModes::InsertionModes(AppDelegate& app, platform::Desktop& desktop, QObject* parent)
    : QObject(parent), app_(app), desktop_(desktop) {}

// Defined here because the header only forward-declares QWidget, and destroying the unique_ptr to
// it needs the complete type.
InsertionModes::~InsertionModes() = default;

// Walks the UTF-16 units one by one. Both halves of a surrogate pair fall through to the default
// case and are appended in order, so an emoji comes out unchanged.
QString InsertionModes::quoted(const QString& text) {
  QString out = QStringLiteral("\"");
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '"':
        out += QStringLiteral("\\\"");
        break;
      case '\\':
        out += QStringLiteral("\\\\");
        break;
      case '\n':
        out += QStringLiteral("\\n");
        break;
      case '\r':
        out += QStringLiteral("\\r");
        break;
      case '\t':
        out += QStringLiteral("\\t");
        break;
      default:
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
          out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
          out += c;
        }
    }
  }
  return out + QLatin1Char('"');
}

QString InsertionModes::verdictText(const Injector::Verdict& verdict) {
  return QLatin1Char('(') + (verdict.why ? quoted(*verdict.why) : QStringLiteral("nil")) + QStringLiteral(", ") +
         resultWord(verdict.result) + QLatin1Char(')');
}

void InsertionModes::after(double seconds, std::function<void()> step) {
  desktop_.scheduler->after(seconds, this, std::move(step));
}

void InsertionModes::exitWith(int status) { app_.testModes->exitProcess(status); }

void InsertionModes::openWindow(const WindowSpec& spec) {
  // CustomizeWindowHint turns off the default title bar buttons, so a close button is there only
  // when the spec asks for it.
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (spec.closable) flags |= Qt::WindowCloseButtonHint;
  // The window has no parent and belongs to window_, while the text view is the window's child and
  // dies with it. view_ is a QPointer and turns null then, which is why the later steps test it
  // before reading.
  window_ = std::make_unique<QWidget>(nullptr, flags);
  window_->setWindowTitle(QString::fromUtf8(spec.title));
  window_->setFixedSize(spec.size);
  auto* view = new QPlainTextEdit(window_.get());
  view->setGeometry(spec.viewFrame);
  if (spec.font14) {
    QFont font = QApplication::font();
    font.setPixelSize(14);
    view->setFont(font);
  }
  view->setPlainText(spec.text);
  view_ = view;
  // Without a primary screen the window keeps the place the system gives it. Otherwise half the
  // size is taken off the centre: a 520 by 160 window starts 260 left of it and 80 above.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window_->move(area.center() - QPoint(spec.size.width() / 2, spec.size.height() / 2));
  }
  // Activation is a request that the window manager may grant late or refuse. The callers
  // therefore wait before they use the focus, and the paste test polls for it.
  window_->show();
  window_->raise();
  window_->activateWindow();
  view->setFocus(Qt::ActiveWindowFocusReason);
}

// --- --inject-test ---

void InsertionModes::runInjectTest(bool global) {
  injector_ = std::make_unique<Injector>(desktop_);
  // Straight to this process: a test must never paste into whatever else
  // happens to be in front.
  if (!global) injector_->targetPid = QCoreApplication::applicationPid();
  // Must be read before the paste replaces the clipboard. A clipboard without text is kept as an
  // empty string, and injectTestVerify() reads it the same way, so no text before and no text
  // after count as restored.
  savedClipboard_ = desktop_.clipboard->text().value_or(QString());
  openWindow({"Dorv 上屏自测", true, QSize(520, 160), QRect(0, 0, 520, 160), true, QString()});
  after(kFirstActivationCheck, [this] { injectTestWaitActive(0); });
}

bool InsertionModes::frontmost() {
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) return false;
  // Qt still calls the application active for a moment after its window
  // lost the focus; the window manager's active window says where keys go.
  const std::optional<platform::FrontApp> front = desktop_.workspace->frontmostApplication();
  // If the desktop names no front application, or gives process id 0, Qt's own answer stands. Only
  // a known id of another process turns it down.
  return !front || front->pid == 0 || front->pid == QCoreApplication::applicationPid();
}

void InsertionModes::injectTestWaitActive(double waited) {
  if (frontmost()) return injectTestInsert();
  // The waited time grows by a tenth each time: it passes the limit at the
  // 21st check, about 2.3 s after the start.
  if (!(waited > kActivationLimit)) {
    waited += kActivationStep;
    // The next check is queued instead of looped, so the event loop can handle the activation in
    // between. The lambda carries its own copy of the waited time.
    after(kActivationStep, [this, waited] { injectTestWaitActive(waited); });
    return;
  }
  printAndLog(QStringLiteral("INJECTTEST FAIL 无法把测试窗口激活为前台（跳过，避免粘到别的应用）"));
  exitWith(1);
}

void InsertionModes::injectTestInsert() {
  // The injector may answer after this call has returned, so the callback holds a QPointer and
  // does nothing once the object is gone.
  const QPointer<InsertionModes> self(this);
  injector_->insert(QString::fromUtf8(kInjectText), QStringLiteral("paste"),
                    [self](std::optional<QString> why, Injector::Result result) {
                      if (self) self->injectTestInserted(why, result);
                    });
}

void InsertionModes::injectTestInserted(const std::optional<QString>& why, Injector::Result result) {
  // An unknown result ends the run here just as an undelivered one does; the text view and the
  // clipboard are then not compared.
  if (result != Injector::Result::ok) {
    printAndLog(QStringLiteral("INJECTTEST FAIL 未送达：") + why.value_or(QString()));
    exitWith(1);
    return;
  }
  // The clipboard is expected to hold its old text again by the time of the check, so both it and
  // the view are read 1.2 s after the verdict.
  after(1.2, [this] { injectTestVerify(); });
}

void InsertionModes::injectTestVerify() {
  const QString viewText = view_ ? view_->toPlainText() : QString();
  const QString clipboard = desktop_.clipboard->text().value_or(QString());
  const bool restored = clipboard == savedClipboard_;
  // Printed to help explain a failure but not part of the verdict: the test passes on the pasted
  // text and the restored clipboard alone.
  const bool key = window_ && QApplication::activeWindow() == window_.get();
  const bool ok = found(viewText, QString::fromUtf8(kInjectText)) && restored;
  printAndLog(QStringLiteral("INJECTTEST ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
              QStringLiteral(" 文本框=") + quoted(viewText) + QStringLiteral(" 剪贴板还原=") + boolText(restored) +
              QStringLiteral(" keyWindow=") + boolText(key));
  exitWith(ok ? 0 : 1);
}

// --- --inject-paste ---

void InsertionModes::runInjectPaste(const QString& text) {
  // Starts a key watch just to learn whether it can be started, and stops it at once. start()
  // yields something false on success, hence the negation; a missing factory or a null watch
  // leaves the answer false.
  bool listen = false;
  if (desktop_.newKeyWatch) {
    if (std::unique_ptr<platform::KeyWatch> tap = desktop_.newKeyWatch()) {
      listen = !tap->start([](const platform::KeyEvent&) {});
      tap->stop();
    }
  }
  const bool post = desktop_.keySynth->canPost();
  const bool ax = desktop_.accessibility->trusted();
  const std::optional<platform::FrontApp> front = desktop_.workspace->frontmostApplication();
  const QString frontName = front && !front->name.isEmpty() ? front->name : QStringLiteral("?");
  // Printed before the paste, so a failed run still shows which grants were there and which
  // application was in front.
  printAndLog(QStringLiteral("PREFLIGHT listen=") + boolText(listen) + QStringLiteral(" post=") + boolText(post) +
              QStringLiteral(" ax=") + boolText(ax) + QStringLiteral(" front=") + frontName);
  // targetPid is left alone here, unlike in runInjectTest() without global, because the paste is
  // meant for the application in front.
  injector_ = std::make_unique<Injector>(desktop_);
  after(0.2, [this, text] {
    const QPointer<InsertionModes> self(this);
    injector_->insert(text, QStringLiteral("paste"), [self](std::optional<QString> why, Injector::Result result) {
      if (self) self->injectPasteDone(why, result);
    });
  });
}

void InsertionModes::injectPasteDone(const std::optional<QString>& why, Injector::Result result) {
  switch (result) {
    case Injector::Result::ok:
      printAndLog(QStringLiteral("PASTE OK"));
      break;
    case Injector::Result::unknown:
      printAndLog(QStringLiteral("PASTE FAIL unknown: ") + why.value_or(QString()));
      break;
    case Injector::Result::undelivered:
      printAndLog(QStringLiteral("PASTE FAIL undelivered: ") + why.value_or(QString()));
      break;
  }
  // All three results end through exitZero(), so a caller tells them apart by the printed line.
  // The injector stays alive for these 1.2 s after its verdict.
  after(1.2, [this] { app_.exitZero(); });
}

// --- --verify-test ---

void InsertionModes::runVerifyTest(Injector& injector) {
  openWindow({"Dorv 校验自测", false, QSize(480, 220), QRect(0, 0, 480, 220), false, QString::fromUtf8(kVerifyText)});
  // The injector belongs to someone else and could go away during the 0.6 s wait, so the step
  // holds it by QPointer.
  const QPointer<Injector> checker(&injector);
  after(0.6, [this, checker] {
    if (!checker) return;
    // The shared pointer keeps the element alive across both checks, which take it raw. With
    // nothing readable it can be null, and then both texts are reported as ok.
    const std::shared_ptr<platform::AccessibleElement> element = FocusedField(*desktop_.accessibility).element();
    const Injector::Verdict hit = checker->verify(QString::fromUtf8(kVerifyPresent), element.get());
    const Injector::Verdict miss = checker->verify(QString::fromUtf8(kVerifyAbsent), element.get());
    // Both directions have to hold: the present text must give a plain ok without a reason, and
    // the absent one must give unknown. A check that said ok to everything would fail on the
    // second.
    const bool ok = hit == Injector::Verdict{} && miss.result == Injector::Result::unknown;
    printLine(ok ? QStringLiteral("VERIFYTEST OK 命中=ok 未命中=unknown")
                 : QStringLiteral("VERIFYTEST FAIL 命中=") + verdictText(hit) + QStringLiteral(" 未命中=") +
                       verdictText(miss));
    exitWith(ok ? 0 : 1);
  });
}

// --- --edit-observe-test ---

void InsertionModes::runEditObserveTest() {
  openWindow(
      {"Dorv 编辑追踪自测", false, QSize(560, 160), QRect(10, 10, 540, 140), true, QString::fromUtf8(kEditBefore)});
  // An observer of the test's own: what it learns goes nowhere else.
  observer_ = std::make_unique<EditObserver>(*desktop_.scheduler, 15, 1);
  // Capturing this directly works because observer_ is a member and does not outlive the object.
  observer_->onSuggestion = [this](const Suggestion& s) { editObserveTestLearned(s); };
  after(0.4, [this] {
    // The observer gets the unedited text as its baseline. The 0.4 s before it let the window take
    // the focus, since the element to watch is the focused field.
    observer_->start(QString::fromUtf8(kEditBefore), FocusedField(*desktop_.accessibility).element());
    // The user's correction, then the end of the wait.
    after(1.2, [this] {
      if (view_) view_->setPlainText(QString::fromUtf8(kEditAfter));
    });
    // Both timers are set at the same moment: the edit comes at 1.2 s and the deadline at 4.5 s,
    // which leaves the observer 3.3 s to notice the change.
    after(4.5, [this] {
      if (learned_) return;
      printLine(QStringLiteral("EDITTEST FAIL 没学到候选（4.5s 内没检测到改动）"));
      exitWith(2);
    });
  });
}

void InsertionModes::editObserveTestLearned(const Suggestion& suggestion) {
  // The 4.5 s timer is still pending, and this flag stops it from printing a failure after the
  // success.
  learned_ = true;
  printLine(QStringLiteral("EDITTEST OK 学到候选：") + suggestion.from + QStringLiteral(" → ") + suggestion.to);
  after(0.2, [this] { app_.exitZero(); });
}

// --- --selection-test ---

void InsertionModes::runSelectionTest(const std::optional<QString>& replacement) {
  openWindow(
      {"Dorv 选区自测", false, QSize(520, 160), QRect(10, 10, 500, 140), true, QString::fromUtf8(kSelectionText)});
  // textCursor() returns a copy, so the selection takes effect only with setTextCursor(). The
  // first setPosition() puts the anchor at 0 and the second extends to 20, which selects the text
  // up to 第三.
  QTextCursor cursor = view_->textCursor();
  cursor.setPosition(0);
  cursor.setPosition(20, QTextCursor::KeepAnchor);
  view_->setTextCursor(cursor);
  after(0.6, [this, replacement] { selectionTestRead(replacement); });
}

void InsertionModes::selectionTestRead(const std::optional<QString>& replacement) {
  const std::optional<SelectedText> selected = axSelectedText(*desktop_.accessibility);
  if (!selected) {
    printLine(QStringLiteral("SELECTION FAIL 读不到选区（AT-SPI 辅助功能没开，或控件不暴露选中文字）"));
    exitWith(2);
    return;
  }
  printLine(QStringLiteral("SELECTION OK %1 字：").arg(characterCount(selected->text)) +
            leadingCharacters(selected->text, 60));
  // No value means read only. An empty string is still a replacement and goes on to delete the
  // selection.
  if (!replacement) {
    exitWith(0);
    return;
  }
  // The selection may come without its element; the focused field then takes the text, which is
  // the same view as long as the window keeps the focus.
  std::shared_ptr<platform::AccessibleElement> element = selected->element;
  if (!element) element = FocusedField(*desktop_.accessibility).element();
  // Without an element this is false, and the verification still runs so that the document's state
  // is printed.
  const bool written = element && element->setSelectedText(*replacement);
  after(0.3, [this, text = *replacement, written] { selectionTestVerify(text, written); });
}

// Compares two independent answers: whether the accessibility call accepted the text, and whether
// the widget itself now holds it. Either one missing gives status 3, apart from the 2 for a
// selection that could not be read.
void InsertionModes::selectionTestVerify(const QString& replacement, bool written) {
  const QString doc = view_ ? view_->toPlainText() : QString();
  const bool readBack = found(doc, replacement);
  printLine(QStringLiteral("REPLACE ") + (written ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
            QStringLiteral(" 写入 %1 字；文本视图回读 ").arg(characterCount(replacement)) +
            (readBack ? QStringLiteral("OK") : QStringLiteral("MISMATCH")));
  printLine(QStringLiteral("DOCNOW：") + leadingCharacters(doc, 60));
  exitWith(written && readBack ? 0 : 3);
}

}  // namespace dorv

namespace dorv {

// True means that the mode was started, not that it has finished; false leaves the planned mode to
// the caller. The object is created inside the matching case, so another mode leaves none behind.
bool AppDelegate::runInsertionMode(const cli::PlannedMode& planned) {
  const auto modes = [this] { return new InsertionModes(*this, *setup_.desktop, this); };
  switch (planned.mode()) {
    case cli::Mode::injectTest:
      modes()->runInjectTest(cli::has(setup_.arguments, "--inject-global"));
      return true;
    case cli::Mode::injectPaste:
      modes()->runInjectPaste(planned.values.value(0));
      return true;
    case cli::Mode::verifyTest:
      // The one mode here that borrows the dictation's injector, so the dictation must exist
      // before it is started.
      modes()->runVerifyTest(dictation->injector());
      return true;
    case cli::Mode::editObserveTest:
      modes()->runEditObserveTest();
      return true;
    case cli::Mode::selectionTest:
      modes()->runSelectionTest(cli::valueAfter(setup_.arguments, "--replace"));
      return true;
    default:
      return false;
  }
}

}  // namespace dorv
