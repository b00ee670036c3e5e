// For the desktop tests of synthesised keys: which keys the X server holds
// down, keys held on the user's own keyboard device (not the XTEST device
// that xdotool and Dorv share), and every core kept busy for a while.
#pragma once

#include <QByteArray>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/Child.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dorv::testing {

// The names of the keys the server holds down now (XQueryKeymap).
inline std::vector<std::string> keysDown() {
  std::vector<std::string> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {"<no display>"};
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (int kc = 8; kc < 256; ++kc) {
    if (!((keys[kc / 8] >> (kc % 8)) & 1)) continue;
    const KeySym ks = XkbKeycodeToKeysym(d, static_cast<KeyCode>(kc), 0, 0);
    const char* name = ks ? XKeysymToString(ks) : nullptr;
    out.emplace_back(name ? name : std::to_string(kc));
  }
  XCloseDisplay(d);
  return out;
}

// Keys pressed on the test desktop's own keyboard device, as a user's hands
// would: XTEST sends them as that device's events.
class UserKeyboard {
 public:
  UserKeyboard() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count && !device_; ++i) {
      if (devices[i].use == XISlaveKeyboard && !QByteArray(devices[i].name).contains("XTEST")) {
        device_ = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid));
      }
    }
    if (devices) XIFreeDeviceInfo(devices);
  }
  ~UserKeyboard() {
    for (KeySym ks : held_) key(ks, false);
    if (device_) XCloseDevice(display_, device_);
    if (display_) XCloseDisplay(display_);
  }
  UserKeyboard(const UserKeyboard&) = delete;
  UserKeyboard& operator=(const UserKeyboard&) = delete;

  bool ready() const { return device_ != nullptr; }
  void key(KeySym ks, bool down) {
    if (!device_) return;
    XTestFakeDeviceKeyEvent(display_, device_, XKeysymToKeycode(display_, ks), down ? True : False, nullptr, 0,
                            CurrentTime);
    XSync(display_, False);
    if (down) {
      held_.push_back(ks);
    } else {
      std::erase(held_, ks);
    }
  }

 private:
  Display* display_;
  XDevice* device_ = nullptr;
  std::vector<KeySym> held_;
};

// Every core busy (stress-ng) while alive, and for at most two minutes.
class BusyCores {
 public:
  BusyCores() : stress_({"/usr/bin/stress-ng", "--quiet", "--cpu", "0", "--timeout", "120s"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the workers start
  }
  bool running() { return stress_.started() && !stress_.waitExit(std::chrono::milliseconds(0)); }
  ~BusyCores() {
    stress_.signal(SIGTERM);
    stress_.waitExit(std::chrono::seconds(10));
  }

 private:
  Child stress_;
};

}  // namespace dorv::testing
