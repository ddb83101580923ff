/*
 * Pure arithmetic over one delay change: each answer compares t with the boundary and with the
 * request time one old delay before it, so any moment can be asked about without state.
 */
#include "Models/DelayTransition.h"

#include <algorithm>
#include <cmath>

double smoothStep(double p) {
    // A NaN counts as 0 like a negative p.
    p = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
    // At p = 0.5 this gives 0.25 × 2 = 0.5, the midpoint.
    return p * p * (3.0 - 2.0 * p);
}

double DelayTransition::added() const {
    return std::max(next - previous, 0.0);
}

bool DelayTransition::filling(double t) const {
    return previous <= next && boundary <= t && t < boundary + (next - previous);
}

double DelayTransition::bufferedDelay(double t) const {
    // With previous 2, next 5 and boundary 10, at t = 11 the buffer holds 11 − 10 + 2 = 3 s.
    return filling(t) ? t - boundary + previous : delayAt(t);
}

std::optional<int> DelayTransition::resumeCountdown(double t) const {
    if (boundary <= t && t < boundary + added())
        return static_cast<int>(std::ceil(boundary + added() - t));
    return std::nullopt;
}

bool DelayTransition::skipsVideoFrame(double capturedAt, double playingAt) const {
    return shrinks() && playingAt >= boundary && capturedAt < boundary - next;
}

std::optional<WaveformGap> DelayTransition::waveformGap(double t) const {
    if (!grows() || t >= boundary + added())
        return std::nullopt;
    const double r = requestTime();
    // Doubling makes the gap open fully within half a second of the request.
    return WaveformGap{r, added() * smoothStep((t - r) * 2.0)};
}

double DelayTransition::waveformDuration(double t) const {
    if (const auto gap = waveformGap(t))
        return delayAt(gap->captureTime) + gap->duration;
    if (next < previous && t >= boundary)
        return previous + (next - previous) * smoothStep((t - boundary) * 2.0);
    return delayAt(t);
}

std::optional<CaptureTimeRange> DelayTransition::pendingBufferCut(double t) const {
    const double r = requestTime();
    if (!shrinks() || t < r || t >= boundary)
        return std::nullopt;
    return CaptureTimeRange{r, std::min(boundary - next, t)};
}
