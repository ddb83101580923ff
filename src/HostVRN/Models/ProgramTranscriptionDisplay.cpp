// Live transcript lines, captions and the masking of censored or dumped words.
#include "Models/ProgramTranscription.h"

#include <QStringList>
#include <algorithm>

namespace {

// A masked word always reads as this, whatever its length.
const QString mask = QStringLiteral("****");
// The live text shows this many recent words, for this long after the last one.
constexpr qsizetype liveWordCount = 28;
constexpr double liveHoldSeconds = 6;
// A dump or censor of the callers covers every participant.
constexpr uint32_t callersSource = 2;
// redact drops a source's ranges that ended more than this before the newest range's end.
constexpr double redactionKeepSeconds = 40;

} // namespace

// A word is masked when a redaction of its own source overlaps it, when it belongs to a
// participant and a redaction of the callers' line overlaps it, or when it is listed at a filtered
// severity. With the filter off, or the source not targeted, it shows as spoken.
QString ProgramTranscription::display(const TranscriptWord &word, uint32_t source) const {
    if (!profanityFilterActive() || !targets(source))
        return word.text;
    const CaptureTimeRange span{word.start, word.end};
    const auto redacted = [&](uint32_t of) {
        const auto found = m_redactions.find(of);
        return found != m_redactions.end() &&
               std::any_of(found->second.cbegin(), found->second.cend(),
                           [&](const CaptureTimeRange &range) { return range.overlaps(span); });
    };
    if (redacted(source) || (source > callersSource && redacted(callersSource)))
        return mask;
    return shouldFilter(word.text) ? mask : word.text;
}

// The callers' line is always labelled Caller, even if a name was stored for source 2. Other
// sources use the stored participant name when there is one.
QString ProgramTranscription::speakerLabel(uint32_t source) const {
    if (source == 0)
        return QStringLiteral("Host");
    const auto found = m_participantNames.find(source);
    return source != callersSource && found != m_participantNames.end() ? found->second
                                                                        : QStringLiteral("Caller");
}

// The host always comes first. The callers' line follows only while no participant has words;
// otherwise each participant follows in the map's order.
QList<uint32_t> ProgramTranscription::speakerSources() const {
    QList<uint32_t> sources{0};
    if (m_participantWords.empty())
        sources.append(callersSource);
    for (const auto &[source, words] : m_participantWords)
        sources.append(source);
    return sources;
}

const QList<TranscriptWord> *ProgramTranscription::findTranscript(uint32_t source) const {
    if (source == 0)
        return &m_host;
    if (source == callersSource)
        return &m_caller;
    const auto found = m_participantWords.find(source);
    return found == m_participantWords.end() ? nullptr : &found->second;
}

// During a call, the callers' line is built recursively from each participant's own line.
// Otherwise it shows the last 28 words, and only until 6 s after the last one ends: a word ending
// at 100.0 keeps the line up until at passes 106.0.
QString ProgramTranscription::liveText(uint32_t source, double at) const {
    if (source == callersSource && !m_participantWords.empty()) {
        // In a video call the callers' line is the participants' lines.
        QStringList lines;
        for (const auto &[participant, words] : m_participantWords) {
            const QString text = liveText(participant, at);
            if (!text.isEmpty())
                lines.append(speakerLabel(participant) + QStringLiteral(": ") + text);
        }
        return lines.join(QLatin1Char('\n'));
    }
    const QList<TranscriptWord> *words = findTranscript(source);
    // An unknown participant, an empty transcript or a stale one all give an empty string, which
    // callers treat as no line.
    if (!words || words->isEmpty() || at > words->last().end + liveHoldSeconds)
        return {};
    QStringList texts;
    for (qsizetype i = std::max<qsizetype>(0, words->size() - liveWordCount); i < words->size();
         ++i)
        texts.append(display(words->at(i), source));
    return texts.join(QLatin1Char(' '));
}

QList<ProgramTranscription::LiveSpeakerLine> ProgramTranscription::liveLines(double at) const {
    QList<LiveSpeakerLine> lines;
    for (const uint32_t source : speakerSources()) {
        QString text = liveText(source, at);
        if (!text.isEmpty())
            lines.append(LiveSpeakerLine{source, speakerLabel(source), std::move(text)});
    }
    return lines;
}

// Each cue word goes through display, so captions mask exactly as the live lines do. A source with
// no caption transcript, or no cue at this time, adds no block.
QList<CaptionBlock> ProgramTranscription::captionBlocks(double at, bool hostOnly) const {
    QList<CaptionBlock> blocks;
    for (const uint32_t source : hostOnly ? QList<uint32_t>{0} : speakerSources()) {
        const auto found = m_captionTranscripts.find(source);
        if (found == m_captionTranscripts.end())
            continue;
        const auto cue = found->second.cue(at);
        if (!cue)
            continue;
        CaptionBlock block{speakerLabel(source), cue->words};
        for (TranscriptWord &word : block.words)
            word.text = display(word, source);
        blocks.append(std::move(block));
    }
    return blocks;
}

// Video captions can be switched off separately; the on-screen caption ignores that switch.
QString ProgramTranscription::caption(double at, bool forVideo, bool hostOnly) const {
    if (forVideo && !videoCaptionsActive())
        return {};
    QStringList lines;
    for (const CaptionBlock &block : captionBlocks(at, hostOnly))
        lines.append(block.speaker + QStringLiteral(": ") + block.text());
    return lines.join(QLatin1Char('\n'));
}

// A redaction of the callers' line is copied to every participant known at this moment. Each range
// list is pruned against the new range before it is appended.
void ProgramTranscription::redact(uint32_t source, const CaptureTimeRange &range) {
    QList<uint32_t> sources{source};
    if (source == callersSource) {
        for (const auto &[participant, words] : m_participantWords)
            sources.append(participant);
    }
    for (const uint32_t of : sources) {
        QList<CaptureTimeRange> &ranges = m_redactions[of];
        ranges.removeIf([&](const CaptureTimeRange &r) {
            return r.upper < range.upper - redactionKeepSeconds;
        });
        ranges.append(range);
    }
    emit transcriptsChanged();
}
