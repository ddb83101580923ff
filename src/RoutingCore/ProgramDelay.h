#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// The constants of the delay system, shared by audio and video so both hold back the
// program by the same amount, and the one conversion of seconds to timeline frames.
namespace ProgramDelay {

// The standard program delay, in force whenever the dump delay is off.
inline constexpr double seconds = 1;
// The longest dump delay.
inline constexpr double maximumSeconds = 30;
// Frames per second of the media timeline and of every program audio stream.
inline constexpr double sampleRate = 48'000;
// Frame rate of the program video.
inline constexpr double videoFramesPerSecond = 30;
// Ring capacity of the media timeline (32 s), also the longest read for recognition.
inline constexpr int audioCapacityFrames = 1'536'000;
// Capacity of every video sync buffer (31 s).
inline constexpr int videoCapacityFrames = 930;

static_assert(audioCapacityFrames == static_cast<int>((maximumSeconds + 2) * sampleRate));
static_assert(videoCapacityFrames == static_cast<int>((maximumSeconds + 1) * videoFramesPerSecond));

// Seconds to frames at sampleRate, truncated and kept inside the target type (0 for NaN or
// negative). Real-time safe.
template <typename T> T truncatedFrames(double seconds) noexcept {
    const double frames = std::trunc(seconds * sampleRate);
    if (!(frames > 0))
        return 0;
    if (frames >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(frames);
}

// Seconds to frames at sampleRate, nearest with halves away from zero, 0 for NaN or
// negative. Real-time safe.
inline uint64_t roundedFrames(double seconds) noexcept {
    const double frames = std::round(seconds * sampleRate);
    if (!(frames > 0))
        return 0;
    if (frames >= 18446744073709551615.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(frames);
}

} // namespace ProgramDelay
