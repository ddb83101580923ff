// The recognition worker: pass after pass over the undelayed audio of the speaking sources,
// a detection pass for listed words and transcripts, then caption passes.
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

// What one pass reads once at its start, and what it re-checks after every await.
struct ProgramTranscription::Pass {
    QPointer<ProgramTranscription> self;
    QPointer<ProgramMediaEngine> program;
    std::shared_ptr<RecognitionWorkerControl> control;
    double start = 0;
    double end = 0;
    double audioStartedAt = 0;

    bool alive() const { return self && program && !control->cancelled(); }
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
            const double now = HostClock::now();
            pass.end = now - recognitionLagSeconds;
            pass.audioStartedAt = program->audioStartedAt().value_or(pass.end);
            pass.start = std::max(pass.audioStartedAt, pass.end - detectionWindowSeconds);
            if (pass.end - pass.start >= minimumWindowSeconds) {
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
            co_await control->pause(pauseSeconds);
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

QCoro::Task<bool> ProgramTranscription::detectionPass(Pass &pass, QList<uint32_t> &active) {
    ProgramMediaEngine &program = *pass.program;
    program.videoParticipants().prune(pass.end, program.audio());
    QList<uint32_t> sources;
    if (program.videoCallOpen()) {
        // Participants heard lately, the local one on source 0 among them; never source 2.
        for (const VideoAudioParticipant &participant :
             program.videoParticipants().recent(pass.end))
            sources.append(participant.source);
    } else if (program.preview() && program.preview()->enabled()) {
        sources = {0};
    } else {
        sources = {0, 2};
    }

    for (const uint32_t source : sources) {
        const auto noted = participantId(*pass.program, source);
        QVector<float> samples =
            pass.program->audio().recognitionSamples(source, pass.start, pass.end - pass.start);
        const bool sound = hasSound(samples);
        QList<TranscriptWord> words;
        // Silent participants cost no recognition.
        if (!pass.program->videoCallOpen() || sound) {
            QCoro::Task<QList<TranscriptWord>> recognizing =
                pass.self->m_recognizer->transcribe(std::move(samples), pass.start, false);
            words = co_await std::move(recognizing);
        }
        if (!pass.alive())
            co_return false;
        // The source may have been handed to someone else while it was recognized.
        if (pass.program->videoCallOpen() && participantId(*pass.program, source) != noted)
            continue;
        pass.self->accept(words, source, pass.start, pass.end, pass.program->audio(), pass.program,
                          false);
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

    const double captionStart = std::max(pass.audioStartedAt, pass.end - captionWindowSeconds);
    for (const uint32_t source : due) {
        const auto noted = participantId(*pass.program, source);
        QVector<float> samples =
            pass.program->audio().recognitionSamples(source, captionStart, pass.end - captionStart);
        QCoro::Task<QList<TranscriptWord>> recognizing =
            pass.self->m_recognizer->transcribe(std::move(samples), captionStart, true);
        const QList<TranscriptWord> words = co_await std::move(recognizing);
        if (!pass.alive())
            co_return false;
        if (pass.program->videoCallOpen() && participantId(*pass.program, source) != noted)
            continue;
        // A second chance at listed words the detection pass has not yet marked.
        QList<TranscriptWord> recent;
        for (const TranscriptWord &word : words) {
            if (word.end >= pass.start)
                recent.append(word);
        }
        pass.self->scheduleCensors(recent, source, pass.program->audio(), pass.program);
        pass.self->acceptCaption(words, source, captionStart, pass.end);
        pass.self->m_lastCaptionPass[source] = pass.end;
    }
    co_return true;
}
