/*
 * Checks how ProgramMediaEngine runs: starts, stops and pauses made while others are in flight,
 * where the last call asked decides; errors from a failed start; the meter and waveform ticks; and
 * the diagnostic log line. It also checks what a stop clears and what it keeps, and which inputs
 * stopping the preview may stop. The fixture's audio system decides whether the program device
 * exists and whether output runs, and its fake timers drive the meter ticks.
 */
#include "EngineFixture.h"
#include "Platform/Audio/AlertSoundPipeWire.h"

#include <QLoggingCategory>

namespace {

// The warning the engine shows when it starts without the fixture's virtual device. A later start
// after addVirtualDevice clears it.
const QString unavailableDevice =
    QStringLiteral("Varnow Audio Mix is unavailable. Install or enable the audio device.");

// Lines caught from the ProgramAudio category. The list is a function-local static so the
// plain-function message handler can reach it.
QStringList &programAudioLines() {
    static QStringList lines;
    return lines;
}

// The message handler keeps only messages from that category and passes nothing on.
void captureProgramAudio(QtMsgType, const QMessageLogContext &context, const QString &message) {
    if (QLatin1String(context.category) == QLatin1String("com.varnow.host.ProgramAudio"))
        programAudioLines().append(message);
}

// A camera link that reports the sending flag it is given and counts stop calls, so the preview
// test can see whether the engine stopped it.
class FakeCamera final : public PreviewCameraLink {
public:
    bool isSending = false;
    int stops = 0;
    bool sending() const override { return isSending; }
    QCoro::Task<void> stop() override {
        ++stops;
        co_return;
    }
};

} // namespace

using ProgramMediaEngineRunTest = EngineFixture;

TEST_F(ProgramMediaEngineRunTest, AStopBeforeTheDevicesAnswerWins) {
    auto start = engine->startAudio(std::nullopt, true);
    // The stop is asked before the start's device answer is awaited, and the stop wins: nothing
    // runs, no error is kept, no start time is set and no meter timer is left.
    auto stopping = engine->stopAudio();
    QCoro::waitFor(std::move(start));
    QCoro::waitFor(std::move(stopping));
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_FALSE(engine->error());
    EXPECT_FALSE(engine->audioStartedAt());
    EXPECT_EQ(timers.pending(), 0) << "no meter";
}

TEST_F(ProgramMediaEngineRunTest, OnlyTheLatestStartLandsAndStartTimeIsSetOnce) {
    // Both starts are in flight together. Only the second lands, yet the first still fails to its
    // own caller with the microphone error.
    auto first = engine->startAudio(QStringLiteral("Nope"), false);
    auto second = engine->startAudio(std::nullopt, true);
    QCoro::waitFor(std::move(second));
    EXPECT_EQ(failureOf(std::move(first)), "The selected program microphone is unavailable: Nope")
        << "still told to its caller";
    EXPECT_TRUE(engine->audioRunning());
    // The start that landed runs without the virtual device and keeps that as a warning while
    // running.
    EXPECT_EQ(engine->error(), unavailableDevice);
    EXPECT_EQ(engine->audioStartedAt(), T);

    advanceTo(T + 1);
    addVirtualDevice();
    // Once the device exists, another start clears the warning and keeps T as the start time,
    // although the clock is at T + 1.
    QCoro::waitFor(engine->startAudio(std::nullopt, false));
    EXPECT_FALSE(engine->error()) << "a start clears the last warning";
    EXPECT_EQ(engine->audioStartedAt(), T) << "a restart keeps the start time";
}

// A pause stops only the output and keeps the run; of a pause and a start or stop made
// together the last one asked decides.
TEST_F(ProgramMediaEngineRunTest, APauseStopsOnlyTheOutputAndTheLastCallDecides) {
    addVirtualDevice();
    QCoro::waitFor(engine->pauseOutput()); // stopped: nothing to pause
    EXPECT_FALSE(engine->outputPaused());
    EXPECT_EQ(engine->audio().state(), NativeProgramAudio::State::stopped);

    // Then picks the call made alongside the pause. Each branch awaits in the order it asked, and
    // the expected state follows the later call.
    enum class Then { nothing, start, stop };
    const struct {
        const char *what;
        bool pauseFirst;
        Then other;
        bool paused, running, outputRunning;
    } cases[] = {
        {"a pause", true, Then::nothing, true, true, false},
        {"a pause overtaken by a start", true, Then::start, false, true, true},
        {"a start overtaken by a pause", false, Then::start, true, true, false},
        {"a pause overtaken by a stop", true, Then::stop, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QCoro::waitFor(engine->startAudio(std::nullopt, false));
        ASSERT_TRUE(audioSystem->outputRunning());
        // other returns the task of the second call, or one already finished, without awaiting it,
        // so both calls are in flight before either is awaited.
        const auto other = [&]() -> QCoro::Task<void> {
            if (c.other == Then::start)
                return engine->startAudio(std::nullopt, false);
            if (c.other == Then::stop)
                return engine->stopAudio();
            return []() -> QCoro::Task<void> { co_return; }();
        };
        if (c.pauseFirst) {
            auto pausing = engine->pauseOutput();
            auto then = other();
            QCoro::waitFor(std::move(pausing));
            QCoro::waitFor(std::move(then));
        } else {
            auto then = other();
            auto pausing = engine->pauseOutput();
            QCoro::waitFor(std::move(then));
            QCoro::waitFor(std::move(pausing));
        }
        EXPECT_EQ(engine->outputPaused(), c.paused);
        EXPECT_EQ(engine->audioRunning(), c.running);
        EXPECT_EQ(audioSystem->outputRunning(), c.outputRunning);
        // A paused run keeps buffering without output, which the audio reports as bufferOnly.
        EXPECT_EQ(engine->audio().state() == NativeProgramAudio::State::bufferOnly, c.paused);
        EXPECT_EQ(engine->audioStartedAt().has_value(), c.running);
        stop();
    }
}

TEST_F(ProgramMediaEngineRunTest, AFailedRestartStopsRunningButNotTheMeter) {
    addVirtualDevice();
    QCoro::waitFor(engine->startAudio(std::nullopt, false));
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_TRUE(audioSystem->outputRunning());
    advanceTo(T + 1);

    // A restart with a missing microphone fails and leaves audio not running. It keeps the start
    // time and the meter, so the waveform still grows from T + 1 to T + 2.
    EXPECT_TRUE(failureOf(engine->startAudio(QStringLiteral("Nope"), false)));
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_EQ(engine->error(), "The selected program microphone is unavailable: Nope");
    EXPECT_EQ(engine->audioStartedAt(), T);
    const auto ticks = engine->inputWaveform().size();
    advanceTo(T + 2);
    EXPECT_GT(engine->inputWaveform().size(), ticks);
}

TEST_F(ProgramMediaEngineRunTest, MeterReadsOnlySourcesWrittenWithinAQuarterSecond) {
    startBufferOnly();
    // The host writes 480 samples at T, which is 10 ms at 48 kHz, so the write ends at T + 0.01.
    engine->audio().write(0, participantChunk(480, 0.5f), T);
    advanceTo(T);
    ASSERT_EQ(engine->inputWaveform().size(), 1);
    EXPECT_NEAR(engine->inputWaveform().last().host, 0.5, 1e-6);
    EXPECT_EQ(engine->inputWaveform().last().caller, 0);
    EXPECT_EQ(engine->inputWaveform().last().time, T);

    advanceTo(T + 0.3); // the host's last write ended at T + 0.01
    EXPECT_EQ(engine->inputWaveform().last().host, 0);
    engine->audio().write(2, participantChunk(480, 0.25f), T + 0.3);
    advanceTo(T + 0.35);
    EXPECT_NEAR(engine->inputWaveform().last().caller, 0.25, 1e-6);

    std::vector<float> out(960);
    // Rendering the caller's chunk 5 s after its capture gives the output level something to read.
    // The level must stay within 0 and 1, and a stop resets it to 0.
    VRNMediaTimelineRenderOutput(timeline(), uint64_t((T + 5.3) * 48000), out.data(), 480);
    advanceTo(T + 0.4);
    EXPECT_GT(engine->level(), 0);
    EXPECT_LE(engine->level(), 1);
    stop();
    EXPECT_EQ(engine->level(), 0);
}

TEST_F(ProgramMediaEngineRunTest, WaveformKeepsWhatTheDelayCanShow) {
    startBufferOnly();
    advanceTo(T + 20);
    const auto &waveform = engine->inputWaveform();
    ASSERT_FALSE(waveform.isEmpty());
    // At T + 20 the oldest tick kept lies within T + 14.5 to T + 14.56, about 5.5 s back, and the
    // newest lies within 0.05 s of the clock.
    EXPECT_GE(waveform.first().time, T + 14.5 - 1e-9);
    EXPECT_LT(waveform.first().time, T + 14.56);
    EXPECT_NEAR(waveform.last().time, T + 20, 0.05);
}

TEST_F(ProgramMediaEngineRunTest, WritesTheDiagnosticLineEveryHundredTicks) {
    programAudioLines().clear();
    // The line is off unless asked for, as QT_LOGGING_RULES would.
    QLoggingCategory::setFilterRules(QStringLiteral("com.varnow.host.ProgramAudio.info=true"));
    const auto previous = qInstallMessageHandler(captureProgramAudio);
    startBufferOnly();
    // Each tick moves the fake timers to the next one due. The line appears on the 100th tick and
    // again on the 200th.
    const auto tick = [&](int count) {
        for (int i = 0; i < count; ++i)
            timers.advanceTo(timers.nextDue());
    };
    tick(99);
    EXPECT_TRUE(programAudioLines().isEmpty());
    tick(1);
    ASSERT_EQ(programAudioLines().size(), 1);
    EXPECT_TRUE(programAudioLines()[0].startsWith("now=")) << programAudioLines()[0].toStdString();
    tick(99);
    EXPECT_EQ(programAudioLines().size(), 1);
    tick(1);
    EXPECT_EQ(programAudioLines().size(), 2);
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
}

TEST_F(ProgramMediaEngineRunTest, MutingWhileStoppedHoldsForTheNextStart) {
    engine->setMuted(true);
    EXPECT_TRUE(engine->inputMuted());
    startBufferOnly();
    const std::vector<float> samples(480, 0.5f);
    const uint64_t position = uint64_t(T * 48000);
    // back starts at 1.0, so a read that writes nothing cannot pass for muted silence.
    std::vector<float> back(480, 1.0f);
    // A mute set before the start holds for the host's source 0 only: it reads back 0, while
    // callers on source 2 keep 0.5.
    for (const uint32_t source : {0u, 2u}) {
        VRNMediaTimelineWrite(timeline(), source, position, samples.data(), 480);
        VRNMediaTimelineReadSource(timeline(), source, position, back.data(), 480);
        EXPECT_EQ(back[10], source == 0 ? 0.0f : 0.5f) << source;
    }
}

TEST_F(ProgramMediaEngineRunTest, StopForgetsTheRecordsAndKeepsTheSettings) {
    auto calls = std::make_shared<FakeTranscription::Calls>();
    engine->setTranscription(std::make_unique<FakeTranscription>(calls));
    EXPECT_EQ(calls->currentProgram, engine.get());
    startBufferOnly();
    // A second start while already running does not notify the transcription again.
    QCoro::waitFor(engine->startAudio(std::nullopt, true));
    EXPECT_EQ(calls->log, QStringList{"update"}) << "only going from stopped to running";

    ASSERT_TRUE(engine->videoParticipants().receive("p", "Ann", false, participantChunk(), T,
                                                    engine->audio()));
    advanceTo(T + 4);
    engine->recordCensor(2, T + 1, T + 2, true);
    engine->recordCensor(0, T + 1, T + 2, true);
    engine->setMuted(true);
    engine->setError(QStringLiteral("A participant audio feed could not be buffered."));
    engine->setBeep(false);

    // A stop clears the run, its censor records, the participants, the waveform and the timers,
    // but keeps mute, error and beep as they were set.
    stop();
    EXPECT_EQ(calls->log, (QStringList{"update", "stop"}));
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_FALSE(engine->audioStartedAt());
    EXPECT_FALSE(engine->lastDump());
    EXPECT_TRUE(engine->dumpRegions().isEmpty());
    EXPECT_TRUE(engine->hostDumpRegions().isEmpty());
    EXPECT_TRUE(engine->censorAttributions().isEmpty());
    EXPECT_FALSE(engine->censorsVideo(T + 1.5));
    EXPECT_FALSE(engine->censorsHostVideo(T + 1.5));
    EXPECT_TRUE(engine->videoParticipants().entries().isEmpty());
    EXPECT_TRUE(engine->inputWaveform().isEmpty());
    EXPECT_EQ(timers.pending(), 0);
    EXPECT_TRUE(engine->inputMuted());
    EXPECT_EQ(engine->error(), "A participant audio feed could not be buffered.");
    EXPECT_FALSE(engine->beep());
}

TEST_F(ProgramMediaEngineRunTest, SwitchingTheDumpDelayUpdatesFilterAndCaptionsOnly) {
    const struct {
        // The transcription is updated on a switch of the dump delay only when it is not live and
        // uses the filter or the captions.
        bool live, filter, captions, updated;
    } cases[] = {{false, true, false, true},
                 {false, false, true, true},
                 {true, true, true, false},
                 {false, false, false, false}};
    for (const auto &c : cases) {
        auto calls = std::make_shared<FakeTranscription::Calls>();
        auto transcription = std::make_unique<FakeTranscription>(calls);
        transcription->live = c.live;
        transcription->filter = c.filter;
        transcription->captions = c.captions;
        engine->setTranscription(std::move(transcription));
        engine->setDumpDelayEnabled(!engine->dumpDelayEnabled());
        EXPECT_EQ(calls->log.contains("update"), c.updated) << c.live << c.filter << c.captions;
    }
}

TEST_F(ProgramMediaEngineRunTest, PreviewStopsOnlyWhatNothingElseNeeds) {
    const struct {
        const char *what;
        bool hostCall, videoCall, sending, previewEnabled, ownsAudio, ownsCamera;
        bool audioStopped, cameraStopped;
        bool localSession = false;
    } cases[] = {
        {"nothing else runs", false, false, false, false, true, true, true, true},
        {"host line active", true, false, false, false, true, true, false, false},
        {"video call open", false, true, false, false, true, true, false, false},
        {"camera sends", false, false, true, false, true, true, false, false},
        {"preview enabled again", false, false, false, true, true, true, false, false},
        {"camera only", false, false, false, false, false, true, false, true},
        // The local audio setup never makes a host call, yet it holds program audio.
        {"local audio setup", false, false, false, false, true, true, false, false, true},
    };
    for (const auto &c : cases) {
        createEngine();
        engine->setPreview(std::make_unique<FakePreview>(c.previewEnabled));
        startBufferOnly();
        engine->setHostCallActive(c.hostCall);
        engine->setVideoCallOpen(c.videoCall);
        engine->setLocalAudioSessionActive(c.localSession);
        FakeCamera camera;
        camera.isSending = c.sending;
        // A preview feed is active when a host call, a video call, a local audio session or a
        // sending camera needs the inputs.
        EXPECT_EQ(engine->hasActivePreviewFeed(camera),
                  c.hostCall || c.videoCall || c.sending || c.localSession)
            << c.what;
        // Program audio stops only when the preview owns the audio and nothing else needs it, and
        // the camera only when it is owned and nothing else needs it. A preview that is enabled
        // again keeps both running.
        QCoro::waitFor(engine->stopPreviewInputs(camera, c.ownsAudio, c.ownsCamera));
        EXPECT_EQ(!engine->audioRunning(), c.audioStopped) << c.what;
        EXPECT_EQ(camera.stops == 1, c.cameraStopped) << c.what;
        if (engine->audioRunning())
            stop();
    }
}

TEST(AlertSoundPipeWireTest, WithoutASoundServerNothingIsHeardAndNothingFails) {
    const QByteArray previous = qgetenv("PIPEWIRE_REMOTE");
    // PipeWire is pointed at a server name that does not exist. Afterwards the previous value is
    // restored, or the variable is unset if it had none.
    qputenv("PIPEWIRE_REMOTE", "hostvrn-no-such-server");
    {
        AlertSoundPipeWire alert;
        alert.play();
        alert.play();
        EXPECT_GT(alert.samples().size(), 4800u) << "a tenth of a second at least";
    }
    if (previous.isNull())
        qunsetenv("PIPEWIRE_REMOTE");
    else
        qputenv("PIPEWIRE_REMOTE", previous);
}
