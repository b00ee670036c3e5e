// The one registry of symbols Dorv draws itself, named by the symbol names
// the rest of the shell uses: "waveform", "ellipsis", "arrow.up" (the tray
// icons' glyphs), "sparkles" (the default polish-profile badge) and the
// built-in profiles' "message", "envelope" and "note.text", and the tray
// menu's item images "circle", "circle.dotted", "ellipsis.circle",
// "arrow.up.circle", "info.circle" and "text.quote", and the mini window's
// "xmark", "mic.fill", "stop.fill" and "gearshape", and the first-run
// wizard's "checkmark.circle.fill", "exclamationmark.triangle.fill" and
// "largecircle.fill.circle", and the settings window's tab images
// "keyboard", "cpu", "mic", "text.badge.checkmark", "wand.and.stars",
// "clock.arrow.circlepath", "stethoscope" and its "trash", "building",
// "person.2", "headphones", "person.crop.circle.badge.checkmark",
// "text.bubble", "lock.shield", "arrow.right", "magnifyingglass",
// "xmark.circle.fill", "doc.on.doc" and "plus", and the polish profiles'
// icons "text.bubble", "doc.text", "pencil.line", "quote.bubble",
// "character.book.closed", "bolt", "wand.and.stars", "globe", "briefcase",
// "graduationcap" and "heart.text.square". Each is drawn
// with QPainter in one colour, scaled to the box it is given, so it is sharp
// at any size and device pixel ratio.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

namespace dorv::platform {

bool hasSymbol(const QString& name);

// Paints the symbol into `box` (a square fits it best); false, and nothing
// painted, for a name not drawn here.
bool paintSymbol(QPainter& p, const QString& name, const QRectF& box, const QColor& color);

// The symbol on a transparent square image `side` pixels wide; a null image
// for a name not drawn here.
QImage symbolImage(const QString& name, int side, const QColor& color);

// The symbol as an icon of a few sizes (menu item images); a null icon for a
// name not drawn here.
QIcon symbolIcon(const QString& name, const QColor& color);

}  // namespace dorv::platform
