#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

// How the application's secondary windows and sheets behave on a desktop: where they open
// and the keys that close them. Main thread only.
namespace WindowBehaviour {

// The frame of a window of the given size (decorations outside it as given): centred on
// the anchor, shrunk to the available area but not below the minimum, and moved into it,
// its top-left corner first when it cannot fit.
QRect placed(QSize size, QSize minimum, QMargins decorations, QRect anchor, QRect available);

// Places the window before it shows: centred on its parent's window, or else on the active
// window or the screen (moved by `shift` from there), fitted to that screen's available
// area. A minimum size larger than that area is lowered to it, so the window fits whole.
void place(QWidget *window, QPoint shift = {});

// The size a window's content may take on the screen it opens on: the available area less
// the window's frame.
QSize room(QWidget *window);

// The decorations the window manager draws around the window: its own once it has them,
// else (before it is first shown) those of the window it opens over.
QMargins decorations(QWidget *window);

// The screen a window opens on: that of the window it opens over, else its own.
QScreen *screenFor(QWidget *window);

// Ctrl+W closes the window, and Escape too when asked; Escape on an open list (or menu) in it
// closes only the list.
void addCloseKeys(QWidget *window, bool escape);

// Ctrl+Q in a sheet runs the quit command of the window the sheet belongs to, which the
// sheet's modality would otherwise hold back; in a window of its own, that of any window
// that has one.
void passQuitKey(QWidget *sheet);

// Tab order across parts of one window: every control of the first part, then of the
// next, each part keeping its own order. Parts may be absent (null).
void orderTabs(const QList<QWidget *> &parts);

} // namespace WindowBehaviour
