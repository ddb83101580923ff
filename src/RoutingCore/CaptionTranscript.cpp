/*
 * Builds caption cues from overlapping recognizer passes. ingest() drops words that fall behind
 * the committed point or repeat a word of the last four cues. It merges the rest with the older
 * pending words that lie before the new window and hands the sorted list to commit(). commit()
 * cuts cues from the front of that list, moves m_committedThrough forward and leaves the unclosed
 * tail pending. ingest() then prunes old cues and pending words, and cue() picks what to show from
 * m_cues.
 */
#include "CaptionTranscript.h"

#include "Graphemes.h"
#include "ProfanityEntry.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace {

// How far a pass may reach back over committed audio before a word counts as old.
constexpr double committedEndMargin = 0.025;
constexpr double committedStartMargin = 0.05;
// A word is the same as a recent one when it starts this close and overlaps it enough.
constexpr double repeatStartDistance = 0.35;
constexpr double repeatOverlapLimit = 0.08;
// Phrase limits, in user-perceived characters and seconds.
constexpr int maximumCueCharacters = 63;
constexpr int commaCloseCharacters = 31;
constexpr double pauseSeconds = 0.45;
// How long cues and pending words are kept behind the window's end.
constexpr double cueRetentionSeconds = 45;
constexpr double pendingRetentionSeconds = 16;
// How long a cue stays on screen after its last word.
constexpr double cueHoldSeconds = 6;
// The recent cues whose words a new pass must not repeat.
constexpr qsizetype recentCueCount = 4;

QString joinedText(const QList<TranscriptWord> &words) {
    QStringList texts;
    texts.reserve(words.size());
    for (const TranscriptWord &word : words) {
        texts.append(word.text);
    }
    return texts.join(QLatin1Char(' '));
}

// True when the last character, after closing quotes and brackets are stripped from both ends, is
// . ! ? or ;. For example, done." ends a sentence, but a lone quote mark does not.
bool endsSentence(const QString &text) {
    static const QString closingMarks = QStringLiteral("\"'\u201D\u2019)]");
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && closingMarks.contains(text[first])) {
        ++first;
    }
    while (last > first && closingMarks.contains(text[last - 1])) {
        --last;
    }
    if (first == last) {
        return false;
    }
    const QChar c = text[last - 1];
    return c == u'.' || c == u'!' || c == u'?' || c == u';';
}

// A repeat needs the same normalized text, starts less than 0.35 s apart, and an overlap above the
// smaller of 80 ms and half the shorter word. For example, 1.00–1.30 against 1.10–1.40 overlaps
// 0.20 s, which is above min(0.08, 0.15), so it repeats.
bool repeats(const TranscriptWord &word, const QString &key, const TranscriptWord &recent) {
    if (std::fabs(word.start - recent.start) >= repeatStartDistance ||
        ProfanityEntry::normalize(recent.text) != key) {
        return false;
    }
    const double overlap = std::min(word.end, recent.end) - std::max(word.start, recent.start);
    const double shorter = std::min(word.end - word.start, recent.end - recent.start);
    return overlap > std::min(repeatOverlapLimit, shorter / 2);
}

} // namespace

QString CaptionBlock::text() const {
    return joinedText(words);
}

QList<TranscriptWord> CaptionTranscript::freshWords(const QList<TranscriptWord> &words) const {
    QList<TranscriptWord> recent;
    for (qsizetype i = std::max<qsizetype>(m_cues.size() - recentCueCount, 0); i < m_cues.size();
         ++i) {
        recent.append(m_cues[i].words);
    }
    const double c = m_committedThrough;
    QList<TranscriptWord> fresh;
    for (const TranscriptWord &word : words) {
        // Keeps words of positive finite length that end more than 25 ms past m_committedThrough
        // and start no more than 50 ms before it. Before the first commit that bound is minus
        // infinity, so only the length checks apply.
        if (!std::isfinite(word.start) || !std::isfinite(word.end) || word.start >= word.end ||
            word.end <= c + committedEndMargin || word.start < c - committedStartMargin) {
            continue;
        }
        const QString key = ProfanityEntry::normalize(word.text);
        const bool repeated = std::any_of(recent.cbegin(), recent.cend(),
                                          [&](const auto &r) { return repeats(word, key, r); });
        if (!repeated) {
            fresh.append(word);
        }
    }
    return fresh;
}

void CaptionTranscript::ingest(const QList<TranscriptWord> &words, double windowStart,
                               double windowEnd, double stabilizationLag,
                               double maximumPhraseDuration) {
    if (!std::isfinite(windowStart) || !std::isfinite(windowEnd) ||
        !std::isfinite(stabilizationLag) || !std::isfinite(maximumPhraseDuration)) {
        return;
    }
    const QList<TranscriptWord> fresh = freshWords(words);

    // Pending words inside the new window give way to the new pass's reading of that audio.
    QList<TranscriptWord> pending;
    // Old pending words that end before the new window are kept unless a cue has already committed
    // past them. The others are replaced by the new pass's words.
    for (const TranscriptWord &word : m_pending) {
        if (word.end < windowStart && word.end > m_committedThrough) {
            pending.append(word);
        }
    }
    pending.append(fresh);
    std::stable_sort(
        pending.begin(), pending.end(),
        [](const TranscriptWord &a, const TranscriptWord &b) { return a.start < b.start; });
    m_pending = std::move(pending);

    commit(windowEnd, stabilizationLag, maximumPhraseDuration);

    m_cues.removeIf(
        [&](const CaptionCue &cue) { return cue.end() < windowEnd - cueRetentionSeconds; });
    m_pending.removeIf(
        [&](const TranscriptWord &word) { return word.end < windowEnd - pendingRetentionSeconds; });
}

void CaptionTranscript::commit(double windowEnd, double lag, double maximumPhraseDuration) {
    qsizetype cueBegin = 0;
    QList<TranscriptWord> current;
    for (qsizetype i = 0; i < m_pending.size(); ++i) {
        const TranscriptWord &word = m_pending[i];
        const double e = word.end;
        // The first word, in start order, that is still within lag of the window end stops the
        // walk, even if later words end earlier.
        if (e > windowEnd - lag) {
            break;
        }
        current.append(word);
        const qsizetype length = graphemeCount(joinedText(current));
        // With no next word, the test is the same lag condition the break has just passed, so the
        // last reachable word closes its cue.
        const bool pause = i + 1 < m_pending.size() ? m_pending[i + 1].start - e >= pauseSeconds
                                                    : windowEnd - e >= lag;
        const bool closes =
            length > maximumCueCharacters || pause || endsSentence(word.text) ||
            (word.text.endsWith(QLatin1Char(',')) && length > commaCloseCharacters) ||
            e - current.first().start >= maximumPhraseDuration;
        if (closes) {
            m_cues.append(CaptionCue{current});
            m_committedThrough = e;
            current.clear();
            cueBegin = i + 1;
        }
    }
    // Only words up to the last closed cue are removed. An unclosed run stays pending and is read
    // again with the next pass.
    m_pending.remove(0, cueBegin);
}

// Only the newest cue that has started is considered. Once t is past its end plus the hold,
// nothing is shown, even if an older cue ended later.
std::optional<CaptionCue> CaptionTranscript::cue(double t) const {
    for (auto it = m_cues.crbegin(); it != m_cues.crend(); ++it) {
        if (it->start() <= t) {
            if (t <= it->end() + cueHoldSeconds) {
                return *it;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}
