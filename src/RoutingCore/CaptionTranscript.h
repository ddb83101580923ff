#pragma once

#include "TranscriptWord.h"

#include <QList>
#include <QString>
#include <limits>
#include <optional>

// A short stable phrase of one speaker, shown as one caption.
struct CaptionCue {
    // Never empty, in time order.
    QList<TranscriptWord> words;

    double start() const { return words.isEmpty() ? 0 : words.first().start; }
    double end() const { return words.isEmpty() ? 0 : words.last().end; }

    bool operator==(const CaptionCue &other) const { return words == other.words; }
};

// What the caption renderer draws: a speaker label and the words of its current cue.
struct CaptionBlock {
    QString speaker;
    QList<TranscriptWord> words;

    // The words' texts joined with single spaces.
    QString text() const;
};

// Turns the overlapping passes of a recognizer over one audio source into a growing list
// of stable caption cues. Words near a pass's window end are still unstable, so they are
// committed only once they lie a lag behind it; words repeated by later passes are not
// taken again; old material is pruned.
class CaptionTranscript {
public:
    const QList<CaptionCue> &cues() const { return m_cues; }
    // Words received but not yet committed, by start.
    const QList<TranscriptWord> &pending() const { return m_pending; }
    // The end of the last word committed into a cue; minus infinity before the first.
    double committedThrough() const { return m_committedThrough; }

    // Takes the words of one recognizer pass over windowStart...windowEnd (host-clock
    // seconds). A pass whose window, lag or phrase limit is not finite is ignored.
    void ingest(const QList<TranscriptWord> &words, double windowStart, double windowEnd,
                double stabilizationLag, double maximumPhraseDuration);

    // The cue to show at host time t: the newest cue that has started, for up to 6 s
    // after its last word.
    std::optional<CaptionCue> cue(double t) const;

private:
    QList<TranscriptWord> freshWords(const QList<TranscriptWord> &words) const;
    void commit(double windowEnd, double stabilizationLag, double maximumPhraseDuration);

    QList<CaptionCue> m_cues;
    QList<TranscriptWord> m_pending;
    double m_committedThrough = -std::numeric_limits<double>::infinity();
};
