// Panels on X11: the EWMH states of a status window (_NET_WM_STATE sticky,
// above (not for a card), skip taskbar, skip pager; _NET_WM_DESKTOP all
// desktops), written
// on the unmapped window, where Qt merges them with its own when it maps
// it; a compositor is the owner of the _NET_WM_CM_S<screen> selection. Off
// X11 (an offscreen platform) there is nothing to tell and no compositor.
#pragma once

#include <memory>

#include "platform/Panels.h"
#include "platform/x11/X11.h"

namespace dorv::platform {

class X11Panels final : public Panels {
 public:
  X11Panels();
  void prepare(QWidget* window) override;
  void prepareCard(QWidget* window) override;
  bool compositing() override;

 private:
  void setStates(QWidget* window, bool above);
  // Opened at first use: the desktop is made before the application object.
  x11::Display* display();
  std::shared_ptr<x11::Display> display_;
  bool opened_ = false;
};

}  // namespace dorv::platform
