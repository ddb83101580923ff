#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

// How the application's secondary windows and sheets behave on a desktop: where they open
// and the keys that close them. Main thread only.
namespace WindowBehaviour {

// The frame of a window of the given size (decorations outside it as given): centred on
// the anchor, shrunk to the available area but not below the minimum, and moved into it,
// its top-left corner first when it cannot fit.
QRect placed(QSize size, QSize minimum, QMargins decorations, QRect anchor, QRect available);

// Places the window before it shows: centred on its parent's window, or else on the active
// window or the screen, fitted to that screen's available area.
void place(QWidget *window);

// Ctrl+W closes the window, and Escape too when asked.
void addCloseKeys(QWidget *window, bool escape);

} // namespace WindowBehaviour
