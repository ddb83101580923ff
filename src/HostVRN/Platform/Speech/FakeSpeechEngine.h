#pragma once

#include "Platform/Clock/HostClock.h"
#include "Platform/Speech/SpeechEngine.h"

#include <QFuture>
#include <QSemaphore>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

// An in-memory recognizer for tests: returns scripted transcripts and records its calls.
// Configure it before use; the recorded values may be read from any thread.
class FakeSpeechEngine : public SpeechEngine {
public:
    // Each transcription takes the next scripted transcript; the last one repeats.
    void script(QList<SpeechTranscript> transcripts);

    // Makes loadModel throw this SpeechError.
    std::optional<QString> loadError;
    // Makes loadModel wait for this future first (a test holds a load in progress).
    std::optional<QFuture<void>> loadGate;
    std::optional<QString> decoderStateError;
    std::optional<QString> transcribeError;
    // When set, each transcription takes one permit first (holds the worker).
    QSemaphore *transcribeGate = nullptr;

    // A recognizer of this real-time factor: each transcription moves the clock on by the
    // factor times the seconds of audio it was given, then calls clockMoved (on the
    // recognizer's thread).
    FakeHostClock *clock = nullptr;
    double realTimeFactor = 0;
    // Seconds every transcription takes on top of the factor's share.
    double costPerCall = 0;
    std::function<void()> clockMoved;
    // When set, the recognizer hears every run of samples louder than loudLevel as this word.
    // A run cut off by either end of the buffer, or by audio that had not arrived (exact
    // zeros), is missed, or with hearFragments heard as the part inside. Scripts are then
    // ignored.
    std::optional<QString> loudWord;
    bool hearFragments = false;
    static constexpr float loudLevel = 0.3f;

    std::atomic<int> loads{0};
    std::atomic<int> recognizersCreated{0};
    std::atomic<int> decoderStates{0};
    // Started counts a call when it reaches the engine, before the gate.
    std::atomic<int> transcriptionsStarted{0};
    std::atomic<int> transcriptions{0};
    // The most transcriptions that were inside the engine at once.
    std::atomic<int> mostAtOnce{0};
    // The sample count of each transcription, in call order.
    QList<qsizetype> sampleCounts() const;
    // The largest sample magnitude of each transcription, in call order (tells sources apart).
    QList<float> peaks() const;

    QCoro::Task<std::shared_ptr<SpeechModel>> loadModel(std::stop_token stop) override;
    std::unique_ptr<SpeechRecognizerSession>
    createRecognizer(std::shared_ptr<SpeechModel> model) override;

private:
    friend class FakeSpeechSession;
    SpeechTranscript next(std::span<const float> samples);
    SpeechTranscript hearLoudRuns(std::span<const float> samples) const;
    void takeTime(std::span<const float> samples);

    mutable std::mutex m_mutex;
    std::atomic<int> m_running{0};
    QList<SpeechTranscript> m_script;
    QList<qsizetype> m_sampleCounts;
    QList<float> m_peaks;
};
