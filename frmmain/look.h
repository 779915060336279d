#pragma once

// How the window looks: its faces, the logo and lamp drawings, the frame style and where it opens.
// Nothing here knows the link, the command cycle or the settings file.

#include <initializer_list>

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

class QGroupBox;
class QWidget;

namespace sgpanel {

// Latin letters and digits come from this serif face, where l, 1 and I differ; the Song face's own Latin
// glyphs make "Slave ID" read "S1ave ID".
inline const QString LatinFace = QStringLiteral("Liberation Serif");

// The Song (Ming) faces of fonts-arphic-uming that draw the Chinese ("宋体" on the module's own
// software); the CN face carries the simplified glyphs.
QStringList SongFaces();

// The window's font, 9 pt: the Latin from LatinFace and the Chinese from the Song faces. Set on the window
// before its controls are made, whose .ui fonts carry only their size and weight: every control then
// inherits its faces and each font is resolved once, in its final form.
QFont WindowFont();

// The point sizes the .ui file's whole points cannot hold (10.5 pt, 14.25 pt): each control's from its
// songPointSize property. Then the labels without a box of their own size themselves to their caption.
void ApplyFaces(QWidget& window);

// Fusion's grey tint inside a frame becomes the window's own white, with a plain border.
void ApplyFrameStyle(std::initializer_list<QGroupBox*> frames, QWidget& owner);

// The logo of Picture1(0) and the window icon: the build's image, or the panel's own drawing.
QPixmap LogoPixmap(int size);

// A filled circle as wide as the lamp, in the middle of its box.
QPixmap LampPixmap(QSize box, const QColor& colour);

// Where a window whose frame is `frame` opens on a screen whose free area is `available`: centred, but
// never with its top-left corner (and so its title bar) above or left of the free area, so a window larger
// than the screen can still be moved and closed.
QPoint StartPosition(QSize frame, const QRect& available);

// Where a box of size `box` opens so that it leaves `control` (both in screen coordinates) in view: just
// below it, else above, else to its right, else to its left, kept inside the free area `available`.
QPoint BoxBeside(const QRect& control, QSize box, const QRect& available);

}  // namespace sgpanel
