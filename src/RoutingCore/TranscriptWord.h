#pragma once

#include <QString>

// One recognised word with the host-clock seconds of its first and last sound.
struct TranscriptWord {
    // As the recognizer wrote it, punctuation and capitals included.
    QString text;
    double start = 0;
    double end = 0;

    bool operator==(const TranscriptWord &) const = default;

    // True when the normalised text is one of the built-in default words; the user's
    // edited list plays no part here.
    bool profane() const;

    // The text shown in captions: a fixed mask for a profane word when filtering.
    QString caption(bool filterProfanity) const;
};
