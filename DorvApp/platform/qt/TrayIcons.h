// Dorv's tray and application icons, drawn with QPainter and named by what
// they show: "waveform" (the application), "waveform.circle.fill",
// "ellipsis.circle.fill", "arrow.up.circle.fill",
// "waveform.badge.exclamationmark". Tray backgrounds can be light or dark, so
// every icon sits on a filled shape of the application colour; the glyphs on
// it come from the symbol registry (Symbols.h).
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace dorv::platform {

inline const QColor kDorvBlue(0x1e, 0x6f, 0xd9);

// A null icon for a name that is not drawn here.
QIcon drawTrayIcon(const QString& name);

// A menu item's image: a symbol of the registry in the menu's text colour,
// else one of the tray icons above; a null icon for any other name.
QIcon menuItemIcon(const QString& name);

// The application's own icon.
QIcon applicationIcon();

}  // namespace dorv::platform
