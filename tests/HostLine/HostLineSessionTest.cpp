/*
 * Tests HostLineSession itself: the request and scripts it loads, the status text for each phase,
 * and when devices can be chosen. Prepare is checked for restoring saved choices and aligning the
 * page's clock. Commands, volume sends and system-audio changes are checked for queuing, refusal
 * and timeout, and shutdown for leaving the shared engine alone. The fixture's perform, report and
 * commands helpers run a command to completion, feed a page report, and list what the page was
 * asked to do. Two plain tests check the static recording beep and output-device lookup without a
 * session.
 */
#include "HostLineFixture.h"

#include <QTemporaryDir>

namespace {

using Fixture = HostLineFixture;

TEST_F(Fixture, AHostLinePostsTheSignedRequestForItsShow) {
    makeHostLine();
    // A host line loads exactly one request: a 60-second form POST of the show id, carrying the
    // bearer token, with one message handler registered.
    ASSERT_EQ(page->loads.size(), 1u);
    const WebRequest &request = page->loads.front();
    EXPECT_EQ(request.url, entry);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "show_id=42");
    EXPECT_EQ(request.timeoutSeconds, 60);
    using Header = QPair<QByteArray, QByteArray>;
    EXPECT_TRUE(request.headers.contains(Header("Authorization", "Bearer tok")));
    EXPECT_TRUE(
        request.headers.contains(Header("Content-Type", "application/x-www-form-urlencoded")));
    EXPECT_EQ(page->handlers, QStringList{"hostLineStatus"});
    EXPECT_EQ(session->status(), "Loading host line…");

    // Without a token the Authorization header is still sent, with nothing after "Bearer ".
    makeHostLine(std::nullopt);
    using Header = QPair<QByteArray, QByteArray>;
    EXPECT_TRUE(page->loads.front().headers.contains(Header("Authorization", "Bearer ")));
}

TEST_F(Fixture, ScriptsAreInjectedInOrderAndMissingOnesSkipped) {
    QTemporaryDir folder;
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile file(folder.filePath(name + ".js"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write("HostProgramOutput", "// output");
    // SystemAudioSend's file exists but the script appears in neither injected list below.
    write("SystemAudioSend", "\xff\xfe not text");
    write("HostLineBridge", "// bridge");
    write("LocalAudioBridge", "// local");
    scriptFolder = folder.path();
    makeHostLine();
    // The shared script comes first, then the session's own bridge; each kind of session gets only
    // its bridge.
    EXPECT_EQ(page->scriptNames, QStringList({"HostProgramOutput", "HostLineBridge"}));
    makeLocal();
    EXPECT_EQ(page->scriptNames, QStringList({"HostProgramOutput", "LocalAudioBridge"}));
}

TEST_F(Fixture, ALocalSessionLoadsItsPageAndSendsNoRequest) {
    makeLocal();
    ASSERT_EQ(page->loads.size(), 1u);
    EXPECT_EQ(page->loads.front().url, localPage);
    EXPECT_EQ(page->loads.front().method, "GET");
    EXPECT_TRUE(session->isLocal());

    // With no local page address nothing is loaded, yet the status still reads as loading.
    auto missing = services();
    missing.localPage = QUrl();
    makeLocal(missing);
    EXPECT_TRUE(page->loads.empty());
    EXPECT_EQ(session->status(), "Loading local audio…");
}

TEST_F(Fixture, StatusTexts) {
    struct Case {
        bool local;
        const char *phase;
        const char *status;
    };
    // A host line falls back to "Not connected" for the local phase recordingSample, and a local
    // page shows "Local audio stopped" for connected and disconnected; sampleCountdown2 and
    // sampleCountdown12 read the same.
    const Case cases[] = {
        {false, "idle", "Not connected"},
        {false, "preparing", "Setting up microphone…"},
        {false, "ready", "Ready to connect"},
        {false, "connecting", "Connecting…"},
        {false, "connected", "Connected"},
        {false, "reconnecting", "Reconnecting…"},
        {false, "disconnecting", "Disconnecting…"},
        {false, "disconnected", "Disconnected"},
        {false, "failed", "Unable to connect"},
        {false, "recordingSample", "Not connected"},
        {true, "idle", "Local audio stopped"},
        {true, "preparing", "Starting local audio…"},
        {true, "ready", "Local audio running"},
        {true, "recordingSample", "Recording… Speak now."},
        {true, "playingSample", "Playing your microphone sample…"},
        {true, "sampleCountdown2", "Starting in 2…"},
        {true, "sampleCountdown12", "Starting in 2…"},
        {true, "failed", "Local audio unavailable"},
        {true, "connected", "Local audio stopped"},
        {true, "disconnected", "Local audio stopped"},
    };
    for (const Case &c : cases) {
        c.local ? makeLocal() : makeHostLine();
        report(c.phase);
        EXPECT_EQ(session->status(), QString::fromUtf8(c.status)) << c.phase;
    }
}

TEST_F(Fixture, DevicesCanBeChosenOnlyWhenThePageIsReadyOrALocalPageHasAMicrophone) {
    // On a local page a non-empty inputs list is enough, even while idle.
    makeLocal();
    report("idle");
    EXPECT_FALSE(session->canSelectDevices());
    QJsonObject withMicrophone = snapshot("idle");
    withMicrophone["inputs"] = QJsonArray{QJsonObject{{"id", "m1"}, {"name", "USB Mic"}}};
    report(withMicrophone);
    EXPECT_TRUE(session->canSelectDevices());

    // A host line ignores the inputs while idle and allows device choice only once connected, when
    // prepare is no longer offered.
    makeHostLine();
    report(withMicrophone);
    EXPECT_FALSE(session->canSelectDevices());
    EXPECT_TRUE(session->canPrepare());
    report("connected");
    EXPECT_TRUE(session->canSelectDevices());
    EXPECT_FALSE(session->canPrepare());
}

TEST_F(Fixture, OnlyAHostLineMarksTheHostCall) {
    makeHostLine();
    report("connected");
    // A repeated connected report leaves the flag set, and failed clears it.
    report("connected");
    EXPECT_TRUE(engine->hostCallActive());
    report("failed");
    EXPECT_FALSE(engine->hostCallActive());

    // Set by hand, so the checks show that a local session neither sets nor clears the host-call
    // flag.
    engine->setHostCallActive(true);
    makeLocal();
    report("ready");
    report("failed");
    EXPECT_TRUE(engine->hostCallActive());
}

// The page's clock is read a few times: a round trip a busy computer held up (the answer
// came 300 ms after the page read its clock) does not put the page's audio 150 ms off.
TEST_F(Fixture, TheClockIsAlignedByTheQuickestRoundTrip) {
    makeHostLine();
    int reads = 0;
    // Each read reports a page time 100 s behind the session clock; only the first read is then
    // held up, so later reads have no delay and win.
    page->evaluator = [&](const QString &) {
        const double pageTime = HostClock::now() - 100;
        if (reads++ == 0)
            fakeClock.clock.advance(0.3);
        return QJsonValue(pageTime);
    };
    perform("prepare");
    // At least one read after the slow one is needed for a quicker round trip to exist.
    EXPECT_GE(reads, 2);
    EXPECT_NEAR(session->browserClockOffset(), 100, 0.005);
}

TEST_F(Fixture, PrepareRestoresTheSavedChoicesAndAlignsTheClock) {
    makeHostLine();
    // With nothing saved, prepare sends only prepare then restore, and reads the page clock once.
    perform("prepare");
    EXPECT_EQ(commands(), QStringList({"prepare", "restore"}));
    EXPECT_EQ(page->evaluations, QStringList{"performance.now()/1000"});
    EXPECT_EQ(session->browserClockOffset(), 0); // the fake page answers no number

    preferences->setInputID("in-1");
    preferences->setInputName("USB Mic");
    preferences->setOutputID("out-1");
    preferences->setVolume(0.4);
    preferences->setProgramRequested(false);
    page->calls.clear();
    // The microphone is restored by its saved name; that call's failure is ignored and the
    // remaining steps still run.
    page->responder = [](const FakeWebPage::Call &call) -> std::optional<QJsonValue> {
        if (call.arguments.value("action") == QJsonValue("inputByName"))
            throw WebPageError("no such microphone"); // ignored by the restore
        return QJsonValue();
    };
    page->evaluator = [](const QString &) { return QJsonValue(250.0); };
    perform("prepare");
    // The saved output is sent by id, and volume and the program choice go in the final restore
    // call.
    EXPECT_EQ(commands(),
              QStringList({"prepare", "inputByName=\"USB Mic\"", "output=\"out-1\"", "restore"}));
    EXPECT_EQ(page->calls.back().arguments.value("volume").toDouble(), 0.4);
    EXPECT_EQ(page->calls.back().arguments.value("enabled"), QJsonValue(false));
    // The page answering 250 gives an offset of T minus 250.
    EXPECT_DOUBLE_EQ(session->browserClockOffset(), T - 250.0);
    EXPECT_FALSE(error());
    // Each prepare asks for the microphone permission, two in all.
    EXPECT_EQ(permissions->requestCount(PermissionService::Device::microphone), 2);
}

TEST_F(Fixture, DiscoverAsksAndRestoresOnlyInTheLocalSetup) {
    makeHostLine();
    // On a host line discover only asks the page, with no permission request and no restore.
    perform("discover");
    EXPECT_EQ(commands(), QStringList{"discover"});
    EXPECT_EQ(permissions->requestCount(PermissionService::Device::microphone), 0);

    makeLocal();
    // Locally, discover asks for the microphone permission once and restores afterwards.
    perform("discover");
    EXPECT_EQ(commands(), QStringList({"discover", "restore"}));
    EXPECT_EQ(permissions->requestCount(PermissionService::Device::microphone), 1);
}

TEST_F(Fixture, LocalPrepareSendsTheSavedProgramChoiceAndStartsTheMicrophone) {
    audioSystem->addDevice(AudioDevice{"mic-1", "USB Mic", 1, 0});
    preferences->setInputName("USB Mic");
    preferences->setSystemMode(SystemAudioMode::off);
    makeLocal();
    // A ready report posted while prepare is answered lets the local session see the page running.
    page->responder = [this](const FakeWebPage::Call &call) -> std::optional<QJsonValue> {
        if (call.arguments.value("action") == QJsonValue("prepare"))
            page->post(HostLineSession::messageHandlerName, snapshot("ready"));
        return QJsonValue();
    };
    perform("prepare");
    // The program choice goes with prepare as a JSON object.
    EXPECT_EQ(commands().first(), "prepare={\"programRequested\":true}");
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_TRUE(engine->localAudioSessionActive());
    // The saved microphone name "USB Mic" picks device mic-1.
    EXPECT_EQ(audioSystem->microphoneDeviceId(), "mic-1");

    // stopLocal stops both the engine's audio and its local audio session.
    perform("stopLocal");
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_FALSE(engine->localAudioSessionActive());
}

TEST_F(Fixture, DeniedMicrophoneFailsWithoutCallingThePage) {
    // A permission not yet decided, which is then declined when asked.
    permissions->setStatus(PermissionService::Device::microphone,
                           PermissionService::Status::notDetermined);
    permissions->setAnswer(PermissionService::Device::microphone, false);
    makeHostLine();
    perform("prepare");
    // The page is never called, and the session fails with the privacy-settings sentence.
    EXPECT_TRUE(page->calls.empty());
    EXPECT_EQ(session->phase(), "failed");
    EXPECT_EQ(error(), "Microphone access is disabled. Allow Varnow Host to use the microphone "
                       "in your system's privacy settings, then try again.");
    EXPECT_FALSE(session->isPerformingCommand());
    // The failure holds against what the page reports, except "ready".
    report("connected");
    EXPECT_EQ(session->phase(), "failed");
    EXPECT_EQ(error(), "Microphone access is disabled. Allow Varnow Host to use the microphone "
                       "in your system's privacy settings, then try again.");
    report("ready");
    EXPECT_EQ(session->phase(), "ready");
}

TEST_F(Fixture, ConnectSendsTrueAndAFailedCaptureNeverReachesThePage) {
    makeHostLine();
    // The argument to connect is dropped; the page gets true.
    perform("connect", "anything");
    EXPECT_EQ(commands(), QStringList({"connect=true"}));

    preferences->setSystemMode(SystemAudioMode::all);
    // With capture of all applications saved and stream listing failing, connect stops before
    // reaching the page.
    failApplicationStreams();
    page->calls.clear();
    perform("connect");
    EXPECT_TRUE(page->calls.empty());
    ASSERT_TRUE(error());
    // The capture failure holds against a later connected report and leaves no capture running.
    report("connected");
    EXPECT_EQ(session->phase(), "failed");
    EXPECT_FALSE(audioSystem->applicationCaptureRunning());
}

TEST_F(Fixture, ChoicesAreSavedAfterThePageTakesThem) {
    makeHostLine();
    QJsonObject ready = snapshot("ready");
    ready["inputs"] = QJsonArray{QJsonObject{{"id", "m1"}, {"name", "USB Mic"}}};
    report(ready);
    // Saving looks up the name in the last report's inputs; an id missing from it, like "gone",
    // saves an empty name.
    perform("input", "m1");
    EXPECT_EQ(preferences->inputID(), "m1");
    EXPECT_EQ(preferences->inputName(), "USB Mic");
    perform("input", "gone");
    EXPECT_EQ(preferences->inputID(), "gone");
    EXPECT_EQ(preferences->inputName(), "");
    // A non-boolean value is passed to the page unchanged.
    perform("program", "yes");
    EXPECT_TRUE(preferences->programRequested());
    EXPECT_EQ(commands().last(), "program=\"yes\"");
    perform("program", false);
    EXPECT_FALSE(preferences->programRequested());
}

// One mute: a mute asked for in another window (the preview's Mute) goes to the line's page,
// so the page's next report carries it instead of undoing it, and every window shows it.
TEST_F(Fixture, AMuteAskedElsewhereGoesToTheLinesPage) {
    makeHostLine();
    report("connected");
    engine->requestMute(true);
    drain();
    // The request becomes a command to the page rather than a direct change to the engine.
    EXPECT_TRUE(commands().contains("mute=true"));
    EXPECT_FALSE(engine->inputMuted()); // until the page reports it
    report("connected");                // a report from before the command
    QJsonObject muted = snapshot("connected");
    muted["muted"] = true;
    report(muted);
    EXPECT_TRUE(engine->inputMuted());
    EXPECT_TRUE(session->muted());

    // With the line gone the engine mutes its own sources.
    session.reset();
    engine->requestMute(false);
    EXPECT_FALSE(engine->inputMuted());
}

TEST_F(Fixture, AConnectedLineAppliesTheProgramChoiceAfterEveryCommand) {
    makeHostLine();
    // With the program choice off, a connected line runs no program audio after a command.
    preferences->setProgramRequested(false);
    report("connected");
    perform("mute", true);
    EXPECT_FALSE(engine->audioRunning());
    perform("program", true);
    // Turning the program on while connected starts engine audio.
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_FALSE(audioSystem->microphoneRunning()); // the page carries the host's voice
    // Off on air: the program runs on without its output, for the send to come back.
    perform("program", false);
    EXPECT_TRUE(engine->outputPaused());
    EXPECT_FALSE(audioSystem->outputRunning());
    perform("program", true);
    EXPECT_FALSE(engine->outputPaused());
    EXPECT_TRUE(audioSystem->outputRunning());
    // Disconnect stops the engine's audio.
    perform("disconnect");
    EXPECT_FALSE(engine->audioRunning());
}

TEST_F(Fixture, ACommandWhileAnotherRunsIsRefused) {
    makeHostLine();
    // Every reply is held, so testSpeaker stays running.
    page->responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    auto first = session->perform("testSpeaker");
    drain();
    page->delegate()->alert("Call dropped"); // an error shown meanwhile
    // Refused while testSpeaker runs: mute is not sent, and the error stays the alert.
    perform("mute", true);
    EXPECT_EQ(error(), "Call dropped");
    EXPECT_FALSE(commands().contains("mute=true"));
    page->calls.front().reply.resolve(QJsonValue());
    drain();
    EXPECT_FALSE(session->isPerformingCommand());
}

TEST_F(Fixture, APageThatNeverAnswersFailsTheCommandAfterAMinute) {
    makeHostLine();
    page->responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    auto running = session->perform("testSpeaker");
    drain();
    EXPECT_TRUE(session->isPerformingCommand());
    // At 59.9 s the command still waits; 0.2 s later, past 60 s, it fails with the no-answer
    // sentence.
    timers.advanceBy(59.9);
    drain();
    EXPECT_TRUE(session->isPerformingCommand());
    timers.advanceBy(0.2);
    drain();
    EXPECT_FALSE(session->isPerformingCommand());
    EXPECT_EQ(error(), "The audio page did not answer. Close and reopen the host line.");
}

TEST_F(Fixture, ShutdownEndsDisconnectedEvenWithoutAPage) {
    makeHostLine();
    // A meters report sets both levels to 0.5, so the checks below show that shutdown zeroes them.
    report(QJsonObject{{"type", "meters"}, {"inputLevel", 0.5}, {"outputLevel", 0.5}});
    // Every page call throws; shutdown still ends disconnected, with dispose as its last call.
    page->responder = [](const FakeWebPage::Call &) -> std::optional<QJsonValue> {
        throw WebPageError("hostNative is not defined");
    };
    runTask(session->shutdown());
    EXPECT_EQ(session->phase(), "disconnected");
    EXPECT_EQ(session->inputLevel(), 0);
    EXPECT_EQ(session->outputLevel(), 0);
    EXPECT_EQ(page->calls.back().body, "window.hostNative?.dispose();");
}

TEST_F(Fixture, ACommandCaughtByShutdownStartsNothingAfterwards) {
    makeHostLine();
    report("connected");
    page->responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    auto running = session->perform("refreshProgram");
    drain();
    page->responder = nullptr;
    runTask(session->shutdown());
    // Resolving refreshProgram after shutdown must not start program audio or leave the command
    // running.
    page->calls.front().reply.resolve(QJsonValue());
    drain();
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_FALSE(session->isPerformingCommand());
}

TEST_F(Fixture, ASecondShutdownLeavesTheSharedEngineAlone) {
    makeLocal();
    runTask(session->shutdown());
    // The second shutdown must leave this audio running.
    runTask(engine->startAudio(std::nullopt, false)); // another session's program
    runTask(session->shutdown());
    EXPECT_TRUE(engine->audioRunning());
}

TEST_F(Fixture, VolumeIsClampedSavedAndSentNewestFirstOneAtATime) {
    makeHostLine();
    page->responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    // 1.5 is clamped to 1 and -1 to 0; the newest value, 0.6, is saved at once.
    session->setOutputVolume(1.5);
    EXPECT_EQ(session->volume(), 1);
    session->setOutputVolume(-1);
    EXPECT_EQ(session->volume(), 0);
    session->setOutputVolume(0.3);
    session->setOutputVolume(0.6);
    EXPECT_EQ(preferences->volume(), 0.6);
    // Held replies keep one send in flight, carrying the first value, 1.
    ASSERT_EQ(page->calls.size(), 1u);
    EXPECT_EQ(page->calls.front().arguments.value("value").toDouble(), 1);

    // While a send is under way the page's own volume is not taken.
    QJsonObject quiet = snapshot("ready");
    quiet["volume"] = 0.2;
    report(quiet);
    EXPECT_EQ(session->volume(), 0.6);

    page->calls.front().reply.resolve(QJsonValue());
    drain();
    // After it settles only the newest value, 0.6, is sent; 0 and 0.3 are skipped.
    ASSERT_EQ(page->calls.size(), 2u);
    EXPECT_EQ(page->calls.back().arguments.value("value").toDouble(), 0.6);
    page->calls.back().reply.fail("volume refused");
    drain();
    // A failed send shows its reason, and afterwards the page's reported volume, 0.2, is taken
    // again.
    EXPECT_EQ(error(), "volume refused");
    report(quiet);
    EXPECT_EQ(session->volume(), 0.2);
}

TEST_F(Fixture, SystemAudioChoiceIsOnlySavedUnlessTheSessionIsLive) {
    makeHostLine();
    // While idle the choice is only saved, and no capture starts.
    report("idle");
    runTask(session->setSystemAudio(SystemAudioMode::selected, {"org.example.player"}));
    EXPECT_EQ(preferences->systemMode(), SystemAudioMode::selected);
    EXPECT_FALSE(audioSystem->applicationCaptureRunning());

    report("connecting");
    // While connecting the choice is neither applied nor saved: the mode stays selected.
    runTask(session->setSystemAudio(SystemAudioMode::off, {}));
    EXPECT_EQ(preferences->systemMode(), SystemAudioMode::selected);

    // Live: an empty selection stops the capture and is saved.
    report("connected");
    runTask(session->setSystemAudio(SystemAudioMode::selected, {}));
    EXPECT_EQ(preferences->selectedApps(), QSet<QString>{});
    EXPECT_FALSE(audioSystem->applicationCaptureRunning());

    // A failing start shows its reason and keeps the previous choice.
    preferences->setSystemMode(SystemAudioMode::off);
    failApplicationStreams();
    // The saved mode was just set to off, and the failed start leaves it there.
    runTask(session->setSystemAudio(SystemAudioMode::all, {}));
    EXPECT_TRUE(error());
    EXPECT_EQ(preferences->systemMode(), SystemAudioMode::off);
    EXPECT_FALSE(session->isPerformingCommand());
}

TEST(HostLineBeep, IsAQuarterSecondToneWithShortFades) {
    const QByteArray wav = HostLineSession::recordingBeep();
    // 12,044 bytes is a 44-byte header plus 6,000 16-bit samples, a quarter second at the 24,000
    // samples a second used below.
    ASSERT_EQ(wav.size(), 12044);
    EXPECT_EQ(wav.left(4), "RIFF");
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.mid(36, 4), "data");
    // Reads sample i after the header as little-endian signed 16-bit.
    const auto sample = [&](int i) {
        return qint16(quint8(wav[44 + 2 * i]) | (quint8(wav[45 + 2 * i]) << 8));
    };
    EXPECT_EQ(sample(0), 0);
    EXPECT_EQ(sample(5999), 0);
    // Full amplitude from sample 120 to 5,879.
    const auto expected = [](int i, double fade) {
        return qint16(std::sin(4146.9023027385265 * i / 24000.0) * fade * 4000.0);
    };
    // The fade is the distance to the nearer end over 120: sample 60 plays at half amplitude and
    // sample 5990 at 9/120.
    for (int i : {6, 60, 119, 120, 121, 3000, 5879, 5880, 5990})
        EXPECT_EQ(sample(i), expected(i, std::min(std::min(i, 5999 - i) / 120.0, 1.0))) << i;
}

TEST(HostLineOutputDevices, MatchOutputNamesIgnoringCaseAndTheBuiltInSuffix) {
    InMemoryAudioSystem audio;
    audio.setDevices({{"in-1", "Speakers", 1, 0}, {"out-1", "Speakers", 0, 2}});
    // Case and the " (Built-in)" suffix are ignored, and of the two Speakers entries out-1 is
    // chosen, not in-1.
    EXPECT_EQ(HostLineSession::outputDeviceUID(audio, "SPEAKERS (Built-in)"), "out-1");
    audio.setDevices({{"in-1", "Headset", 1, 0}});
    // A name that matches only an entry shaped like in-1 gives no output.
    EXPECT_EQ(HostLineSession::outputDeviceUID(audio, "Headset"), std::nullopt);
}

} // namespace
