#pragma once

#include "Platform/Speech/SpeechEngine.h"
#include "TranscriptWord.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QList>
#include <QObject>
#include <memory>
#include <optional>
#include <stop_token>

class SpeechWorkQueue;

// The adapter to the on-device speech recognizer: loads Parakeet TDT 0.6B v2 once and turns
// windows of undelayed 48 kHz mono source audio into words stamped in host-clock seconds.
//
// Called from the main thread; the model load and every transcription run on the
// recognizer's own worker thread, one at a time in the order asked. A call may begin while
// an earlier one still runs (a restarted worker); it is served after it.
class ParakeetRecognizer : public QObject {
    Q_OBJECT
public:
    explicit ParakeetRecognizer(QObject *parent = nullptr);
    explicit ParakeetRecognizer(std::shared_ptr<SpeechEngine> engine, QObject *parent = nullptr);
    ~ParakeetRecognizer() override;

    bool isLoaded() const { return m_manager != nullptr; }

    // Loads the model unless it is loaded, downloading it on first use. Throws SpeechError,
    // or SpeechCancelled when stop was requested while the model loaded (then nothing is
    // kept, and the next call tries again).
    QCoro::Task<void> prepare(std::stop_token stop = {});

    // The words of samples (mono, 48,000 per second, the first captured at start), in the
    // recognizer's order. Empty before a successful prepare() and for no samples. With
    // formatted, words carry the punctuation and letter case of the recognized text when
    // the two line up. Throws SpeechError when the recognizer fails.
    QCoro::Task<QList<TranscriptWord>> transcribe(QList<float> samples, double start,
                                                  bool formatted);

    // The words kept from one transcript of sampleCount samples: those inside the buffer
    // with a positive length, shifted by start and cut at the buffer's end.
    static QList<TranscriptWord> keptWords(const SpeechTranscript &transcript,
                                           qsizetype sampleCount, double start, bool formatted);

private:
    std::shared_ptr<SpeechEngine> m_engine;
    std::shared_ptr<SpeechRecognizerSession> m_manager;
    std::optional<QFuture<void>> m_loading;
    // Last member: destroyed first, so no job outlives what it uses.
    std::unique_ptr<SpeechWorkQueue> m_queue;
};
