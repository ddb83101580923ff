#pragma once

#include "CaptureTimeRange.h"
#include "TranscriptWord.h"

#include <QString>
#include <array>
#include <optional>

// Which stretch of a profane word is bleeped. The raw value is both the stored setting
// and the label shown.
enum class ProfanityClipMode { entire, middle };

inline constexpr std::array<ProfanityClipMode, 2> allProfanityClipModes{ProfanityClipMode::entire,
                                                                        ProfanityClipMode::middle};

// "Entire words" or "Minimal".
QString rawValue(ProfanityClipMode mode);

// None for any text that names no clip mode.
std::optional<ProfanityClipMode> profanityClipModeFromRawValue(const QString &rawValue);

// The host-clock range to bleep for a word; none when the word's times are not finite,
// it has no duration, or no part of the range lies at or after time zero.
std::optional<CaptureTimeRange> interval(ProfanityClipMode mode, const TranscriptWord &word);
