/*
 * Builds the labels, symbol buttons and panel that the settings sections are put together from.
 * Text goes through label and setTextColor, drawings through symbolPixmap, which symbolLabel and
 * iconButton share. Colours and pixmaps are worked out once, from the widget passed in, so a later
 * palette or pixel-ratio change does not reach them. Tile instead reads its palette again at each
 * paint.
 */
#include "settings/SectionParts.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <cmath>

#include "WidgetLook.h"
#include "platform/qt/Symbols.h"

namespace dorv::settings {

QColor primary(const QWidget& w) { return w.palette().color(QPalette::WindowText); }

QColor tertiary(const QWidget& w) {
  QColor c = primary(w);
  c.setAlphaF(0.5);
  return c;
}

void setTextColor(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::ButtonText, c);
  pal.setColor(QPalette::Text, c);
  w->setPalette(pal);
}

QLabel* label(const QString& text, double px, QFont::Weight weight, bool wrap) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(look::sized(px, weight));
  l->setWordWrap(wrap);
  return l;
}

QLabel* caption(const QWidget& ref, const QString& text, double px, bool wrap) {
  QLabel* l = label(text, px, QFont::Normal, wrap);
  setTextColor(l, look::secondary(ref));
  return l;
}

QFont monospaced(double px) {
  QFont f = look::sized(px);
  f.setStyleHint(QFont::Monospace);
  f.setFamily(QStringLiteral("monospace"));
  return f;
}

// A tab is a control character, not a space separator, so it is tested by itself. For a tab, a
// space, "a b" and a space, b stops at 2 and e at 5, and mid(2, 3) gives "a b". All-blank text
// gives an empty string.
QString trimSpacesAndTabs(const QString& s) {
  const auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
  qsizetype b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.mid(b, e - b);
}

QString plainToolTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  // Escaping makes the tags show as typed, and pre-wrap keeps the line breaks and runs of spaces
  // that markup would fold.
  return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QPixmap symbolPixmap(const QWidget& w, const QString& name, int side, const QColor& color) {
  const qreal dpr = w.devicePixelRatioF();
  // Rounded up to whole pixels: side 14 at ratio 1.25 is 17.5, so 18 are drawn.
  const QImage image = platform::symbolImage(name, int(std::ceil(side * dpr)), color);
  if (image.isNull()) return {};
  QPixmap pm = QPixmap::fromImage(image);
  pm.setDevicePixelRatio(dpr);
  return pm;
}

QLabel* symbolLabel(const QWidget& ref, const QString& name, int side, const QColor& color) {
  auto* l = new QLabel;
  l->setPixmap(symbolPixmap(ref, name, side, color));
  l->setFixedSize(side, side);
  return l;
}

QPushButton* iconButton(const QWidget& ref, const QString& symbol, const QString& toolTip, int side) {
  auto* b = new QPushButton;
  b->setFlat(true);
  b->setToolTip(toolTip);
  b->setCursor(Qt::PointingHandCursor);
  const QPixmap pm = symbolPixmap(ref, symbol, side, look::secondary(ref));
  if (pm.isNull()) {
    b->setText(toolTip);
  } else {
    b->setIcon(QIcon(pm));
    b->setIconSize(QSize(side, side));
    b->setFixedSize(side + 8, side + 8);
  }
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
  return b;
}

Tile::Tile(double radius, double opacity, QWidget* parent) : QWidget(parent), radius_(radius), opacity_(opacity) {}

void Tile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QColor fill = primary(*this);
  fill.setAlphaF(opacity_);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

namespace {
bool isReturn(QEvent* e) {
  const int key = static_cast<QKeyEvent*>(e)->key();
  return key == Qt::Key_Return || key == Qt::Key_Enter;
}
}  // namespace

bool PlainField::event(QEvent* e) {
  // Accepting the override claims Return before a window shortcut can take it; it then arrives as
  // a key press, which keyPressEvent swallows.
  if (e->type() == QEvent::ShortcutOverride && isReturn(e)) {
    e->accept();
    return true;
  }
  return QLineEdit::event(e);
}

void PlainField::keyPressEvent(QKeyEvent* e) {
  // The base class is not called, so Return emits neither returnPressed nor editingFinished here.
  if (isReturn(e)) {
    e->accept();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

void discard(QWidget* w) {
  if (!w) return;
  // Hidden first, then unparented, which also takes it out of the layout; the delete waits for the
  // event loop.
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

}  // namespace dorv::settings
