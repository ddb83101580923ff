#pragma once

#include "CaptionTranscript.h"

#include <QFont>
#include <QImage>
#include <QList>

// Burns live captions into a program frame: at most two boxes near the bottom, each with
// a speaker's current words on one or two balanced lines under the speaker's name.
// Main thread only (fonts). Text is laid out at 72 dpi, so a point is a frame pixel.
namespace VideoCaptionRenderer {

// The captioned frame (Format_ARGB32_Premultiplied); with no blocks, or when no bitmap can
// be made, the frame itself. The size is the host's caption size in points.
QImage render(const QList<CaptionBlock> &blocks, const QImage &frame, double fontSize, double at);

// The shipped faces, registered on first use so the output does not depend on the
// fonts a machine has installed.
QFont captionFont(double pointSize);
QFont labelFont(double pointSize);

} // namespace VideoCaptionRenderer
