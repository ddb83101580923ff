// The recognition worker: pass after pass over the undelayed audio of the speaking sources,
// a detection pass for listed words and transcripts, then caption passes.
//
// Each source's detection window starts where its previous one ended, less an overlap as
// long as the longest listed word, so every word lies wholly inside some window however
// long a pass takes. Detection comes first; captions and the pause between passes give way
// whenever they would make the next detection finish after a word airs.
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

// What one worker keeps across passes (how far each source has been read, how fast the
// recognizer is), what a pass reads once at its start, and what it re-checks after every
// await.
struct ProgramTranscription::Pass {
    // The end of a source's last detection window, and who spoke on it then.
    struct Coverage {
        double end = 0;
        std::optional<QString> participant;
    };

    QPointer<ProgramTranscription> self;
    QPointer<ProgramMediaEngine> program;
    std::shared_ptr<RecognitionWorkerControl> control;
    double end = 0;
    double audioStartedAt = 0;
    std::map<uint32_t, Coverage> covered = {};
    // The sources read by the last detection pass, in order.
    QList<uint32_t> read = {};
    // Recognizer seconds per second of audio: rises at once, falls gently.
    double pace = 0;

    bool alive() const { return self && program && !control->cancelled(); }

    // The window of a source read at host time `at`: from where its last one ended, less the
    // overlap, and never from audio that has aired (capped at the delay). A source read for
    // the first time, or handed to someone else since, reaches back to the oldest audio not
    // yet aired.
    std::pair<double, double> window(uint32_t source, double at) const {
        const double windowEnd = at - recognitionLagSeconds;
        const double recent = windowEnd - detectionWindowSeconds;
        const double floor =
            std::max(audioStartedAt, std::min(recent, at - program->playbackDelay(at)));
        const auto found = covered.find(source);
        if (found == covered.end() || found->second.participant != participantId(*program, source))
            return {floor, windowEnd};
        return {std::max(floor, std::min(recent, found->second.end - windowOverlapSeconds)),
                windowEnd};
    }

    void measure(double began, double audioSeconds) {
        if (audioSeconds <= 0)
            return;
        const double measured = std::max(0.0, HostClock::now() - began) / audioSeconds;
        pace = std::max(measured, (pace + measured) / 2);
    }

    // Whether a detection of every source read last, beginning at host time `at`, still
    // finishes before any word its windows may newly hold airs.
    bool detectionInTime(double at) const {
        if (!self->profanityFilterActive())
            return true;
        const double delay = program->playbackDelay(at);
        double t = at;
        for (const uint32_t source : read) {
            const auto found = covered.find(source);
            if (found == covered.end())
                continue;
            const auto [windowStart, windowEnd] = window(source, t);
            t += pace * (windowEnd - windowStart);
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
            self->setStatus(QStringLiteral("Transcription unavailable: ") + error.message());
    } catch (const std::exception &error) {
        if (self && !control->cancelled())
            self->setStatus(QStringLiteral("Transcription unavailable: ") +
                            QString::fromUtf8(error.what()));
    }
}

QList<uint32_t> ProgramTranscription::sourcesToRead(const Pass &pass) {
    ProgramMediaEngine &program = *pass.program;
    if (!program.videoCallOpen()) {
        // The preview window alone on air tests the host's own filter; with a host line the
        // callers are on air too.
        if (program.preview() && program.preview()->enabled() && !program.hostCallActive())
            return {0};
        return {0, 2};
    }
    // Participants heard lately, the local one on source 0 among them; never source 2. One
    // heard since its last window is read too, however long a pass took.
    QList<uint32_t> sources;
    for (const VideoAudioParticipant &participant : program.videoParticipants().entries()) {
        const bool recent =
            pass.end - participant.lastSeen < VideoParticipantRegistry::recentSeconds;
        if (recent ||
            participant.lastSeen > pass.window(participant.source, HostClock::now()).first)
            sources.append(participant.source);
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

QCoro::Task<bool> ProgramTranscription::detectionPass(Pass &pass, QList<uint32_t> &active) {
    pass.program->videoParticipants().prune(pass.end, pass.program->audio());
    pass.read = sourcesToRead(pass);
    for (const uint32_t source : std::as_const(pass.read)) {
        const auto noted = participantId(*pass.program, source);
        const double began = HostClock::now();
        const auto [start, end] = pass.window(source, began);
        QVector<float> samples =
            pass.program->audio().recognitionSamples(source, start, end - start);
        const bool sound = hasSound(samples);
        QList<TranscriptWord> words;
        // Silent participants cost no recognition.
        if (!pass.program->videoCallOpen() || sound) {
            QCoro::Task<QList<TranscriptWord>> recognizing =
                pass.self->m_recognizer->transcribe(std::move(samples), start, false);
            words = co_await std::move(recognizing);
            pass.measure(began, end - start);
        }
        if (!pass.alive())
            co_return false;
        // The source may have been handed to someone else while it was recognized.
        if (pass.program->videoCallOpen() && participantId(*pass.program, source) != noted)
            continue;
        pass.covered[source] = Pass::Coverage{end, noted};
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
        const double began = HostClock::now();
        const double end = began - recognitionLagSeconds;
        const double captionStart = std::max(pass.audioStartedAt, end - captionWindowSeconds);
        // Captions wait for a pass with time to spare rather than let a listed word air.
        if (!pass.detectionInTime(began + pass.pace * (end - captionStart)))
            break;
        const auto noted = participantId(*pass.program, source);
        QVector<float> samples =
            pass.program->audio().recognitionSamples(source, captionStart, end - captionStart);
        QCoro::Task<QList<TranscriptWord>> recognizing =
            pass.self->m_recognizer->transcribe(std::move(samples), captionStart, true);
        const QList<TranscriptWord> words = co_await std::move(recognizing);
        pass.measure(began, end - captionStart);
        if (!pass.alive())
            co_return false;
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
