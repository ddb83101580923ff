#pragma once

// The constants of the delay system, shared by audio and video so both hold back the
// program by the same amount.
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

} // namespace ProgramDelay
