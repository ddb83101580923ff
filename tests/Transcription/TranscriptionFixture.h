#pragma once

#include "../Engine/EngineFixture.h"
#include "Models/ProgramEngineAssembly.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Speech/FakeSpeechEngine.h"
#include "ProgramDelay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cmath>
#include <functional>
#include <ostream>
#include <vector>

// A whole program engine (engine, transcription) over a fake recognizer, on a fake host
// clock whose timers (the worker's pause among them) run when the test moves the clock.
class TranscriptionFixture : public EngineFixture {
protected:
    std::shared_ptr<FakeSpeechEngine> speech = std::make_shared<FakeSpeechEngine>();

    void SetUp() override { createEngine(); }
    void TearDown() override {
        speech->transcribeGate = nullptr;
        EngineFixture::TearDown();
    }

    // Settings are read at creation: write them first, then build anew.
    void createEngine() {
        if (engine && engine->audioRunning())
            stop();
        engine = makeProgramEngine(*defaults, audioSystem, alert, speech, timers);
    }

    ProgramTranscription &transcription() const {
        return *static_cast<ProgramTranscription *>(engine->transcription());
    }

    // Runs the event loop (where recognizer results arrive) until done() or 5 s pass.
    static bool pumpUntil(const std::function<bool()> &done) {
        QElapsedTimer waited;
        waited.start();
        while (!done()) {
            if (waited.elapsed() > 5000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }
    // Lets every result that is on its way arrive.
    static void settle() {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }

    // A constant level on one source from..until, written straight into the timeline.
    void writeLevel(uint32_t source, double from, double until, float level) {
        const auto first = ProgramDelay::roundedFrames(from);
        const std::vector<float> samples(ProgramDelay::roundedFrames(until) - first, level);
        VRNMediaTimelineWrite(timeline(), source, first, samples.data(), uint32_t(samples.size()));
    }

    // How far the output strays from `steady` over 200 frames from a source frame: the tone.
    float strongestAround(uint64_t sourceFrame, float steady) {
        float strongest = 0;
        for (uint64_t f = sourceFrame; f < sourceFrame + 200; ++f)
            strongest = std::max(strongest, std::fabs(airedAt(f) - steady));
        return strongest;
    }

    // The mono output for one source frame, rendered at the engine's delay.
    float airedAt(uint64_t sourceFrame) {
        const auto delay = ProgramDelay::truncatedFrames<uint64_t>(engine->playbackDelay(now()));
        float out[2];
        VRNMediaTimelineRenderOutput(timeline(), sourceFrame + delay, out, 1);
        return out[0];
    }
};

// Readable failures for texts and words.
inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const TranscriptWord &word, std::ostream *out) {
    *out << word.text.toStdString() << " " << std::fixed << word.start << "-" << word.end;
}

inline TranscriptWord word(const char *text, double start, double end) {
    return TranscriptWord{QString::fromUtf8(text), start, end};
}

// A recognizer result of one word, in seconds from the buffer's first sample.
inline SpeechTranscript spoken(const char *text, double start = 0.1, double end = 0.4) {
    return SpeechTranscript{QString::fromUtf8(text),
                            {SpeechWord{QString::fromUtf8(text), start, end}}};
}
