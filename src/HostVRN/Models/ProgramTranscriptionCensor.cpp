// Censor scheduling of listed words and the merge of recognizer passes into transcripts.
#include "Models/ProfanityWordsList.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Clock/HostClock.h"
#include "ProgramDelay.h"
#include "Services/NativeProgramAudio.h"
#include "VRNMediaTimeline.h"

#include <algorithm>

namespace {

// Transcripts, scheduled words and redactions older than this before the window end go.
constexpr double transcriptKeepSeconds = 40;
// A new pass replaces the transcript's words that end this long after its window start.
constexpr double replacementMarginSeconds = 0.2;

// Caption pacing: short delays leave less time, so phrases commit sooner.
constexpr double shortDelayLag = 0.45;
// acceptCaption hands these to the caption transcript's ingest as its lag and phrase arguments:
// the short pair when the playback delay is at most shortDelaySeconds, the long pair otherwise or
// when there is no current program.
constexpr double longDelayLag = 0.7;
constexpr double shortDelayPhrase = 1.2;
constexpr double longDelayPhrase = 1.8;

// Open intervals, so words that only touch do not overlap: 1.0–1.4 and 1.4–1.8 stay two
// detections, while 1.0–1.4 and 1.3–1.8 are one.
bool overlapsStrictly(const TranscriptWord &a, const TranscriptWord &b) {
    return a.start < b.end && b.start < a.end;
}

} // namespace

// An unlisted word is never filtered; a listed one is filtered only while the toggle for its
// severity is on. The trailing return covers a severity value outside the three cases.
bool ProgramTranscription::shouldFilter(const QString &text) const {
    const auto severity = m_profanityWords->severity(text);
    if (!severity)
        return false;
    switch (*severity) {
    case ProfanitySeverity::veryMild:
        return m_filterVeryMild;
    case ProfanitySeverity::mild:
        return m_filterMild;
    case ProfanitySeverity::severe:
        return m_filterSevere;
    }
    return false;
}

// Source 0 is the host, 2 the callers' line and higher numbers the participants. Source 1 is never
// a target under any setting, and the preview exception applies to source 0 alone.
bool ProgramTranscription::targets(uint32_t source) const {
    // The preview window alone on air: the host hears their own words filtered.
    if (source == 0 && m_currentProgram && m_currentProgram->preview() &&
        m_currentProgram->preview()->enabled() && !m_currentProgram->videoCallOpen() &&
        !m_currentProgram->hostCallActive())
        return true;
    switch (m_censorTarget) {
    case CensorTarget::callers:
        return source > 1;
    case CensorTarget::everyone:
        return source != 1;
    case CensorTarget::host:
        return source == 0;
    }
    return false;
}

// Runs for every recognizer pass of a source. Each word that should be filtered either widens the
// detection already scheduled for it or is scheduled anew. The timeline is then asked to dump that
// clip, and the bleep and late counters are updated. Because the counters are compared with their
// values on entry, countersChanged fires at most once per call.
void ProgramTranscription::scheduleCensors(const QList<TranscriptWord> &words, uint32_t source,
                                           NativeProgramAudio &audio, ProgramMediaEngine *program) {
    if (!profanityFilterActive() || !targets(source))
        return;
    const qint64 lateBefore = m_lateWords;
    const qint64 bleepedBefore = m_bleepedWords;
    // operator[] creates the list on the source's first detection; accept trims it to the keep
    // window.
    QList<TranscriptWord> &scheduled = m_scheduledWords[source];
    for (const TranscriptWord &word : words) {
        if (!shouldFilter(word.text))
            continue;
        // Found again (the caption pass, or the next window): mark the stored word, widened
        // to cover both detections, since a first detection cut short at a window's end
        // would leave the rest of the word on air.
        const QString key = ProfanityEntry::normalize(word.text);
        // Both normalized text and strict overlap must match. The same word heard again in an
        // overlapping window is reused, but the same word said twice in a row is scheduled twice.
        const auto reused = std::find_if(scheduled.begin(), scheduled.end(), [&](const auto &x) {
            return overlapsStrictly(x, word) && ProfanityEntry::normalize(x.text) == key;
        });
        const bool isReuse = reused != scheduled.end();
        if (isReuse)
            widen(source, *reused, word);
        // A word for which the clip mode yields no interval is skipped outright: it is neither
        // dumped nor recorded as scheduled.
        const auto clip = interval(m_clipMode, isReuse ? *reused : word);
        if (!clip)
            continue;
        // Without a program, or when the program asks for a beep, the dump plays a tone; otherwise
        // it mutes.
        const uint32_t mode =
            !program || program->beep() ? VRNMediaTimelineModeTone : VRNMediaTimelineModeSilence;
        // A clip reaching before time zero is clamped to 0 before truncation to whole frames.
        const auto lo = ProgramDelay::truncatedFrames<uint64_t>(std::max(clip->lower, 0.0));
        const auto hi = ProgramDelay::truncatedFrames<uint64_t>(std::max(clip->upper, 0.0));
        const uint64_t marked = VRNMediaTimelineDumpSource(audio.timeline(), source, lo, hi, mode);
        // Whole frames: the timeline answers the end frame when it marked nothing, which in
        // seconds almost never equals the unrounded end.
        const bool censored = marked < hi;
        // The censor is recorded from the frame the timeline returned, converted back to seconds,
        // so a partly refused dump reports where muting actually began.
        if (program && censored)
            program->recordCensor(source, double(marked) / ProgramDelay::sampleRate, clip->upper,
                                  m_pixelateCaller);
        // A reused word was already counted, and widen already grew its redaction, so it adds no
        // entry and no count.
        if (isReuse)
            continue;
        scheduled.append(word);
        m_redactions[source].append(CaptureTimeRange{word.start, word.end});
        if (censored)
            ++m_bleepedWords;
        // A dump that begins more than one frame after the clip's first frame lost its start to
        // air. With lo 48000, a returned 48002 counts as late and 48001 does not.
        if (marked > lo + 1)
            ++m_lateWords;
    }
    if (m_lateWords != lateBefore || m_bleepedWords != bleepedBefore)
        emit countersChanged();
}

void ProgramTranscription::widen(uint32_t source, TranscriptWord &stored,
                                 const TranscriptWord &found) {
    const CaptureTimeRange before{stored.start, stored.end};
    stored.start = std::min(stored.start, found.start);
    stored.end = std::max(stored.end, found.end);
    if (stored.start == before.lower && stored.end == before.upper)
        return;
    // Its masked range grows with it.
    for (CaptureTimeRange &range : m_redactions[source]) {
        if (range == before) {
            range = CaptureTimeRange{stored.start, stored.end};
            break;
        }
    }
}

// The host and the callers' line have their own lists. Any other source, including 1, goes to
// m_participantWords, where operator[] creates an entry on first use.
QList<TranscriptWord> &ProgramTranscription::transcriptOf(uint32_t source) {
    if (source == 0)
        return m_host;
    if (source == 2)
        return m_caller;
    return m_participantWords[source];
}

// Censors are scheduled before the transcript is touched, so muting is requested as early as
// possible. The participant's name is then stored for labels, and this window's words are merged
// over the transcript.
void ProgramTranscription::accept(const QList<TranscriptWord> &words, uint32_t source, double start,
                                  double end, NativeProgramAudio &audio,
                                  ProgramMediaEngine *program, bool captionInput) {
    if (program)
        setCurrentProgram(program);
    scheduleCensors(words, source, audio, program);
    if (program && source >= 3) {
        if (const auto participant = program->videoParticipants().participant(source))
            m_participantNames[source] = participant->name;
    }

    // Example: a window 50.0–53.0 gives oldest 13.0 and replaceFrom 50.2. Stored words ending
    // after 13.0 and before 50.2 stay, and new words ending at 50.2 or later are appended, so this
    // pass replaces the overlap with the previous window.
    const double oldest = end - transcriptKeepSeconds;
    const double replaceFrom = start + replacementMarginSeconds;
    QList<TranscriptWord> &transcript = transcriptOf(source);
    QList<TranscriptWord> merged;
    for (const TranscriptWord &word : transcript) {
        // An empty pass erases nothing from the window; only the age limit applies then.
        if (word.end > oldest && (words.isEmpty() || word.end < replaceFrom))
            merged.append(word);
    }
    for (const TranscriptWord &word : words) {
        if (word.end >= replaceFrom)
            merged.append(word);
    }
    transcript = std::move(merged);

    // Detection passes pass false; caption passes go straight to acceptCaption instead.
    if (captionInput)
        acceptCaption(words, source, start, end);

    // Redactions and scheduled words share the transcript's age limit, so reuse matching never
    // reaches past it.
    if (const auto found = m_redactions.find(source); found != m_redactions.end())
        found->second.removeIf([oldest](const CaptureTimeRange &r) { return r.upper < oldest; });
    if (const auto found = m_scheduledWords.find(source); found != m_scheduledWords.end())
        found->second.removeIf([oldest](const TranscriptWord &w) { return w.end < oldest; });
    emit transcriptsChanged();
}

void ProgramTranscription::acceptCaption(const QList<TranscriptWord> &words, uint32_t source,
                                         double start, double end) {
    const bool shortDelay =
        m_currentProgram && m_currentProgram->playbackDelay(HostClock::now()) <= shortDelaySeconds;
    m_captionTranscripts[source].ingest(words, start, end,
                                        shortDelay ? shortDelayLag : longDelayLag,
                                        shortDelay ? shortDelayPhrase : longDelayPhrase);
    emit transcriptsChanged();
}

// find rather than operator[] keeps these const lookups from creating entries; an unknown source
// gives an empty copy.
QList<TranscriptWord> ProgramTranscription::scheduledWords(uint32_t source) const {
    const auto found = m_scheduledWords.find(source);
    return found == m_scheduledWords.end() ? QList<TranscriptWord>{} : found->second;
}

QList<CaptureTimeRange> ProgramTranscription::redactions(uint32_t source) const {
    const auto found = m_redactions.find(source);
    return found == m_redactions.end() ? QList<CaptureTimeRange>{} : found->second;
}

QList<TranscriptWord> ProgramTranscription::participantWords(uint32_t source) const {
    const auto found = m_participantWords.find(source);
    return found == m_participantWords.end() ? QList<TranscriptWord>{} : found->second;
}
