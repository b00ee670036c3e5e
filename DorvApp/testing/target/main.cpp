// dorv_test_target: another application for the desktop tests to type,
// paste and read into. One window ("DorvTarget") with one focused text
// field; it prints "READY <pid>" once the window is active and the field has
// the keyboard focus, then answers commands read from standard input, one
// per line, each with exactly one line on standard output.
//
//   dorv_test_target [--text T] [--select START,LENGTH] [--max-length N]
//                    [--opaque] [--ignore-paste] [--read-only-a11y] [--title T]
//
//   --text, --select   preset text and selection (in characters)
//   --max-length       the field keeps at most N characters (QLineEdit)
//   --opaque           the field draws itself and the process stays off the
//                      accessibility bus: nothing about it can be read there
//   --ignore-paste     Ctrl+V does nothing
//   --read-only-a11y   the field's text and selection can be read on the
//                      accessibility bus but not edited there (keys and
//                      Ctrl+V still edit it)
//
// Commands (arguments are separated by one space; inside an argument "\s"
// is a space, "\n" a line feed, "\t" a tab and "\\" a backslash; answers
// escape the same way):
//
//   text                       TEXT <text>
//   set-text <t>               OK
//   selection                  SELECTION <start> <length> (the caret when nothing is selected)
//   select <start> <length>    OK
//   replace <old> <new>        selects the first <old> and types <new> over it: OK, or NOTFOUND
//   focus                      activates the window and focuses the field: OK
//   focused                    FOCUSED 1 or FOCUSED 0 (window active and field focused)
//   geometry                   GEOMETRY <window x y w h> <field x y w h>, screen coordinates
//   move <x> <y> [<w> <h>]     moves (and resizes) the window: OK once the window is there
//   clicks                     CLICKS <n> <x> <y>: mouse presses the window received and
//                              where the last was (screen coordinates)
//   own-clipboard <fmt>=<v>... takes the clipboard with these formats: OWNED;
//                              a value "@bytes:N" is N bytes of noise, "@text:N" N bytes
//                              of ASCII text
//   clipboard                  CLIPBOARD <fmt>=<v> ... as another application reads it, sorted,
//                              X meta targets (TARGETS, ...) and Qt's image alias left out;
//                              data that is not text shows as "@bytes:N", text of more than
//                              64 KiB as "@large:N:<MD5 in hex>"
//   hang-clipboard             takes the clipboard on a second X connection that never
//                              answers a request: HUNG
//   quit                       BYE, and the program ends (so does end of input)
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <optional>

#include <X11/Xlib.h>

#include "testing/TargetProtocol.h"

namespace {

using dorv::testing::escapeArgument;
using dorv::testing::unescapeArgument;

void answer(const QString& line) {
  std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
  std::fflush(stdout);
}

QString rect(const QRect& r) {
  return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The field for --opaque: draws its own text and has no text for anyone
// else to read.
class OpaqueField final : public QWidget {
 public:
  explicit OpaqueField(bool ignorePaste) : ignorePaste_(ignorePaste) {
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(400, 30);
  }
  QString text;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->matches(QKeySequence::Paste)) {
      if (!ignorePaste_) text += QGuiApplication::clipboard()->text();
    } else if (e->key() == Qt::Key_Backspace) {
      text.chop(1);
    } else if (!e->text().isEmpty() && QChar::isPrint(e->text().toUcs4().value(0))) {
      text += e->text();
    }
    update();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.drawText(rect().adjusted(4, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
  }

 private:
  bool ignorePaste_;
};

class LineField final : public QLineEdit {
 public:
  explicit LineField(bool ignorePaste) : ignorePaste_(ignorePaste) { setMinimumWidth(400); }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (ignorePaste_ && e->matches(QKeySequence::Paste)) return;
    QLineEdit::keyPressEvent(e);
  }

 private:
  bool ignorePaste_;
};

// The accessible side of --read-only-a11y: the text interface over the
// line edit, and no editable-text interface.
class ReadOnlyTextAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit ReadOnlyTextAccessible(QLineEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Value ? edit()->text() : QAccessibleWidget::text(t);
  }

  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index == 0 && edit()->hasSelectedText()) {
      *start = edit()->selectionStart();
      *end = edit()->selectionEnd();
    }
  }
  int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int) override { edit()->deselect(); }
  void setSelection(int, int start, int end) override { edit()->setSelection(start, end - start); }
  int cursorPosition() const override { return edit()->cursorPosition(); }
  void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
  QString text(int start, int end) const override { return edit()->text().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(edit()->text().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

 private:
  QLineEdit* edit() const { return static_cast<QLineEdit*>(widget()); }
};

QAccessibleInterface* readOnlyTextFactory(const QString&, QObject* object) {
  auto* edit = qobject_cast<QLineEdit*>(object);
  if (!edit || !edit->property("readOnlyA11y").toBool()) return nullptr;
  return new ReadOnlyTextAccessible(edit);
}

struct Options {
  QString text;
  std::optional<std::pair<int, int>> selection;
  int maxLength = -1;
  bool opaque = false;
  bool ignorePaste = false;
  bool readOnlyA11y = false;
  QString title = QStringLiteral("DorvTarget");
};

// Counts the mouse presses the program's window receives (seen once, at
// the window, before they go to a widget).
class ClickCounter final : public QObject {
 public:
  int count = 0;
  QPoint last;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress && watched->isWindowType()) {
      ++count;
      last = static_cast<QMouseEvent*>(e)->globalPosition().toPoint();
    }
    return false;
  }
};

Options parse(const QStringList& args) {
  Options o;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    const QString next = i + 1 < args.size() ? args[i + 1] : QString();
    if (a == QLatin1String("--text")) {
      o.text = next;
      ++i;
    } else if (a == QLatin1String("--select")) {
      const QStringList p = next.split(QLatin1Char(','));
      if (p.size() == 2) o.selection = std::make_pair(p[0].toInt(), p[1].toInt());
      ++i;
    } else if (a == QLatin1String("--max-length")) {
      o.maxLength = next.toInt();
      ++i;
    } else if (a == QLatin1String("--title")) {
      o.title = next;
      ++i;
    } else if (a == QLatin1String("--opaque")) {
      o.opaque = true;
    } else if (a == QLatin1String("--ignore-paste")) {
      o.ignorePaste = true;
    } else if (a == QLatin1String("--read-only-a11y")) {
      o.readOnlyA11y = true;
    }
  }
  return o;
}

// Puts the given formats ("type=value", value text or @bytes:N / @text:N
// of generated data) on the clipboard as one owner.
void ownClipboard(const QStringList& parts) {
  auto* mime = new QMimeData;
  for (const QString& p : parts) {
    const qsizetype eq = p.indexOf(QLatin1Char('='));
    if (eq <= 0) continue;
    const QString value = p.mid(eq + 1);
    QByteArray data = value.toUtf8();
    if (value.startsWith(QLatin1String("@bytes:"))) {
      data.resize(value.mid(7).toLongLong());
      QRandomGenerator noise(42);
      for (char& c : data) c = static_cast<char>(noise.bounded(256));
    } else if (value.startsWith(QLatin1String("@text:"))) {
      data.resize(value.mid(6).toLongLong());
      for (qsizetype i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 79 == 78 ? '\n' : 'a' + i % 26);
    }
    mime->setData(p.left(eq), data);
  }
  QGuiApplication::clipboard()->setMimeData(mime);
}

// The clipboard's formats as "type=value", sorted, without X's meta
// targets; binary as @bytes:N, large text as @large:N:md5.
QStringList clipboardFormats() {
  QStringList shown;
  if (const QMimeData* mime = QGuiApplication::clipboard()->mimeData()) {
    QStringList formats = mime->formats();
    formats.sort();
    // X meta targets, and the image alias Qt adds for any image format.
    static const QStringList meta = {"TARGETS",   "MULTIPLE", "SAVE_TARGETS",
                                     "TIMESTAMP", "DELETE",   "application/x-qt-image"};
    for (const QString& f : formats) {
      if (meta.contains(f)) continue;
      const QByteArray data = mime->data(f);
      const QString asText = QString::fromUtf8(data);
      const bool isText = asText.toUtf8() == data && !data.contains('\0');
      QString value;
      if (!isText) {
        value = QStringLiteral("@bytes:%1").arg(data.size());
      } else if (data.size() > 65536) {
        value = QStringLiteral("@large:%1:").arg(data.size()) +
                QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
      } else {
        value = escapeArgument(asText);
      }
      shown.push_back(f + QLatin1Char('=') + value);
    }
  }
  return shown;
}

// Moves and sizes the window, and answers once the window manager has put
// it there (or after two seconds).
void moveAndAnswer(QWidget& window, QPoint to, QSize size) {
  window.move(to);
  window.resize(size);
  // Answered once the window manager has put it there.
  auto* wait = new QTimer(&window);
  int waited = 0;
  QObject::connect(wait, &QTimer::timeout, [&window, wait, to, size, waited]() mutable {
    if ((window.pos() == to && window.size() == size) || ++waited > 100) {
      wait->deleteLater();
      answer(QStringLiteral("OK"));
    }
  });
  wait->start(20);
}

// The commands the test sends on standard input, one per line, each
// answered with one line.
struct Commands {
  QWidget& window;
  LineField* line;
  OpaqueField* opaque;
  QWidget* field;
  ClickCounter& clicks;
  Display* hung = nullptr;

  ~Commands() {
    if (hung) XCloseDisplay(hung);
  }
  QString text() const { return line ? line->text() : opaque->text; }
  bool focused() const { return window.isActiveWindow() && field->hasFocus(); }

  void run(const QString& lineText) {
    QStringList parts = lineText.split(QLatin1Char(' '));
    const QString command = parts.takeFirst();
    for (QString& p : parts) p = unescapeArgument(p);
    if (command == QLatin1String("text")) {
      answer(QStringLiteral("TEXT ") + escapeArgument(text()));
    } else if (command == QLatin1String("set-text") && !parts.isEmpty()) {
      if (line) line->setText(parts[0]);
      if (opaque) opaque->text = parts[0];
      answer(QStringLiteral("OK"));
    } else if (command == QLatin1String("selection") && line) {
      const int start = line->hasSelectedText() ? line->selectionStart() : line->cursorPosition();
      answer(QStringLiteral("SELECTION %1 %2").arg(start).arg(line->selectedText().size()));
    } else if (command == QLatin1String("select") && line && parts.size() == 2) {
      line->setSelection(parts[0].toInt(), parts[1].toInt());
      answer(QStringLiteral("OK"));
    } else if (command == QLatin1String("replace") && line && parts.size() == 2) {
      const qsizetype at = line->text().indexOf(parts[0]);
      if (at < 0) {
        answer(QStringLiteral("NOTFOUND"));
      } else {
        line->setSelection(static_cast<int>(at), static_cast<int>(parts[0].size()));
        line->insert(parts[1]);
        answer(QStringLiteral("OK"));
      }
    } else if (command == QLatin1String("focus")) {
      window.raise();
      window.activateWindow();
      field->setFocus();
      answer(QStringLiteral("OK"));
    } else if (command == QLatin1String("focused")) {
      answer(QStringLiteral("FOCUSED %1").arg(focused() ? 1 : 0));
    } else if (command == QLatin1String("geometry")) {
      answer(QStringLiteral("GEOMETRY ") + rect(QRect(window.mapToGlobal(QPoint()), window.size())) + QLatin1Char(' ') +
             rect(QRect(field->mapToGlobal(QPoint()), field->size())));
    } else if (command == QLatin1String("move") && (parts.size() == 2 || parts.size() == 4)) {
      const QPoint to(parts[0].toInt(), parts[1].toInt());
      const QSize size = parts.size() == 4 ? QSize(parts[2].toInt(), parts[3].toInt()) : window.size();
      moveAndAnswer(window, to, size);
    } else if (command == QLatin1String("clicks")) {
      answer(QStringLiteral("CLICKS %1 %2 %3").arg(clicks.count).arg(clicks.last.x()).arg(clicks.last.y()));
    } else if (command == QLatin1String("own-clipboard")) {
      ownClipboard(parts);
      answer(QStringLiteral("OWNED"));
    } else if (command == QLatin1String("clipboard")) {
      answer((QStringList{QStringLiteral("CLIPBOARD")} + clipboardFormats()).join(QLatin1Char(' ')));
    } else if (command == QLatin1String("hang-clipboard")) {
      if (!hung) hung = XOpenDisplay(nullptr);
      if (hung) {
        const Window w = XCreateSimpleWindow(hung, DefaultRootWindow(hung), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(hung, XInternAtom(hung, "CLIPBOARD", False), w, CurrentTime);
        XSync(hung, False);
      }
      answer(hung ? QStringLiteral("HUNG") : QStringLiteral("NODISPLAY"));
    } else if (command == QLatin1String("quit")) {
      answer(QStringLiteral("BYE"));
      QCoreApplication::quit();
    } else {
      answer(QStringLiteral("UNKNOWN ") + escapeArgument(lineText));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  QStringList args;
  for (int i = 0; i < argc; ++i) args.push_back(QString::fromLocal8Bit(argv[i]));
  const Options options = parse(args);
  if (options.opaque) {
    // Qt joins the accessibility bus through the session bus: give it none.
    qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/dorv-test-target");
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  if (options.readOnlyA11y) QAccessible::installFactory(readOnlyTextFactory);

  QWidget window;
  window.setWindowTitle(options.title);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("Dorv 测试目标")));
  LineField* line = nullptr;
  OpaqueField* opaque = nullptr;
  QWidget* field = nullptr;
  if (options.opaque) {
    field = opaque = new OpaqueField(options.ignorePaste);
    opaque->text = options.text;
  } else {
    field = line = new LineField(options.ignorePaste);
    // Before anything asks for the field's accessible side.
    line->setProperty("readOnlyA11y", options.readOnlyA11y);
    line->setAccessibleName(QStringLiteral("target-field"));
    if (options.maxLength >= 0) line->setMaxLength(options.maxLength);
    line->setText(options.text);
    if (options.selection) line->setSelection(options.selection->first, options.selection->second);
  }
  layout->addWidget(field);
  window.move(200, 200);
  ClickCounter clicks;
  app.installEventFilter(&clicks);
  window.show();
  window.raise();
  window.activateWindow();
  field->setFocus();

  const auto focused = [&] { return window.isActiveWindow() && field->hasFocus(); };

  QTimer ready;
  int tries = 0;
  QObject::connect(&ready, &QTimer::timeout, [&] {
    if (focused() || ++tries > 500) {
      ready.stop();
      answer(QStringLiteral("READY %1").arg(QCoreApplication::applicationPid()));
      return;
    }
    window.activateWindow();
    field->setFocus();
  });
  ready.start(20);

  QByteArray input;
  QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
  Commands commands{window, line, opaque, field, clicks};
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      notifier.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    input.append(buf, n);
    qsizetype nl;
    while ((nl = input.indexOf('\n')) >= 0) {
      const QString lineText = QString::fromUtf8(input.left(nl));
      input.remove(0, nl + 1);
      if (!lineText.isEmpty()) commands.run(lineText);
    }
  });
  const int status = QApplication::exec();
  return status;
}
