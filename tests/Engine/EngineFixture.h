/*
 * Shared scaffolding for ProgramMediaEngine tests. EngineFixture builds an engine on a fake host
 * clock at 1000 s, with fake main-thread timers, in-memory defaults, an in-memory audio system and
 * an in-memory alert sound; it creates the engine in SetUp and stops audio in TearDown if it is
 * still running. Time moves only when a test calls advanceTo. failureOf turns a failing task into
 * its message, and FakeTranscription, FakePreview and participantChunk give tests recording links
 * and synthetic participant audio.
 */
#pragma once

#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/NativeProgramAudio.h"
#include "UserFacingError.h"

#include <QCoreApplication>
#include <cstring>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

// An engine on a fake host clock whose timers run when the test moves the clock.
class EngineFixture : public testing::Test {
protected:
    // Start time of the fake clock in seconds.
    static constexpr double T = 1000.0;

    ScopedFakeHostClock fakeClock{T};
    // Built on the fake clock; advanceTo goes through these timers rather than setting the clock
    // directly.
    FakeMainThreadTimers timers{fakeClock.clock};
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<InMemoryAudioSystem> audioSystem = std::make_shared<InMemoryAudioSystem>();
    std::shared_ptr<AlertSoundInMemory> alert = std::make_shared<AlertSoundInMemory>();
    std::unique_ptr<ProgramMediaEngine> engine;

    void SetUp() override { createEngine(); }
    // Audio is stopped before the engine is destroyed whenever a test left it running, so each
    // test ends with audio stopped before the engine goes away.
    void TearDown() override {
        if (engine && engine->audioRunning())
            stop();
        engine.reset();
    }

    // Also callable from a test to rebuild the engine on the same defaults, audio system, alert
    // and timers.
    void createEngine() {
        engine = std::make_unique<ProgramMediaEngine>(*defaults, audioSystem, alert, timers);
    }

    double now() const { return fakeClock.clock.now(); }
    void advanceTo(double time) { timers.advanceTo(time); }

    // Without the virtual device the start runs buffer-only, which still counts as running.
    void startBufferOnly() { QCoro::waitFor(engine->startAudio(std::nullopt, true)); }
    // Adds a device carrying NativeProgramAudio's virtual device id and name, so a later start is
    // no longer buffer-only.
    void addVirtualDevice() {
        audioSystem->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                           NativeProgramAudio::virtualDeviceName, 0, 2});
    }
    void stop() { QCoro::waitFor(engine->stopAudio()); }

    VRNMediaTimeline *timeline() const { return engine->audio().timeline(); }
};

// Waits for a task and gives the message it failed with (waitFor itself would hang on
// an exception); empty when it succeeded.
inline std::optional<QString> failureOf(QCoro::Task<void> task) {
    std::optional<QString> failure;
    // The wrapper takes the task by value and the result by reference; failure outlives it because
    // waitFor returns only after the wrapper finishes, and only UserFacingError is caught, so any
    // other exception still escapes.
    QCoro::waitFor([](QCoro::Task<void> awaited, std::optional<QString> &out) -> QCoro::Task<void> {
        try {
            co_await std::move(awaited);
        } catch (const UserFacingError &error) {
            out = error.message();
        }
    }(std::move(task), failure));
    return failure;
}

// Records what the engine asks of its transcription.
class FakeTranscription final : public ProgramTranscriptionLink {
public:
    // Shared with the test, so the log stays readable after the engine takes ownership of the
    // fake.
    struct Calls {
        QStringList log; // "update", "stop", "redact <source>"
        QList<CaptureTimeRange> redactions;
        ProgramMediaEngine *currentProgram = nullptr;
    };
    explicit FakeTranscription(std::shared_ptr<Calls> calls) : m_calls(std::move(calls)) {}

    // Public settings the test sets to control what the engine reads back through the getters
    // below.
    bool live = false;
    bool filter = false;
    bool captions = false;
    bool captionsActive = false;
    int captionFontSize = 26;
    QList<CaptionBlock> blocks;

    void setCurrentProgram(ProgramMediaEngine *program) override {
        m_calls->currentProgram = program;
    }
    void update(ProgramMediaEngine &) override { m_calls->log.append("update"); }
    void stop() override { m_calls->log.append("stop"); }
    // Logs the source in the entry and keeps the range in redactions, in the same order as the
    // log.
    void redact(uint32_t source, const CaptureTimeRange &range) override {
        m_calls->log.append(QStringLiteral("redact %1").arg(source));
        m_calls->redactions.append(range);
    }
    bool liveTranscription() const override { return live; }
    bool filterProfanity() const override { return filter; }
    bool videoCaptions() const override { return captions; }
    bool videoCaptionsActive() const override { return captionsActive; }
    int storedCaptionFontSize() const override { return captionFontSize; }
    QList<CaptionBlock> captionBlocks(double, bool) const override { return blocks; }

private:
    std::shared_ptr<Calls> m_calls;
};

// Records what the video paths hand the preview.
class FakePreview final : public ProgramPreviewLink {
public:
    // One entry per receive call, copying every argument except the engine.
    struct Received {
        QByteArray jpeg;
        double at = 0;
        FrameRegions regions;
        FrameRegions hostRegions;
        ParticipantFrameRegions participantRegions;
        bool publishedOutput = false;
        double playingAt = 0;
    };
    struct Published {
        QImage image;
        std::optional<double> capturedAt;
    };

    // enabled() returns this flag, so a test can switch the preview off.
    explicit FakePreview(bool enabled = true) : isEnabled(enabled) {}

    bool isEnabled;
    QList<Received> received;
    QList<Published> published;
    int clears = 0;

    bool enabled() const override { return isEnabled; }
    void receive(const QByteArray &jpeg, double at, const FrameRegions &regions,
                 const FrameRegions &hostRegions, const ParticipantFrameRegions &participantRegions,
                 ProgramMediaEngine &, bool publishedOutput, double playingAt) override {
        received.append(
            {jpeg, at, regions, hostRegions, participantRegions, publishedOutput, playingAt});
    }
    void showPublishedOutput(const QImage &image, std::optional<double> capturedAt) override {
        published.append({image, capturedAt});
    }
    // Only counts the calls.
    void clear() override { ++clears; }
};

// Chunks of participant audio (32-bit float mono).
inline QByteArray participantChunk(int samples = 480, float value = 0.1f) {
    // samples × 4 bytes, 1920 for the default 480; each sample is written with memcpy, so the
    // float's bytes land in host order whatever the alignment.
    QByteArray bytes(samples * int(sizeof(float)), Qt::Uninitialized);
    for (int i = 0; i < samples; ++i)
        std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    return bytes;
}
