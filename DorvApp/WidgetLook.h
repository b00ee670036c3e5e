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

}  // namespace dorv::look
