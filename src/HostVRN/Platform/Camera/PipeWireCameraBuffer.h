#pragma once

#include "Platform/Camera/CameraSystem.h"

#include <cstdint>
#include <vector>

struct spa_buffer;

// A PipeWire camera's buffers are shared with the camera's producer, which chooses the sizes
// they claim and may rewrite them at any time. Pictures are read from them only through here.
namespace PipeWireCameraBuffer {

// Whether every block of a buffer just added to the stream is backed by its file for all it
// claims to hold, and stays so: a memfd sealed against shrinking, a DMA buffer (whose size
// never changes), or memory of this process. A block mapped past its file's end would kill
// the reading thread.
bool isBacked(const spa_buffer &buffer);

// Copies the picture the buffer holds into `copy` (kept between pictures) and describes it in
// `picture`, which then points into `copy` only: nothing is read twice from the producer's
// memory. Only what the conversion reads is copied (the rows of each plane, packed; MJPEG's
// compressed bytes, up to a bound), whatever size the chunks claim. False, leaving the
// picture unusable, when a block it needs is missing, empty, lies outside its mapping or does
// not hold the rows read from it. Planar pictures come out with each plane apart.
bool copyPicture(const spa_buffer &buffer, CameraPixelFormat format, int width, int height,
                 std::vector<uint8_t> &copy, RawCameraPicture &picture);

} // namespace PipeWireCameraBuffer
