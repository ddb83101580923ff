#pragma once

#include "Models/FrameRegions.h"

#include <QImage>

class ProgramMediaEngine;

// Turns a decoded program frame into the frame that goes on air: pixelates the parts of
// the picture whose speakers are being censored at the frame's capture time, then burns
// in the captions when they are on. Used by every producer of program video (camera path,
// video page, preview). Main thread only.
namespace ProgramVideoRenderer {

using Regions = FrameRegions;
using ParticipantRegions = ParticipantFrameRegions;

// Side of the square pixelation blocks, in pixels.
inline constexpr int blockSize = 32;

// The frame to publish (Format_ARGB32_Premultiplied); the frame itself when nothing is
// censored and captions are off; a null image when the pixelated copy cannot be made.
QImage render(const QImage &frame, double at, const Regions &regions, const Regions &hostRegions,
              const ParticipantRegions &participantRegions, const ProgramMediaEngine &program);

} // namespace ProgramVideoRenderer
