/*
 * Checks how a host-line session treats messages its page posts. Program PCM blocks are routed to
 * engine sources by bus and placed at host time using the page's clock. Meter and snapshot reports
 * update session state, capture errors are reworded, and audio starts and stops with the call's
 * phase. The send can be paused within the delay, and only some origins and frames are heard.
 * Messages' SetUp prepares the session with a page clock reading T - 100, so page time 899.5 lands
 * at host time 999.5. connect reports "connected" and waits for audio to start, and heard reads
 * one sample back from the engine's recognition buffer.
 */
#include "HostLineFixture.h"

#include <cstring>

namespace {

using Fixture = HostLineFixture;

// Base64 of `samples` copies of one float in native byte order.
QString pcmOf(int samples, float value) {
    QByteArray bytes(samples * int(sizeof(float)), Qt::Uninitialized);
    for (int i = 0; i < samples; ++i)
        std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    return QString::fromLatin1(bytes.toBase64());
}

class Messages : public HostLineFixture {
protected:
    void SetUp() override {
        HostLineFixture::SetUp();
        makeHostLine();
        page->evaluator = [](const QString &) { return QJsonValue(T - 100.0); };
        perform("prepare"); // page clock 100 s behind the host clock
    }
    void connect() {
        report("connected");
        ASSERT_TRUE(waitUntil([&] { return engine->audioRunning(); }));
    }
    QJsonObject audio(const QJsonValue &bus, double pageTime = 899.5, float value = 0.25f) {
        // By default, 480 samples of 0.25 at page time 899.5; an Undefined bus leaves the "bus"
        // key out altogether.
        QJsonObject message{{"type", "programPCM"}, {"pcm", pcmOf(480, value)}, {"time", pageTime}};
        if (!bus.isUndefined())
            message["bus"] = bus;
        return message;
    }
    // The sample written for a source at host time t, 0 when none.
    float heard(uint32_t source, double time) const {
        // Reads 5 ms starting at the given time; an empty read counts as silence.
        const QVector<float> samples = engine->audio().recognitionSamples(source, time, 0.005);
        return samples.isEmpty() ? 0.0f : samples.at(0);
    }
};

// "host" goes to source 0, while "caller-1", a numeric bus and a missing bus all go to source 2.
TEST_F(Messages, ProgramAudioGoesToTheHostOrCallerSourceAtTheAlignedTime) {
    connect();
    const struct {
        QJsonValue bus;
        uint32_t source;
        double pageTime;
    } cases[] = {
        {"host", 0, 899.1},
        {"caller-1", 2, 899.2},
        {7, 2, 899.3},
        {QJsonValue(QJsonValue::Undefined), 2, 899.4},
    };
    for (const auto &c : cases)
        report(audio(c.bus, c.pageTime));
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(heard(c.source, 100.0 + c.pageTime), 0.25f) << c.pageTime;
    // The host block at page 899.1 went only to source 0, so source 2 is silent there.
    EXPECT_FLOAT_EQ(heard(2, 999.1), 0.0f);
}

// A numbered block ("frame": its first sample's index in the page's stream) follows on
// from the one before whatever its time says: 120 ms late here.
TEST_F(Messages, NumberedProgramAudioStaysBackToBackThroughAStepOfItsTimes) {
    connect();
    QJsonObject first = audio("caller", 899.5, 0.25f);
    first["frame"] = 0;
    // Stamped 130 ms after the first block, which lasts only 10 ms; frame 480 places it straight
    // after the first, at 999.51.
    QJsonObject second = audio("caller", 899.63, 0.5f);
    second["frame"] = 480;
    report(first);
    report(second);
    EXPECT_FLOAT_EQ(heard(2, 999.5), 0.25f);
    EXPECT_FLOAT_EQ(heard(2, 999.51), 0.5f);
    // Its time alone would put it here, so silence shows that the time was overridden.
    EXPECT_FLOAT_EQ(heard(2, 999.635), 0.0f);
}

TEST_F(Messages, ProgramAudioIsTakenOnlyWhenWellFormedConnectedAndRunning) {
    report("connecting");
    // Audio is running but the phase is only "connecting", so the block is still refused.
    runTask(engine->startAudio(std::nullopt, false));
    report(audio("caller", 899.1));
    EXPECT_FLOAT_EQ(heard(2, 999.1), 0.0f);

    connect();
    QJsonObject tooLong = audio("caller", 899.2);
    // One character past the limit that the next message reaches exactly.
    tooLong["pcm"] = QString(32769, 'A');
    QJsonObject longest = audio("caller", 899.3);
    // 6144 floats are 24,576 bytes, which base64 encodes to exactly 32,768 characters, the longest
    // length taken.
    longest["pcm"] = pcmOf(6144, 0.25f);
    ASSERT_EQ(longest["pcm"].toString().size(), 32768);
    QJsonObject textTime = audio("caller", 899.6);
    textTime["time"] = "899.6";
    QJsonObject notBase64 = audio("caller", 899.7);
    notBase64["pcm"] = "@@@@";
    for (const QJsonObject &m : {tooLong, longest, textTime, notBase64})
        report(m);
    EXPECT_FLOAT_EQ(heard(2, 999.2), 0.0f);
    EXPECT_FLOAT_EQ(heard(2, 999.3), 0.25f);
    EXPECT_FLOAT_EQ(heard(2, 999.6), 0.0f);
    EXPECT_FLOAT_EQ(heard(2, 999.7), 0.0f);
    EXPECT_EQ(session->phase(), "connected"); // none of them was taken as a state report

    runTask(engine->stopAudio());
    report(audio("caller", 899.8));
    // A block that arrives while audio is stopped must not start it again.
    EXPECT_FALSE(engine->audioRunning());
}

TEST_F(Messages, MetersAreClampedAndABadOneChangesNothing) {
    // 1.7 clamps to 1 and -0.2 clamps to 0.
    report(QJsonObject{{"type", "meters"}, {"inputLevel", 1.7}, {"outputLevel", -0.2}});
    EXPECT_EQ(session->inputLevel(), 1);
    EXPECT_EQ(session->outputLevel(), 0);
    // The input level 0.5 is valid, but the bad output level drops the whole message, so the input
    // stays at 1.
    report(QJsonObject{{"type", "meters"}, {"inputLevel", 0.5}, {"outputLevel", "loud"}});
    EXPECT_EQ(session->inputLevel(), 1);
}

TEST_F(Messages, ASnapshotIsTakenWholeOrNotAtAll) {
    QJsonObject full = snapshot("ready");
    full["error"] = "Microphone busy";
    full["inputs"] = QJsonArray{QJsonObject{{"id", "m1"}, {"name", "Mic"}}};
    full["inputID"] = "m1";
    full["outputSupported"] = true;
    full["inputLevel"] = 3.0;
    full["muted"] = true;
    full["programAvailable"] = true;
    report(full);
    EXPECT_EQ(session->phase(), "ready");
    EXPECT_EQ(error(), "Microphone busy");
    EXPECT_EQ(session->inputs().size(), 1);
    EXPECT_EQ(session->selectedInputID(), "m1");
    EXPECT_TRUE(session->outputSupported());
    // 3.0 clamps to 1, as the meters do.
    EXPECT_EQ(session->inputLevel(), 1);
    EXPECT_TRUE(session->muted());
    EXPECT_TRUE(engine->inputMuted());
    EXPECT_TRUE(session->programAvailable());

    // Snapshots missing programError or phase, one with a null error, and a bare string are each
    // dropped, so the phase stays "ready".
    for (const char *broken : {"programError", "phase"}) {
        QJsonObject partial = snapshot("connected");
        partial.remove(broken);
        report(partial);
    }
    QJsonObject nullError = snapshot("connected");
    nullError["error"] = QJsonValue::Null;
    report(nullError);
    ASSERT_TRUE(page->post(HostLineSession::messageHandlerName, QJsonValue("just text")));
    EXPECT_EQ(session->phase(), "ready");

    // A well-formed snapshot with no error clears the earlier one.
    report(snapshot("ready"));
    EXPECT_EQ(error(), std::nullopt);
}

// A capture failure is told in words, and goes once the page's phase shows the microphone
// working again; other page errors stay as the page gives them.
TEST_F(Messages, CaptureFailuresInWordsAndNotPastTheirTime) {
    const struct {
        const char *phase;
        const char *pageError;
        std::optional<QString> shown;
    } cases[] = {
        {"failed", "Microphone unavailable: NotFoundError",
         "Microphone unavailable: no microphone was found"},
        {"failed", "NotAllowedError", "microphone access was denied"},
        {"failed", "Microphone unavailable: NotReadableError",
         "Microphone unavailable: the microphone could not be read; another application may be "
         "using it"},
        {"ready", "Microphone unavailable: NotFoundError", std::nullopt},
        {"connected", "Microphone unavailable: OverconstrainedError", std::nullopt},
        {"ready", "Microphone busy", "Microphone busy"},
        {"failed", "NotFoundErrors are rare", "NotFoundErrors are rare"},
    };
    // NotAllowedError gets wording without the prefix. A "ready" or "connected" phase drops
    // microphone errors. A non-microphone error, or text that merely starts with NotFoundError,
    // passes through unchanged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pageError);
        QJsonObject state = snapshot(c.phase);
        state["error"] = c.pageError;
        report(state);
        EXPECT_EQ(error(), c.shown);
    }
}

TEST_F(Messages, LeavingTheCallStopsAudioAndReachingItStartsItOnce) {
    connect();
    int starts = 0;
    QObject::connect(engine.get(), &ProgramMediaEngine::audioRunningChanged,
                     [&] { starts += engine->audioRunning() ? 1 : 0; });
    // Reconnecting neither stops the audio nor, once connected again, counts as a new start.
    report("reconnecting");
    EXPECT_TRUE(engine->audioRunning());
    report("connected");
    EXPECT_EQ(starts, 0);
    report("disconnected");
    EXPECT_TRUE(waitUntil([&] { return !engine->audioRunning(); }));
    // Two "connected" reports in a row still start the audio only once.
    report("connected");
    report("connected");
    EXPECT_TRUE(waitUntil([&] { return engine->audioRunning(); }));
    EXPECT_EQ(starts, 1);

    // With program no longer requested, reaching "connected" leaves audio off.
    preferences->setProgramRequested(false);
    report("ready");
    report("connected");
    EXPECT_FALSE(engine->audioRunning());
}

// The host switches the send off on air and on again within the delay: only the output to
// the device stops; the program keeps filling its delay, and what is still buffered plays
// on when the send returns, without starting the delay over.
TEST_F(Messages, TheSendSwitchedOffAndOnAgainResumesTheBufferedProgram) {
    engine->setDumpDelayEnabled(true);
    // A 10 s delay, so a block written at T + 2.5 airs at T + 12.5.
    engine->changeDelay(10);
    connect();
    ASSERT_TRUE(audioSystem->outputRunning());
    const std::optional<double> startedAt = engine->audioStartedAt();
    ASSERT_TRUE(startedAt);
    timers.advanceBy(2);
    // Numbered: the stream is placed by its count, whatever the gap between the blocks.
    QJsonObject first = audio("caller", 901.0); // host time T + 1
    first["frame"] = 0;
    report(first);
    engine->dump(false, 2);
    ASSERT_EQ(engine->dumpRegions().size(), 1);
    // Kept so the checks below can show that pausing and resuming leave the dump regions as they
    // were.
    const QList<CaptureTimeRange> regions = engine->dumpRegions();
    ASSERT_FALSE(engine->inputWaveform().isEmpty());

    // Only the device output stops; the engine keeps running, marked paused, with a level of 0.
    perform("program", false);
    EXPECT_FALSE(audioSystem->outputRunning());
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_TRUE(engine->outputPaused());
    EXPECT_EQ(engine->level(), 0);
    // Still buffered, and still filled by the page meanwhile.
    timers.advanceBy(1);
    QJsonObject later = audio("caller", 902.5, 0.5f); // T + 2.5
    // 72,000 samples after frame 0 is 1.5 s at 48 kHz, matching the 1.5 s between the two page
    // times.
    later["frame"] = 72000;
    report(later);
    EXPECT_FLOAT_EQ(heard(2, T + 1.0), 0.25f);
    EXPECT_FLOAT_EQ(heard(2, T + 2.5), 0.5f);
    EXPECT_EQ(engine->dumpRegions(), regions);
    EXPECT_FALSE(engine->inputWaveform().isEmpty());

    perform("program", true);
    EXPECT_TRUE(audioSystem->outputRunning());
    // The second output start is the resumption; audioStartedAt unchanged shows the delay was not
    // started over.
    EXPECT_EQ(audioSystem->outputsStarted(), 2);
    EXPECT_FALSE(engine->outputPaused());
    EXPECT_EQ(engine->audioStartedAt(), startedAt);
    EXPECT_EQ(engine->dumpRegions(), regions);
    EXPECT_FLOAT_EQ(heard(2, T + 2.5), 0.5f);
    // The block written while the send was off airs one delay after it was captured.
    std::vector<float> out(960);
    // The render is stamped one 10 s delay after the paused block's capture time, so it reads that
    // block back.
    const OutputTimestamp airs{1920, T + 2.5 + 10};
    ASSERT_TRUE(audioSystem->renderOutput(out.data(), 480, &airs));
    EXPECT_GT(out[200], 0.1f);

    // Disconnecting stops audio, clears the pause and empties the buffered program.
    perform("disconnect");
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_FALSE(engine->outputPaused());
    EXPECT_FLOAT_EQ(heard(2, T + 2.5), 0.0f);
}

// The host name matches regardless of case and an explicit 443 counts as the default port; another
// port, http, another host or a subframe are ignored.
TEST_F(Messages, OnlyTheServersMainFrameIsHeard) {
    const struct {
        const char *origin;
        bool mainFrame;
        bool heard;
    } cases[] = {
        {"https://host.example/hostcenter/webrtc/app-host.php", true, true},
        {"https://HOST.example/other/path", true, true},
        {"https://host.example:443/", true, true},
        {"https://host.example:8443/", true, false},
        {"http://host.example/", true, false},
        {"https://other.example/", true, false},
        {"https://host.example/", false, false},
    };
    for (const auto &c : cases) {
        // Resets the phase before each post, so "ready" afterwards shows that this post was heard.
        report("idle");
        page->post(HostLineSession::messageHandlerName, snapshot("ready"), c.mainFrame,
                   QUrl(c.origin));
        drain();
        EXPECT_EQ(session->phase() == "ready", c.heard) << c.origin << c.mainFrame;
    }
}

TEST_F(Fixture, TheLocalPageIsTrustedOnlyWhenItExists) {
    makeLocal();
    page->post(HostLineSession::messageHandlerName, snapshot("ready"), true, localPage);
    EXPECT_EQ(session->phase(), "ready");
    // A local session ignores the server's origin.
    page->post(HostLineSession::messageHandlerName, snapshot("idle"), true,
               QUrl("https://host.example/"));
    EXPECT_EQ(session->phase(), "ready");

    auto missing = services();
    missing.localPage = QUrl();
    makeLocal(missing);
    // With no local page configured, even an empty origin is refused and the phase stays
    // "loading".
    page->post(HostLineSession::messageHandlerName, snapshot("ready"), true, QUrl());
    EXPECT_EQ(session->phase(), "loading");
}

} // namespace
