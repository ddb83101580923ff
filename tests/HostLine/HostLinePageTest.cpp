/*
 * Tests how a session's page delegate judges navigations, HTTP responses, load failures, alerts,
 * window closes and microphone requests. HostLineFixture builds a host-line or local session over
 * an in-memory page, engine and audio system. Each test feeds events to page->delegate() or to the
 * page's own helpers, then checks the session's phase, error text and the commands the page
 * received. drain and waitUntil let queued replies and tasks settle before each check.
 */
#include "HostLineFixture.h"

namespace {

using Fixture = HostLineFixture;
// Error that a refused host-line navigation is expected to set; the local page refuses without
// one.
const QString stopped =
    QStringLiteral("Navigation was stopped. Close and reopen the host line to start over.");

TEST_F(Fixture, AHostLineAdmitsOnlyThePostToItsEntryPoint) {
    makeHostLine();
    // Only the entry URL with this flag pattern and no method, or POST, is admitted; the list
    // below changes one thing at a time: GET, host, scheme, port, a trailing slash, and each other
    // flag pattern.
    EXPECT_TRUE(page->navigate({entry, true, false, {}}));
    EXPECT_TRUE(page->navigate({entry, true, false, "POST"}));
    EXPECT_FALSE(error());
    const WebNavigation refused[] = {
        {entry, true, false, "GET"},
        {QUrl("https://other.example/hostcenter/webrtc/app-host.php"), true, false, {}},
        {QUrl("http://host.example/hostcenter/webrtc/app-host.php"), true, false, {}},
        {QUrl("https://host.example:8443/hostcenter/webrtc/app-host.php"), true, false, {}},
        {QUrl("https://host.example/hostcenter/webrtc/app-host.php/"), true, false, {}},
        {entry, false, false, {}},
        {entry, false, true, {}},
    };
    for (const WebNavigation &navigation : refused) {
        // Phase is reset to ready before each attempt, so the checks show that a refusal sets the
        // error but leaves the phase alone.
        report(snapshot("ready"));
        EXPECT_FALSE(page->navigate(navigation)) << navigation.url.toString().toStdString();
        EXPECT_EQ(error(), stopped);
        EXPECT_EQ(session->phase(), "ready");
    }
}

TEST_F(Fixture, TheLocalPageRefusesOtherAddressesSilently) {
    makeLocal();
    EXPECT_TRUE(page->navigate({localPage, true, false, {}}));
    EXPECT_FALSE(page->navigate({QUrl("https://host.example/"), true, false, {}}));
    // The right URL with the wrong flags is refused too, and unlike on a host line neither refusal
    // sets an error.
    EXPECT_FALSE(page->navigate({localPage, false, false, {}}));
    EXPECT_FALSE(error());
}

TEST_F(Fixture, FailingStatusesFailTheLineWithTheirSentence) {
    const struct {
        int status;
        const char *text;
    } cases[] = {
        {401, "Your app login has expired. Close this window and sign in again."},
        {403, "Host access was denied on this server."},
        {404, "The host-line entry point is not deployed, or the session has ended."},
        {500, "The host-line server returned HTTP 500."},
        {199, "The host-line server returned HTTP 199."},
        {300, "The host-line server returned HTTP 300."},
    };
    // Only 401, 403 and 404 have their own sentences; 199 and 300, just outside the 2xx statuses
    // (204 is accepted below), get the generic HTTP sentence like 500.
    for (const auto &c : cases) {
        makeHostLine();
        // Marked active first, so the check below shows that a failing status clears the host
        // call.
        engine->setHostCallActive(true);
        EXPECT_FALSE(page->delegate()->allowResponse(entry, c.status));
        EXPECT_EQ(session->phase(), "failed");
        EXPECT_EQ(error(), QString::fromUtf8(c.text));
        EXPECT_FALSE(engine->hostCallActive());
    }
    makeHostLine();
    EXPECT_TRUE(page->delegate()->allowResponse(entry, 204));
    EXPECT_EQ(session->phase(), "loading");
}

TEST_F(Fixture, LoadFailuresAndTheEndOfThePageProcess) {
    makeHostLine();
    report("connected");
    ASSERT_TRUE(waitUntil([&] { return engine->audioRunning(); }));
    // A load cancelled with -999 shows nothing, while -105 shows its description unchanged;
    // neither changes the connected phase.
    page->delegate()->loadFailed(-999, "cancelled");
    EXPECT_FALSE(error());
    page->delegate()->loadFailed(-105, "The server could not be found.");
    EXPECT_EQ(error(), "The server could not be found.");
    EXPECT_EQ(session->phase(), "connected");
    // The end of the page process disconnects the line and replaces the load error with the
    // reconnect sentence.
    page->delegate()->processTerminated();
    EXPECT_EQ(session->phase(), "disconnected");
    EXPECT_EQ(error(), "The audio process stopped. Close and reopen the host line to reconnect.");
    EXPECT_TRUE(engine->audioRunning()); // until the session is shut down
}

TEST_F(Fixture, AnAlertIsCutTo800CharactersAndHandedBackToThePage) {
    makeHostLine();
    QString message;
    // 1,000 pieces alternate "x" and an e followed by a combining accent, so the text is 1,500
    // UTF-16 units long.
    for (int i = 0; i < 1000; ++i)
        message += (i % 2 ? QStringLiteral("e\u0301") : QStringLiteral("x"));
    page->delegate()->alert(message);
    drain();
    ASSERT_TRUE(error());
    // The 800 pieces kept are 400 "x" and 400 two-unit pairs, 1,200 units: the cut counts
    // user-perceived characters, not code units, and never splits a pair.
    EXPECT_EQ(error()->size(), 400 + 400 * 2);
    EXPECT_TRUE(message.startsWith(*error()));
    // The cut text is handed back once through reportError, as a call argument named message.
    ASSERT_EQ(page->calls.size(), 1u);
    EXPECT_EQ(page->calls.front().body, "window.hostNative?.reportError(message);");
    EXPECT_EQ(page->calls.front().arguments.value("message").toString(), *error());
}

TEST_F(Fixture, APageAlertingInALoopGetsItsReportsOneAtATime) {
    makeHostLine();
    // Replies are held back, so each reportError call stays pending until the test settles it.
    page->responder = [](const FakeWebPage::Call &) -> std::optional<QJsonValue> {
        return std::nullopt;
    };
    for (int i = 1; i <= 100; ++i)
        page->delegate()->alert(QStringLiteral("Alert %1").arg(i));
    drain();
    // The error follows every alert as it comes, but only the first alert is sent while its call
    // is pending.
    EXPECT_EQ(error(), "Alert 100");
    ASSERT_EQ(page->calls.size(), 1u);
    EXPECT_EQ(page->calls.front().arguments.value("message"), "Alert 1");
    page->calls.front().reply.resolve(QJsonValue());
    drain();
    // Once the first call settles, only the newest waiting alert is sent; alerts 2 to 99 are
    // dropped.
    ASSERT_EQ(page->calls.size(), 2u);
    EXPECT_EQ(page->calls.back().arguments.value("message"), "Alert 100");
    page->calls.back().reply.fail("gone");
    drain();
    // A failed reply triggers no further call, since no alert is waiting.
    EXPECT_EQ(page->calls.size(), 2u);
}

// A page of the entry point whose status is not known yet speaks for the service only once
// it is accepted: its alert becomes the error and its close disconnects then, never when it
// is refused.
TEST_F(Fixture, AnAlertOrCloseCountsOnlyOnceThePageIsAccepted) {
    for (const int status : {403, 200}) {
        SCOPED_TRACE(status);
        makeHostLine();
        report("connected");
        QStringList errors;
        // Records every errorChanged, so the refused case can show that the alert never appeared,
        // even briefly.
        QObject::connect(session.get(), &HostLineSession::errorChanged,
                         [&] { errors << error().value_or(QString()); });
        page->startDocument(entry);
        page->alert("Call the studio at 555-0100");
        page->closeWindow();
        drain();
        EXPECT_FALSE(error());
        // While the status is unknown, the held alert and close send nothing to the page.
        EXPECT_TRUE(commands().isEmpty());
        page->respond(status);
        drain();
        if (status == 200) {
            EXPECT_TRUE(errors.contains("Call the studio at 555-0100"));
            ASSERT_TRUE(waitUntil([&] { return commands().contains("disconnect"); }));
        } else {
            EXPECT_EQ(errors, QStringList{"Host access was denied on this server."});
            EXPECT_TRUE(commands().isEmpty());
        }
    }
}

TEST_F(Fixture, MicrophoneCaptureOnlyForTheTrustedPageAfterPermission) {
    makeHostLine();
    WebPageDelegate &delegate = *page->delegate();
    // A microphone request from the service's origin and entry URL with the one flag pattern that
    // is granted; the calls below vary a flag or an address.
    const WebMediaRequest microphone{QUrl(base), entry, true, true, false};
    EXPECT_FALSE(delegate.allowMediaCapture(microphone)); // not asked yet
    // Preparing asks for the microphone permission, after which the same request is granted.
    perform("prepare");
    EXPECT_TRUE(delegate.allowMediaCapture(microphone));
    EXPECT_FALSE(delegate.allowMediaCapture({QUrl(base), entry, true, true, true}));
    EXPECT_FALSE(delegate.allowMediaCapture({QUrl(base), entry, true, false, true}));
    EXPECT_FALSE(delegate.allowMediaCapture({QUrl(base), entry, false, true, false}));
    EXPECT_FALSE(delegate.allowMediaCapture(
        {QUrl("https://other.example"),
         QUrl("https://other.example/hostcenter/webrtc/app-host.php"), true, true, false}));
    EXPECT_FALSE(
        delegate.allowMediaCapture({QUrl(base), QUrl(base + "/elsewhere"), true, true, false}));
    // The main frame elsewhere: a frame of the service inside it gets nothing.
    EXPECT_FALSE(delegate.allowMediaCapture(
        {QUrl(base), QUrl("https://other.example/hostcenter/webrtc/app-host.php"), true, true,
         false}));
    // A permission withdrawn after prepare makes the same request refused again.
    permissions->setStatus(PermissionService::Device::microphone,
                           PermissionService::Status::denied);
    EXPECT_FALSE(delegate.allowMediaCapture(microphone));
}

TEST_F(Fixture, APageThatClosesItselfDisconnectsEvenDuringACommand) {
    makeHostLine();
    report("connected");
    // Only testSpeaker's reply is held, so the command is still running when the close arrives.
    page->responder = [](const FakeWebPage::Call &call) -> std::optional<QJsonValue> {
        if (call.arguments.value("action") == QJsonValue("testSpeaker"))
            return std::nullopt;
        return QJsonValue();
    };
    auto running = session->perform("testSpeaker");
    drain();
    // A close during a command is held: after it, only testSpeaker has been sent.
    page->delegate()->closeRequested();
    drain();
    EXPECT_EQ(commands(), QStringList{"testSpeaker"});
    page->calls.front().reply.resolve(QJsonValue());
    // Settling the command lets the held close send disconnect, which also stops the engine's
    // audio.
    ASSERT_TRUE(waitUntil([&] { return commands().contains("disconnect"); }));
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
    EXPECT_FALSE(engine->audioRunning());

    // A close with no command running sends its own disconnect, making two in all.
    page->delegate()->closeRequested();
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
    EXPECT_EQ(commands(), QStringList({"testSpeaker", "disconnect", "disconnect"}));
}

TEST_F(Fixture, APageThatClosesItselfDuringAComputerAudioChangeLeavesWhenTheChangeEnds) {
    makeHostLine();
    report("connected");
    // Holding the capture start keeps setSystemAudio in progress, and it counts as a running
    // command.
    audioSystem->holdApplicationCaptureStart(true);
    auto changing = session->setSystemAudio(SystemAudioMode::all, {});
    ASSERT_TRUE(session->isPerformingCommand());
    page->delegate()->closeRequested();
    drain();
    // Nothing reaches the page while the change runs, not even the disconnect.
    EXPECT_TRUE(commands().isEmpty());
    audioSystem->holdApplicationCaptureStart(false);
    ASSERT_TRUE(waitUntil([&] { return commands().contains("disconnect"); }));
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));

    // The close was honoured once: a later command is not followed by a disconnect.
    report("connected");
    perform("mute", true);
    drain();
    EXPECT_EQ(commands(), QStringList({"disconnect", "mute=true"}));
}

TEST_F(Fixture, ApplicationsAreListedOncePerApplicationByNameAndAFailureKeepsTheList) {
    makeHostLine();
    // The two radio streams from different processes collapse into one entry, and the stream from
    // this test's own process is left out.
    audioSystem->setApplicationStreams({{10, 4001, "radio", "Radio"},
                                        {11, 4002, "radio", "Radio"},
                                        {12, 4003, "editor", "audio editor"},
                                        {13, QCoreApplication::applicationPid(), "self", "Self"}});
    runTask(session->loadAudioApps());
    EXPECT_FALSE(error());
    EXPECT_EQ(session->audioApps(),
              (QList<HostAudioDevice>{{"editor", "audio editor"}, {"radio", "Radio"}}));

    failApplicationStreams();
    runTask(session->loadAudioApps());
    EXPECT_EQ(error(), "The applications playing audio cannot be listed right now.");
    // A failed listing sets the error but keeps the two entries found before.
    EXPECT_EQ(session->audioApps().size(), 2);
}

} // namespace
