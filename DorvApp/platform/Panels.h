// Floating panels that never take the keyboard focus (the status capsule,
// the mini window):
// what the desktop is told about such a window beyond Qt's window flags, and
// whether the desktop blends a window's transparent pixels with what lies
// behind it. Main thread only.
#pragma once

class QWidget;

namespace dorv::platform {

class Panels {
 public:
  virtual ~Panels() = default;
  // Before its first show: the top-level `window` is on every desktop,
  // stays above other windows and is left out of taskbars and pagers.
  virtual void prepare(QWidget* window) = 0;
  // The same for a card the user keeps beside their work (the mini
  // window): on every desktop and out of taskbars and pagers, but at the
  // normal level, so other windows may cover it.
  virtual void prepareCard(QWidget* window) = 0;
  // A compositing manager runs. Without one, transparent pixels show black
  // and a window that is not rectangular needs a shape (QWidget::setMask).
  virtual bool compositing() = 0;
};

}  // namespace dorv::platform
