#pragma once

#include <algorithm>
#include <cmath>

// The per-sample rule of a mix-minus: the feed sent back to the far end carries only the
// local voice, so the far end never hears itself; the program carries local and remote.
namespace MixMinus {

struct Frame {
    float send;
    float program;
};

namespace detail {
// A value that is infinite or not a number becomes silence rather than a full-scale
// sample.
inline float clampedSample(float value) {
    return std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
}
} // namespace detail

inline Frame frame(float local, float remote, bool muted, float localGain, float remoteGain) {
    const float l = muted ? 0.0f : local * localGain;
    const float p = l + remote * remoteGain;
    return {detail::clampedSample(l), detail::clampedSample(p)};
}

} // namespace MixMinus
