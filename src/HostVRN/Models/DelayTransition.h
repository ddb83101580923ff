#pragma once

#include "CaptureTimeRange.h"

#include <optional>

// The gap a growing delay opens in the capture-time waveform.
struct WaveformGap {
    double captureTime = 0;
    double duration = 0;
    bool operator==(const WaveformGap &) const = default;
};

// One scheduled change of the program delay: the output plays `previous` before
// `boundary` and `next` from it on. All times are host-clock seconds.
struct DelayTransition {
    double previous = 0;
    double next = 0;
    double boundary = 0;

    bool operator==(const DelayTransition &) const = default;

    // How much a growth adds (0 for a shrink).
    double added() const;
    // When the change was requested: the boundary lies one old delay later.
    double requestTime() const { return boundary - previous; }
    bool grows() const { return previous < next; }
    bool shrinks() const { return previous > next; }

    double delayAt(double t) const { return t < boundary ? previous : next; }
    // While a growing delay fills, the buffer holds one more second each second.
    bool filling(double t) const;
    // The delay the buffer actually holds at t.
    double bufferedDelay(double t) const;

    std::optional<int> resumeCountdown(double t) const;
    bool skipsVideoFrame(double capturedAt, double playingAt) const;
    std::optional<WaveformGap> waveformGap(double t) const;
    double waveformDuration(double t) const;
    std::optional<CaptureTimeRange> pendingBufferCut(double t) const;
    // When a pending change stops being pending.
    double completionTime() const { return boundary + added(); }
};

// Ease used by the waveform animations: p limited to 0...1, then p²(3 − 2p).
double smoothStep(double p);
