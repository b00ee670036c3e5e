// Dorv's own controls as accessible elements, read and written through Qt's
// in-process accessibility: the same interfaces Qt's bridge offers other
// applications on the bus, asked directly. Asking our own bridge over the
// bus would be a blocking call from the main thread to itself, answered
// only when its time bound runs out. Offsets are counted in Unicode scalars,
// as the bus counts them. Main thread only.
#pragma once

#include <QObject>
#include <memory>

#include "platform/Accessibility.h"

namespace dorv::platform {

// The element of one of Dorv's widgets; none for a null object. It follows
// the widget and reads as absent (no value, no rectangle) once it is gone.
std::shared_ptr<AccessibleElement> ownElement(QObject* object);
// The widget that has the keyboard focus in Dorv's active window; none when
// no window of Dorv's has it.
std::shared_ptr<AccessibleElement> ownFocusedElement();

}  // namespace dorv::platform
