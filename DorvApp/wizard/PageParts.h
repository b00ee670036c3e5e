// What the first-run wizard's pages are drawn with: their colours, plain
// text labels, symbols, link buttons and the faint tiles behind groups.
// Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <cmath>
#include <optional>

#include "WidgetLook.h"
#include "platform/qt/Symbols.h"

namespace dorv::wizard {

inline const QColor kOrange(255, 149, 0);
inline const QColor kGreen(40, 167, 69);

using look::accent;
using look::secondary;
using look::sized;
inline QColor primary(const QWidget& w) { return w.palette().color(QPalette::WindowText); }

inline void setTextColor(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::ButtonText, c);
  w->setPalette(pal);
}

// A label of plain text (what it shows may come from the core).
inline QLabel* label(const QString& text, double px, std::optional<QColor> color = std::nullopt, bool wrap = false,
                     QFont::Weight weight = QFont::Normal) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(sized(px, weight));
  l->setWordWrap(wrap);
  if (color) setTextColor(l, *color);
  return l;
}

inline QLabel* secondaryLabel(const QWidget& page, const QString& text, double px, bool wrap = false) {
  return label(text, px, secondary(page), wrap);
}

// A symbol drawn at `side` points, sharp at the screen's pixel ratio.
inline QPixmap symbolPixmap(const QWidget& w, const QString& name, int side, const QColor& color) {
  const qreal dpr = w.devicePixelRatioF();
  QPixmap pm = QPixmap::fromImage(platform::symbolImage(name, int(std::ceil(side * dpr)), color));
  pm.setDevicePixelRatio(dpr);
  return pm;
}

// A button drawn as a link: accent text, no chrome.
inline QPushButton* linkButton(const QString& text, double px) {
  auto* b = new QPushButton(text);
  b->setFlat(true);
  b->setFont(sized(px));
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::TabFocus);
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(highlight); }"));
  return b;
}

inline QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// A faint rounded panel (corner radius 8, the text colour at 4 %) behind
// its children.
class Tile : public QWidget {
 public:
  explicit Tile(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = primary(*this);
    fill.setAlphaF(0.04);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
};

// A label with a symbol before its text, in one colour.
class SymbolLabel final : public QWidget {
 public:
  SymbolLabel(const QString& symbol, const QString& text, double px, const QColor& color) : symbol_(symbol) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    icon_ = new QLabel;
    icon_->setPixmap(symbolPixmap(*this, symbol, int(px + 1), color));
    text_ = label(text, px, color, true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Level with the first line of a text that may wrap (Chinese glyphs
    // come from a fallback font with taller lines).
    QLabel oneLine(QStringLiteral("已"));
    oneLine.setFont(text_->font());
    icon_->setFixedHeight(oneLine.sizeHint().height());
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
  }
  void setText(const QString& text) { text_->setText(text); }
  QString text() const { return text_->text(); }

 private:
  QString symbol_;
  QLabel* icon_ = nullptr;
  QLabel* text_ = nullptr;
};

}  // namespace dorv::wizard
