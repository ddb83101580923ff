// The recognition worker: pass after pass over the undelayed audio of the speaking sources,
// a detection pass for listed words and transcripts, then caption passes.
//
// Each source's detection window starts where its audio had arrived when the previous one
// was read, less an overlap as long as the longest listed word, so every word lies wholly
// inside some window however long a pass takes and however late a page delivers. Detection
// comes first; captions and the pause between passes give way whenever they would make the
// next detection finish after a word airs. How far each source has been read outlives the
// worker, so a setting that restarts it reopens nothing.
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Speech/SpeechEngine.h"
#include "Services/NativeProgramAudio.h"
#include "Services/ParakeetRecognizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double pauseSeconds = 0.65;
// The newest audio may still be arriving from the pages.
constexpr double recognitionLagSeconds = 0.15;
constexpr double detectionWindowSeconds = 3;
constexpr double minimumWindowSeconds = 1;
// The longest listed word expected: consecutive windows of a source share this much.
constexpr double windowOverlapSeconds = 1.5;
// A detection must finish this long before the earliest word it may find airs: the widest
// clip reaches 0.12 s before the word, and the timeline refuses the last 10 ms before the
// render position.
constexpr double airMarginSeconds = 0.15;
constexpr float silenceLevel = 0.00001f;
constexpr double captionWindowSeconds = 12;
constexpr double shortDelayCaptionInterval = 0.6;
constexpr double longDelayCaptionInterval = 1.1;
constexpr int captionPassesPerPass = 2;

bool hasSound(const QVector<float> &samples) {
    return std::any_of(samples.cbegin(), samples.cend(),
                       [](float s) { return std::fabs(s) > silenceLevel; });
}

std::optional<QString> participantId(const ProgramMediaEngine &program, uint32_t source) {
    const auto participant = program.videoParticipants().participant(source);
    return participant ? std::optional<QString>(participant->id) : std::nullopt;
}

} // namespace

// What a pass reads once at its start, what it re-checks after every await, and how far
// the sources have been read (kept by the transcription, across workers).
struct ProgramTranscription::Pass {
    using Coverage = ReadProgress::Coverage;

    QPointer<ProgramTranscription> self;
    QPointer<ProgramMediaEngine> program;
    std::shared_ptr<RecognitionWorkerControl> control;
    double end = 0;
    double audioStartedAt = 0;

    // Only while alive().
    ReadProgress &progress() const { return self->m_readProgress; }
    bool alive() const { return self && program && !control->cancelled(); }

    // The window of a source read at host time `at`: from where its audio had arrived when
    // it was last read, less the overlap, and never from audio that has aired (capped at the
    // delay). A source read for the first time, handed to someone else since, or newly
    // covered by the filter reaches back to the oldest audio not yet aired.
    std::pair<double, double> window(uint32_t source, double at) const {
        const double windowEnd = at - recognitionLagSeconds;
        const double recent = windowEnd - detectionWindowSeconds;
        const double floor =
            std::max(audioStartedAt, std::min(recent, at - program->playbackDelay(at)));
        const Coverage *coverage = coverageOf(source);
        if (!coverage)
            return {floor, windowEnd};
        // Nothing has arrived since it was read: no reason to reach further back.
        if (program->audio().arrivedUntil(source) <= coverage->end)
            return {std::max(floor, recent), windowEnd};
        return {std::max(floor, std::min(recent, coverage->end - windowOverlapSeconds)), windowEnd};
    }

    // How far a source has been read, unless it is to be read afresh: never read, a guest's
    // source handed to someone else since, or covered by the filter now but not when it was
    // read. The host's and the callers' lines are the same audio whoever the call lists.
    const Coverage *coverageOf(uint32_t source) const {
        const auto &covered = progress().covered;
        const auto found = covered.find(source);
        if (found == covered.end() ||
            (source >= VideoParticipantRegistry::firstRemoteSource &&
             found->second.participant != participantId(*program, source)) ||
            (filtered(source) && !found->second.filtered))
            return nullptr;
        return &found->second;
    }

    // Where the audio of a source that has come on since it was read lies unread: the
    // earliest of them is read first. Sources read afresh, or read so long ago that their
    // window reaches back to audio airing now, keep their order after them.
    double unreadFrom(uint32_t source, double at) const {
        const Coverage *coverage = coverageOf(source);
        if (!coverage || program->audio().arrivedUntil(source) <= coverage->end ||
            window(source, at).first > coverage->end - windowOverlapSeconds)
            return std::numeric_limits<double>::infinity();
        return coverage->end;
    }

    bool filtered(uint32_t source) const {
        return self->profanityFilterActive() && self->targets(source);
    }

    void measure(double began, double audioSeconds) {
        if (audioSeconds <= 0)
            return;
        const double measured = std::max(0.0, HostClock::now() - began) / audioSeconds;
        double &pace = progress().pace;
        pace = std::max(measured, (pace + measured) / 2);
    }

    // Whether a detection of every source read last, beginning at host time `at`, still
    // finishes before any word its windows may newly hold airs. A source whose audio has not
    // come on since it was read holds nothing new to hurry for.
    bool detectionInTime(double at) const {
        if (!self->profanityFilterActive())
            return true;
        // A shorter delay just chosen airs what is captured from now on that much sooner.
        const double delay = std::min(program->playbackDelay(at), program->selectedDelaySeconds());
        const auto &[covered, read, pace] = progress();
        double t = at;
        for (const uint32_t source : read) {
            const auto found = covered.find(source);
            if (found == covered.end())
                continue;
            const auto [windowStart, windowEnd] = window(source, t);
            t += pace * (windowEnd - windowStart);
            if (program->audio().arrivedUntil(source) <= found->second.end)
                continue;
            if (t > found->second.end - windowOverlapSeconds + delay - airMarginSeconds)
                return false;
        }
        return true;
    }

    // The pause before the next pass: the usual one, shortened so the next detection is in
    // time, none when it is already behind.
    double pause() const {
        const double now = HostClock::now();
        if (detectionInTime(now + pauseSeconds))
            return pauseSeconds;
        if (!detectionInTime(now))
            return 0;
        double early = 0;
        double late = pauseSeconds;
        for (int i = 0; i < 12; ++i) {
            const double middle = (early + late) / 2;
            (detectionInTime(now + middle) ? early : late) = middle;
        }
        return early;
    }
};

QCoro::Task<void>
ProgramTranscription::runWorker(QPointer<ProgramTranscription> self,
                                QPointer<ProgramMediaEngine> program,
                                std::shared_ptr<RecognitionWorkerControl> control) {
    Pass pass{self, program, control};
    if (!pass.alive())
        co_return;
    try {
        // Temporaries stay out of co_await expressions (GCC 12 may destroy them twice).
        QCoro::Task<void> preparing = self->m_recognizer->prepare(control->token());
        co_await std::move(preparing);
        if (!pass.alive())
            co_return;
        self->setUnavailableReason({});
        self->setStatus(self->listeningStatus());
        while (pass.alive()) {
            pass.end = HostClock::now() - recognitionLagSeconds;
            pass.audioStartedAt = program->audioStartedAt().value_or(pass.end);
            const double start = std::max(pass.audioStartedAt, pass.end - detectionWindowSeconds);
            if (pass.end - start >= minimumWindowSeconds) {
                QList<uint32_t> active;
                QCoro::Task<bool> detecting = detectionPass(pass, active);
                if (!co_await std::move(detecting))
                    co_return;
                QCoro::Task<bool> captioning = captionPass(pass, active);
                if (!co_await std::move(captioning))
                    co_return;
            }
            // A pass's signals may have reached a view that restarted the worker.
            if (!pass.alive())
                co_return;
            self->setStatus(self->listeningStatus());
            co_await control->pause(pass.pause());
        }
    } catch (const SpeechCancelled &) {
        // Cancelled while the model loaded: nothing to show.
    } catch (const UserFacingError &error) {
        if (self && !control->cancelled())
            self->fail(error.message());
    } catch (const std::exception &error) {
        if (self && !control->cancelled())
            self->fail(QString::fromUtf8(error.what()));
    }
}

QList<uint32_t> ProgramTranscription::sourcesToRead(const Pass &pass) {
    ProgramMediaEngine &program = *pass.program;
    const bool call = program.videoCallOpen();
    // Participants heard lately, the local one on source 0 among them; never source 2. One
    // heard since its last window is read too, however long a pass took, and so is a guest
    // of a call just closed until their last words have aired.
    QList<uint32_t> sources;
    for (const VideoAudioParticipant &participant : program.videoParticipants().entries()) {
        const bool recent =
            pass.end - participant.lastSeen < VideoParticipantRegistry::recentSeconds;
        if ((call && recent) ||
            ((call || participant.source >= VideoParticipantRegistry::firstRemoteSource) &&
             participant.lastSeen > pass.window(participant.source, HostClock::now()).first))
            sources.append(participant.source);
    }
    std::sort(sources.begin(), sources.end());
    if (call)
        return sources;
    // The preview window alone on air tests the host's own filter; with a host line the
    // callers are on air too.
    QList<uint32_t> local{0};
    if (!(program.preview() && program.preview()->enabled() && !program.hostCallActive()))
        local.append(2);
    return local + sources;
}

QCoro::Task<bool> ProgramTranscription::detectionPass(Pass &pass, QList<uint32_t> &active) {
    pass.program->videoParticipants().prune(pass.end, pass.program->audio());
    QList<uint32_t> sources = sourcesToRead(pass);
    // The source whose unread audio airs first is read first.
    std::map<uint32_t, double> unread;
    const double now = HostClock::now();
    for (const uint32_t source : std::as_const(sources))
        unread[source] = pass.unreadFrom(source, now);
    std::stable_sort(sources.begin(), sources.end(),
                     [&](uint32_t a, uint32_t b) { return unread[a] < unread[b]; });
    pass.progress().read = sources;
    for (const uint32_t source : sources) {
        // A setting may have restarted the worker from the last source's results.
        if (!pass.alive())
            co_return false;
        const auto noted = participantId(*pass.program, source);
        const double began = HostClock::now();
        const auto [start, end] = pass.window(source, began);
        // Page audio comes in blocks, late, and later still from a busy page: what has not
        // arrived yet is read by the next window, so it counts as covered only up to here.
        const double arrived = pass.program->audio().arrivedUntil(source);
        QVector<float> samples =
            pass.program->audio().recognitionSamples(source, start, end - start);
        const bool sound = hasSound(samples);
        QList<TranscriptWord> words;
        // Silent participants cost no recognition.
        if (!pass.program->videoCallOpen() || sound) {
            QCoro::Task<QList<TranscriptWord>> recognizing =
                pass.self->m_recognizer->transcribe(std::move(samples), start, false);
            words = co_await std::move(recognizing);
            if (!pass.alive())
                co_return false;
            pass.measure(began, end - start);
        }
        if (!pass.alive())
            co_return false;
        // The source may have been handed to someone else while it was recognized.
        if (pass.program->videoCallOpen() && participantId(*pass.program, source) != noted)
            continue;
        pass.progress().covered[source] =
            Pass::Coverage{std::min(end, arrived), noted, pass.filtered(source)};
        pass.self->accept(words, source, start, end, pass.program->audio(), pass.program, false);
        if (!words.isEmpty() || sound)
            active.append(source);
    }
    co_return true;
}

QCoro::Task<bool> ProgramTranscription::captionPass(Pass &pass, const QList<uint32_t> &active) {
    if (!(pass.self->m_liveTranscription || pass.self->videoCaptionsActive()))
        co_return true;
    const double interval = pass.program->playbackDelay(HostClock::now()) <= shortDelaySeconds
                                ? shortDelayCaptionInterval
                                : longDelayCaptionInterval;
    const auto lastPass = [&](uint32_t source) {
        const auto &passes = pass.self->m_lastCaptionPass;
        const auto found = passes.find(source);
        return found == passes.end() ? -std::numeric_limits<double>::infinity() : found->second;
    };
    QList<uint32_t> due;
    for (const uint32_t source : active) {
        if (pass.end - lastPass(source) >= interval)
            due.append(source);
    }
    std::stable_sort(due.begin(), due.end(),
                     [&](uint32_t a, uint32_t b) { return lastPass(a) < lastPass(b); });
    if (due.size() > captionPassesPerPass)
        due.resize(captionPassesPerPass);

    for (const uint32_t source : due) {
        if (!pass.alive())
            co_return false;
        const double began = HostClock::now();
        const double end = began - recognitionLagSeconds;
        const double captionStart = std::max(pass.audioStartedAt, end - captionWindowSeconds);
        // Captions wait for a pass with time to spare rather than let a listed word air.
        if (!pass.detectionInTime(began + pass.progress().pace * (end - captionStart)))
            break;
        const auto noted = participantId(*pass.program, source);
        QVector<float> samples =
            pass.program->audio().recognitionSamples(source, captionStart, end - captionStart);
        QCoro::Task<QList<TranscriptWord>> recognizing =
            pass.self->m_recognizer->transcribe(std::move(samples), captionStart, true);
        const QList<TranscriptWord> words = co_await std::move(recognizing);
        if (!pass.alive())
            co_return false;
        pass.measure(began, end - captionStart);
        if (pass.program->videoCallOpen() && participantId(*pass.program, source) != noted)
            continue;
        // A second chance at listed words: the timeline refuses what has aired, and those
        // count as late.
        pass.self->scheduleCensors(words, source, pass.program->audio(), pass.program);
        pass.self->acceptCaption(words, source, captionStart, end);
        pass.self->m_lastCaptionPass[source] = end;
    }
    co_return true;
}
