#pragma once

// A closed range of host-clock seconds, lower <= upper: dumps, censor records,
// pixelation ranges, redactions and bleeped stretches of words.
struct CaptureTimeRange {
    double lower = 0;
    double upper = 0;

    bool contains(double t) const { return lower <= t && t <= upper; }
    bool overlaps(const CaptureTimeRange &other) const {
        return lower <= other.upper && other.lower <= upper;
    }
    bool operator==(const CaptureTimeRange &) const = default;
};
