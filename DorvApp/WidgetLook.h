// What the shell's own windows share in how they draw text: fonts by pixel
// size and the palette's accent and secondary colours.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

namespace dorv::look {

inline QFont sized(double px, QFont::Weight weight = QFont::Normal) {
  QFont f;
  f.setPixelSize(static_cast<int>(px));
  f.setWeight(weight);
  return f;
}

inline QColor accent(const QWidget& w) { return w.palette().color(QPalette::Highlight); }
inline QColor secondary(const QWidget& w) { return w.palette().color(QPalette::PlaceholderText); }

// Warnings and the hot key while it is being recorded.
inline const QColor kOrange(0xff, 0x95, 0x00);
// The settings window's toast: the status capsule's dark fill, light text.
inline const QColor kToastFill = QColor::fromRgbF(0.22f, 0.22f, 0.24f, 0.94f);
inline const QColor kToastText = QColor::fromRgbF(1, 1, 1, 0.95f);

}  // namespace dorv::look
