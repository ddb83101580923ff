/*
 * Writes one text line per frame to the file given to open. send does nothing until open has
 * succeeded, and the file is closed with the object.
 */
#include "RecordingPublisher.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace hostvrn::camera {

RecordingPublisher::~RecordingPublisher() {
    if (file_)
        std::fclose(file_);
}

std::string RecordingPublisher::open(const std::string &path) {
    // The "e" mode flag opens the file close-on-exec.
    file_ = std::fopen(path.c_str(), "we");
    if (!file_)
        return "Cannot write " + path + ": " + std::strerror(errno) + ".";
    return {};
}

void RecordingPublisher::send(const PixelFrame &frame, std::int64_t presentationTimeNs,
                              std::int64_t) {
    if (!file_)
        return;
    std::fprintf(file_, "frame %" PRId64 " %dx%d %08" PRIX32 "\n", presentationTimeNs, frame.width,
                 frame.height, frame.pixel(frame.width / 2, frame.height / 2));
    // Each line is flushed at once, so the file is complete up to the last frame even if the
    // process ends abruptly.
    std::fflush(file_);
}

} // namespace hostvrn::camera
