#pragma once

// A window with a web page in it is composited through OpenGL: every repaint of any widget
// in it sends the whole window, page included, through the GL renderer. Where that renderer
// is the software one, this costs far more than painting the window with the raster engine
// (the page is rendered in software either way), so there the pages are put on Qt Quick's
// software renderer. Main thread, after the application object exists and before the first
// web view; QT_QUICK_BACKEND, when set, decides instead. Returns whether it chose software.
namespace WebCompositing {

bool chooseForThisMachine();

} // namespace WebCompositing
