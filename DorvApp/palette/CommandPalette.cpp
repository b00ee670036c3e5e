/*
 * Shows a list of commands in a frameless window and turns a key press or a click into a call of
 * the caller's callback. show() builds the window and its rows and notes which window was active
 * before it asks for the focus. Keys travel from the window to handleKey(), clicks through a row's
 * onClick, and both can end in pick(), which closes the window before it calls back. Frames are
 * worked out in bottom-left points and flipped to Qt's top-left ones when applied. The window owns
 * the rows and views_ only borrows them, so close() empties it.
 */
#include "palette/CommandPalette.h"
#include "WidgetLook.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Log.h"
#include "dictation/TextUnits.h"

namespace dorv {
namespace {

QString count(const QString& text) { return QString::number(characterCount(text)); }

// The palette's corner radius.
constexpr double kRadius = 16;

using look::sized;

// Plain text keeps markup in the user's selection from being rendered, and mouse transparency lets
// a click on a label reach the row beneath it.
QLabel* label(const QString& text, const QFont& font, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  l->setText(text);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

// A frame given in bottom-left points inside a parent `height` high.
QRect inParent(const geometry::Rect& r, double height) { return geometry::Flip{height}.toQt(r); }

}  // namespace

namespace palette {

double height(size_t rows) { return 46.0 * static_cast<double>(rows) + 56; }

// Row 0 is the top one although y grows upward. With 5 rows the palette is 286 high: row 0 gets y
// = 286 - 46 - 46 = 194 and row 4 gets y = 10. Rows are 46 apart but 42 high, which leaves a gap
// of 4.
geometry::Rect rowFrame(size_t i, size_t rows) {
  return {6, height(rows) - 46 - 46 * static_cast<double>(i + 1), 448, 42};
}

// The result is the bottom-left corner. For a 1920 by 1080 visible frame at 0, 0 and 5 rows, x =
// 960 - 230 = 730 and y = 540 - 143 = 397.
geometry::Point origin(const geometry::Rect& vf, size_t rows) {
  return {vf.midX() - kWidth / 2, vf.y + vf.height / 2 - height(rows) / 2};
}

}  // namespace palette

class CommandPalette::Row final : public QWidget {
 public:
  Row(int at, const SelectionCommand& command, double width, double height, QWidget* parent)
      : QWidget(parent), index(at) {
    // The labels are placed once, for the 460 by 46 that show() passes. They sit in no layout, so
    // the smaller frame show() sets afterwards does not move them.
    resize(static_cast<int>(width), static_cast<int>(height));
    // The labels keep the places the row's own size gives them.
    auto place = [&](QLabel* l, geometry::Rect r) { l->setGeometry(inParent(r, height)); };
    // The number shown is the digit key that picks this row; handleKey() takes the 1 off again.
    number = label(QString::number(at + 1), sized(11, QFont::DemiBold), this);
    QPalette np = number->palette();
    np.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText).lighter(130));
    number->setPalette(np);
    place(number, {10, height / 2 - 8, 14, 16});
    title = label(command.title, sized(13, QFont::Medium), this);
    place(title, {30, height / 2 - 10, 120, 18});
    detail = label(command.detail, sized(12), this);
    QPalette dp = detail->palette();
    dp.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
    detail->setPalette(dp);
    place(detail, {130, height / 2 - 9, width - 150, 18});
  }

  std::function<void(int)> onClick;
  const int index;
  QLabel* number;
  QLabel* title;
  QLabel* detail;
  bool isHighlighted = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!isHighlighted) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = palette().color(QPalette::Highlight);
    c.setAlphaF(0.22);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(rect()), 10, 10);
  }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    // This closes the palette, yet the row and the function being called stay alive until control
    // is back in the event loop, because close() deletes the window with deleteLater().
    if (onClick) onClick(index);
  }
};

class CommandPalette::PaletteWindow final : public QWidget {
 public:
  explicit PaletteWindow(CommandPalette* owner)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), keys(owner) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(QStringLiteral("Dorv"));
  }

  // Null once close() has run or the owner is gone; the window has no parent and may outlive both
  // until its deferred deletion.
  QPointer<CommandPalette> keys;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor bg = palette().color(QPalette::Base);
    bg.setAlphaF(0.98);
    p.setBrush(bg);
    p.setPen(QPen(palette().color(QPalette::Mid), 0.8));
    // The inset of 0.4 is half the pen's width, so the whole stroke falls inside the window.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4), kRadius, kRadius);
  }
  void keyPressEvent(QKeyEvent* e) override {
    // -1 matches none of the palette's codes, so handleKey() then judges the key by its text,
    // which is how digits arrive.
    int code = -1;
    switch (e->key()) {
      case Qt::Key_Return:
        code = palette::kReturn;
        break;
      case Qt::Key_Enter:
        code = palette::kEnter;
        break;
      case Qt::Key_Escape:
        code = palette::kEscape;
        break;
      case Qt::Key_Down:
        code = palette::kDown;
        break;
      case Qt::Key_Up:
        code = palette::kUp;
        break;
      default:
        break;
    }
    if (keys && keys->handleKey(code, e->text())) {
      e->accept();
      return;
    }
    QWidget::keyPressEvent(e);
  }
  // The window manager's close is an Escape.
  void closeEvent(QCloseEvent* e) override {
    // Ignoring the event stops Qt from closing the window on its own; close() hides it, hands the
    // keyboard back and schedules the deletion.
    e->ignore();
    if (keys) keys->close();
  }
};

CommandPalette::CommandPalette(std::vector<SelectionCommand> commands, QString preview, platform::Desktop& desktop,
                               std::function<void(const SelectionCommand&)> onPick)
    : commands_(std::move(commands)), preview_(std::move(preview)), desktop_(desktop), onPick_(std::move(onPick)) {}

CommandPalette::~CommandPalette() { close(); }

QWidget* CommandPalette::panel() const { return panel_.data(); }

QString CommandPalette::headerText() const {
  return QStringLiteral("改写选中的 ") + count(preview_) + QStringLiteral(" 字");
}

QString CommandPalette::previewText() const {
  QString one = preview_;
  one.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return one;
}

std::vector<QWidget*> CommandPalette::rows() const { return {views_.begin(), views_.end()}; }

// An index out of range gives false, and so does any index after close(), when views_ is empty.
bool CommandPalette::rowHighlighted(int index) const {
  return index >= 0 && index < static_cast<int>(views_.size()) && views_[static_cast<size_t>(index)]->isHighlighted;
}

// Expects no open window: rows are appended to views_ and panel_ is overwritten, so showing again
// needs a close() first.
void CommandPalette::show() {
  const size_t n = commands_.size();
  const double h = palette::height(n);
  auto* panel = new PaletteWindow(this);
  panel->setFixedSize(static_cast<int>(palette::kWidth), static_cast<int>(h));

  QLabel* header = label(headerText(), sized(11, QFont::Medium), panel);
  QPalette hp = header->palette();
  hp.setColor(QPalette::WindowText, panel->palette().color(QPalette::PlaceholderText));
  header->setPalette(hp);
  header->setGeometry(inParent({16, h - 26, 428, 16}, h));
  QLabel* preview = label(QString(), sized(12), panel);
  preview->setGeometry(inParent({16, h - 44, 428, 16}, h));
  preview->setText(QFontMetrics(preview->font()).elidedText(previewText(), Qt::ElideRight, 428));

  // The window can outlive the palette until its deferred deletion; a click in that time finds a
  // null pointer and does nothing.
  const QPointer<CommandPalette> self(this);
  for (size_t i = 0; i < n; ++i) {
    auto* row = new Row(static_cast<int>(i), commands_[i], palette::kWidth, 46, panel);
    row->setGeometry(inParent(palette::rowFrame(i, n), h));
    row->onClick = [self](int index) {
      if (self) self->pick(index);
    };
    views_.push_back(row);
  }

  geometry::Rect frame{0, 0, palette::kWidth, h};
  const std::vector<platform::ScreenInfo> screens = desktop_.workspace->screens();
  const geometry::Flip flip = geometry::Flip::forScreens(screens);
  // Without a screen the frame keeps 0, 0 as its origin.
  if (!screens.empty()) {
    const geometry::Point o = palette::origin(flip.fromQt(QRectF(screens.front().visibleFrame)), n);
    frame.x = o.x;
    frame.y = o.y;
  }
  panel->move(flip.toQt(frame).topLeft());
  // Without a compositor the transparent corners show black: cut the window
  // to its rounded shape instead.
  if (!desktop_.panels || !desktop_.panels->compositing()) {
    QPainterPath path;
    path.addRoundedRect(QRectF(panel->rect()), kRadius, kRadius);
    panel->setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
  panel_ = panel;
  // Starts the selection at the first command, so Return works at once; it needs views_ filled.
  highlight(0);
  // Must be read before the window is shown and activated, or it could name the palette itself.
  returnTo_ = desktop_.workspace->activeWindow();

  panel->show();
  panel->raise();
  panel->activateWindow();
  panel->setFocus(Qt::ActiveWindowFocusReason);
  systemLog(QStringLiteral("[dorv] palette shown=%1 frame={{%2, %3}, {%4, %5}}")
                .arg(panel->isVisible() ? 1 : 0)
                .arg(frame.x)
                .arg(frame.y)
                .arg(frame.width)
                .arg(frame.height));
}

// Can be called repeatedly: panel_ is cleared before the window is touched, so a nested or later
// call, such as the destructor's, returns early.
void CommandPalette::close() {
  views_.clear();
  if (!panel_) return;
  PaletteWindow* panel = panel_.data();
  panel_ = nullptr;
  panel->keys = nullptr;
  // The palette took the keyboard: it goes back to the window that had it,
  // which not every window manager does by itself (the answer is pasted
  // into the focused control). A window the user went to meanwhile keeps it.
  platform::Workspace& workspace = *desktop_.workspace;
  // Asked before hide(), which can itself change the active window. No active window at all counts
  // as the palette having had the keyboard.
  const std::optional<quint64> now = workspace.activeWindow();
  const bool hadTheKeyboard = !now || *now == static_cast<quint64>(panel->winId());
  panel->hide();
  // Deletion is deferred because close() may be running inside an event handler of this window or
  // of one of its rows.
  panel->deleteLater();
  if (returnTo_ && hadTheKeyboard) workspace.activateWindow(*returnTo_);
  returnTo_.reset();
}

// The index is stored unchecked: one out of range lights no row, and pick() turns it down later.
void CommandPalette::highlight(int index) {
  selected_ = index;
  for (Row* row : views_) {
    row->isHighlighted = row->index == index;
    row->update();
  }
}

void CommandPalette::pick(int index) {
  // Covers Return on an empty list and a digit beyond the last command; the palette then stays
  // open.
  if (index < 0 || index >= static_cast<int>(commands_.size())) return;
  const SelectionCommand command = commands_[static_cast<size_t>(index)];
  // The pick may drop this palette: nothing of it is used afterwards.
  const auto onPick = onPick_;
  // Closing first means the keyboard has been handed back, or asked back, before the callback
  // starts its work.
  close();
  if (onPick) onPick(command);
}

bool CommandPalette::handleKey(int code, const QString& text) {
  const int n = static_cast<int>(commands_.size());
  switch (code) {
    case palette::kReturn:
    case palette::kEnter:
      pick(selected_);
      return true;
    case palette::kEscape:
      close();
      return true;
    case palette::kDown:
      if (n > 0) highlight((selected_ + 1) % n);
      return true;
    case palette::kUp:
      // Adding n keeps the left side from going negative, since -1 % 5 is -1 in C++. With 5 rows,
      // Up from 0 gives (0 - 1 + 5) % 5 = 4, and Down from 4 wraps to 0.
      if (n > 0) highlight((selected_ - 1 + n) % n);
      return true;
    default:
      break;
  }
  bool ok = false;
  const int k = text.toInt(&ok);
  // Letters and empty text fail the conversion and go back to the window unused. "3" picks index
  // 2. A digit from 1 to 5 counts as used even when there are fewer commands and pick() ignores
  // it.
  if (!ok || k < 1 || k > 5) return false;
  pick(k - 1);
  return true;
}

}  // namespace dorv
