// Small pieces the settings sections share: labels in the window's text
// styles (every label is plain text, since most show data), a faint rounded
// panel, buttons that show a drawn symbol, and a field whose Return only
// ends the edit. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <optional>

namespace dorv::settings {

// Text sizes in pixels, after the desktop's text styles.
inline constexpr double kHeadline = 15;
inline constexpr double kBody = 13;
inline constexpr double kCallout = 12;
inline constexpr double kCaption = 11;
inline constexpr double kCaption2 = 10;

inline const QColor kOrange{255, 149, 0};

QColor primary(const QWidget& w);
// The primary colour at half strength: the faintest text (an arrow between
// two words).
QColor tertiary(const QWidget& w);
void setTextColor(QWidget* w, const QColor& c);

// A plain-text label.
QLabel* label(const QString& text, double px, QFont::Weight weight = QFont::Normal, bool wrap = false);
// A plain-text label in the secondary colour (`ref` gives the palette).
QLabel* caption(const QWidget& ref, const QString& text, double px = kCaption, bool wrap = false);
// A font of digits that line up (and of monospaced text fields).
QFont monospaced(double px);

// Spaces (every Unicode space separator) and tabs off both ends; line
// breaks stay.
QString trimSpacesAndTabs(const QString& s);

// A tool tip shown exactly as written, also when it looks like markup.
QString plainToolTip(const QString& text);

// The symbol at `side` points, sharp at the widget's pixel ratio; a null
// pixmap for a name the registry does not draw.
QPixmap symbolPixmap(const QWidget& w, const QString& name, int side, const QColor& color);
// A label showing only a symbol.
QLabel* symbolLabel(const QWidget& ref, const QString& name, int side, const QColor& color);
// A borderless button showing a symbol with a tool tip; the tool tip's text
// stands in when the symbol is not drawn.
QPushButton* iconButton(const QWidget& ref, const QString& symbol, const QString& toolTip, int side = 14);

// A faint rounded panel behind its children: the text colour at `opacity`.
class Tile : public QWidget {
 public:
  explicit Tile(double radius = 8, double opacity = 0.04, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  double radius_;
  double opacity_;
};

// A line edit whose Return (and Enter) only ends the edit: it never
// presses a button of the window.
class PlainField final : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
};

// Removes a widget from its layout at once and deletes it later: the
// button whose click led here may still be on the stack.
void discard(QWidget* w);

}  // namespace dorv::settings
