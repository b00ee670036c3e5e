// Icons for the symbol names the shell uses (the status item's "waveform",
// "waveform.circle.fill", ...), drawn here because this desktop has no
// symbol font. Tray backgrounds can be light or dark, so the icons sit on a
// filled shape of the application colour instead of being monochrome.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace dorv::platform {

inline const QColor kDorvBlue(0x1e, 0x6f, 0xd9);

// A null icon for a name that is not drawn here.
QIcon symbolIcon(const QString& name);

// The application's own icon.
QIcon applicationIcon();

}  // namespace dorv::platform
