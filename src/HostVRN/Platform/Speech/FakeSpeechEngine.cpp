/*
 * A test engine whose sessions keep a reference to it and report into it, so the engine must
 * outlive every recognizer it creates. transcribe counts the call, tracks how many run at once,
 * may wait on the gate or throw, advances the fake clock, then takes a transcript from the script
 * or from loud runs in the samples. Counters are atomics; the script and recorded lists are
 * guarded by m_mutex.
 */
#include "Platform/Speech/FakeSpeechEngine.h"

#include <QCoro/QCoroFuture>
#include <algorithm>
#include <cmath>

namespace {
// Sample positions become seconds at this rate: 24000 samples are 0.5 s.
constexpr double sampleRate = 48000;
}

class FakeSpeechSession : public SpeechRecognizerSession {
public:
    explicit FakeSpeechSession(FakeSpeechEngine &engine) : m_engine(engine) {}

    std::unique_ptr<SpeechDecoderState> makeDecoderState() override {
        // Counted before the error is thrown, so a test sees the failed attempt too.
        ++m_engine.decoderStates;
        if (m_engine.decoderStateError) {
            throw SpeechError(*m_engine.decoderStateError);
        }
        return std::make_unique<SpeechDecoderState>();
    }

    SpeechTranscript transcribe(std::span<const float> samples, SpeechDecoderState &) override {
        ++m_engine.transcriptionsStarted;
        const int running = ++m_engine.m_running;
        int most = m_engine.mostAtOnce.load();
        // Raises mostAtOnce only when running is larger; a failed exchange reloads most, and the
        // loop ends once the stored value is at least running.
        while (running > most && !m_engine.mostAtOnce.compare_exchange_weak(most, running)) {
        }
        if (m_engine.transcribeGate) {
            m_engine.transcribeGate->acquire();
        }
        // Decremented before any throw, so an error does not leave a call counted as running.
        --m_engine.m_running;
        ++m_engine.transcriptions;
        if (m_engine.transcribeError) {
            throw SpeechError(*m_engine.transcribeError);
        }
        m_engine.takeTime(samples);
        return m_engine.next(samples);
    }

private:
    FakeSpeechEngine &m_engine;
};

void FakeSpeechEngine::script(QList<SpeechTranscript> transcripts) {
    std::lock_guard lock(m_mutex);
    m_script = std::move(transcripts);
}

QList<qsizetype> FakeSpeechEngine::sampleCounts() const {
    std::lock_guard lock(m_mutex);
    return m_sampleCounts;
}

QList<float> FakeSpeechEngine::peaks() const {
    std::lock_guard lock(m_mutex);
    return m_peaks;
}

SpeechTranscript FakeSpeechEngine::next(std::span<const float> samples) {
    std::lock_guard lock(m_mutex);
    m_sampleCounts.append(qsizetype(samples.size()));
    float peak = 0;
    for (const float sample : samples) {
        peak = std::max(peak, std::fabs(sample));
    }
    m_peaks.append(peak);
    if (loudWord) {
        return hearLoudRuns(samples);
    }
    if (m_script.isEmpty()) {
        return {};
    }
    // With scripted transcripts A and B, calls return A, B, B, B: the last one is never taken out.
    return m_script.size() > 1 ? m_script.takeFirst() : m_script.first();
}

void FakeSpeechEngine::takeTime(std::span<const float> samples) {
    if (!clock) {
        return;
    }
    // With costPerCall 0.1, realTimeFactor 0.5 and 96000 samples the clock moves 0.1 + 0.5 * 2 =
    // 1.1 s. The callback runs on the caller's thread, outside m_mutex.
    clock->advance(costPerCall + realTimeFactor * double(samples.size()) / sampleRate);
    if (clockMoved) {
        clockMoved();
    }
}

SpeechTranscript FakeSpeechEngine::hearLoudRuns(std::span<const float> samples) const {
    SpeechTranscript transcript;
    const auto loud = [&](size_t i) { return std::fabs(samples[i]) > loudLevel; };
    size_t i = 0;
    while (i < samples.size()) {
        if (!loud(i)) {
            ++i;
            continue;
        }
        const size_t first = i;
        while (i < samples.size() && loud(i)) {
            ++i;
        }
        // A word is heard whole only between audio that is there; a cut one maybe in part.
        const bool cut =
            first == 0 || i == samples.size() || samples[first - 1] == 0.0f || samples[i] == 0.0f;
        // The end checks in cut come first, so the neighbour samples are read only inside the
        // buffer; a skipped run still leaves i past its end.
        if (cut && !hearFragments) {
            continue;
        }
        // Times run from the first loud sample to one past the last: samples 4800 to 9599 give 0.1
        // s to 0.2 s.
        transcript.words.append(
            SpeechWord{*loudWord, double(first) / sampleRate, double(i) / sampleRate});
        transcript.text +=
            (transcript.text.isEmpty() ? QString() : QStringLiteral(" ")) + *loudWord;
    }
    return transcript;
}

QCoro::Task<std::shared_ptr<SpeechModel>> FakeSpeechEngine::loadModel(std::stop_token) {
    ++loads;
    if (loadGate) {
        co_await *loadGate;
    }
    // Checked after the gate, so a test can hold a load and then make it fail.
    if (loadError) {
        throw SpeechError(*loadError);
    }
    co_return std::make_shared<SpeechModel>();
}

std::unique_ptr<SpeechRecognizerSession>
FakeSpeechEngine::createRecognizer(std::shared_ptr<SpeechModel>) {
    ++recognizersCreated;
    return std::make_unique<FakeSpeechSession>(*this);
}
