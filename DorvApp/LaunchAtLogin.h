// The launch-at-login switch of the settings window: registers Dorv with
// the desktop session or takes it out again. Main thread only.
#pragma once

#include "platform/AutostartEntry.h"

namespace dorv {

// True on success. A refusal is logged once with the desktop's reason and
// changes nothing else; the caller decides what the user sees.
bool setAutostartEnabled(platform::AutostartEntry& item, bool enabled);

}  // namespace dorv
