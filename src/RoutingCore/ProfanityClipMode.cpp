#include "ProfanityClipMode.h"

#include <algorithm>
#include <cmath>

namespace {

// Padding around an entire word, so its onset and tail are covered too.
constexpr double leadSeconds = 0.12;
constexpr double tailSeconds = 0.18;
// The part of a word left unbleeped in the minimal mode: 1 - 0.7 in double precision.
constexpr double minimalUncoveredFraction = 1.0 - 0.7;
static_assert(minimalUncoveredFraction == 0.30000000000000004);

} // namespace

QString rawValue(ProfanityClipMode mode) {
    switch (mode) {
    case ProfanityClipMode::entire:
        return QStringLiteral("Entire words");
    case ProfanityClipMode::middle:
        return QStringLiteral("Minimal");
    }
    return {};
}

std::optional<ProfanityClipMode> profanityClipModeFromRawValue(const QString &text) {
    for (ProfanityClipMode mode : allProfanityClipModes) {
        if (rawValue(mode) == text) {
            return mode;
        }
    }
    return std::nullopt;
}

std::optional<CaptureTimeRange> interval(ProfanityClipMode mode, const TranscriptWord &word) {
    const double start = word.start;
    const double end = word.end;
    if (!std::isfinite(start) || !std::isfinite(end) || start >= end) {
        return std::nullopt;
    }
    CaptureTimeRange range;
    switch (mode) {
    case ProfanityClipMode::entire:
        range = {std::max(start - leadSeconds, 0.0), end + tailSeconds};
        break;
    case ProfanityClipMode::middle: {
        const double d = (end - start) * minimalUncoveredFraction * 0.5;
        range = {start + d, end - d};
        break;
    }
    }
    // A word wholly before time zero, or times so large that the arithmetic overflows,
    // would give a reversed or infinite range.
    if (!std::isfinite(range.lower) || !std::isfinite(range.upper) || range.lower > range.upper) {
        return std::nullopt;
    }
    return range;
}
