#include "AppInfo.h"
#include "HostLineSnapshot.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/AudioSamplePlayer.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Web/LocalPages.h"
#include "RunTask.h"
#include "Services/HostLineSession.h"
#include "Services/NativeProgramAudio.h"
#include "WebTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The path every test serves its page at; the session's own load posts to it, so open() must place
// the page there before a session exists.
const QString entryPath = HostLineSession::entryPointPath;

// The web engine's processes that its zygote forked for this process (the page renderers):
// they keep the zygote's command line, so they are told apart by their parent.
QList<pid_t> rendererProcesses() {
    // Reads a whole /proc file, or gives an empty array when it cannot be opened, as when the
    // process ended between listing and reading.
    const auto read = [](pid_t pid, const char *file) {
        QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // The command name in stat sits in parentheses and may itself hold spaces or ')', so the split
    // starts two bytes past the last ')'. For "812 (zygote) S 790 ..." the fields are "S", "790",
    // ..., and field 1 is the parent 790. An unreadable file gives 0, which ends the upward walk
    // below.
    const auto parentOf = [&](pid_t pid) -> pid_t {
        const QByteArray text = read(pid, "stat");
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 1 ? pid_t(fields.at(1).toInt()) : 0;
    };
    // cmdline holds its arguments separated by NUL bytes, so a byte search finds the flag wherever
    // it stands.
    const auto isZygote = [&](pid_t pid) { return read(pid, "cmdline").contains("--type=zygote"); };
    QList<pid_t> found;
    // Names that are not numbers, such as "self", fail toInt and are skipped.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number || !isZygote(pid))
            continue;
        // A renderer is a zygote-line process whose parent is also one; the first zygote's parent
        // is not, so the zygote itself is never listed.
        const pid_t parent = parentOf(pid);
        if (!isZygote(parent))
            continue;
        // Climbs from the zygote towards pid 1; only processes with this test process as an
        // ancestor are kept, so another program's engine is never killed. An unreadable parent
        // gives 0 and stops the climb.
        for (pid_t up = parentOf(parent); up > 1; up = parentOf(up)) {
            if (up == getpid()) {
                found.append(pid);
                break;
            }
        }
    }
    return found;
}

// Holds what a session is built on; engine and preferences are made in SetUp because both need
// defaults, and session stays empty until a test opens a page.
class HostLineWebTest : public testing::Test {
protected:
    TrustedStandIn standIn;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<InMemoryAudioSystem> audioSystem = std::make_shared<InMemoryAudioSystem>();
    std::unique_ptr<ProgramMediaEngine> engine;
    std::unique_ptr<AudioSetupPreferences> preferences;
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>();
    std::unique_ptr<HostLineSession> session;

    void SetUp() override {
        AppInfo::overrideForTesting("HostVRNServerProduction", standIn.server.baseAddress());
        // The virtual program device must exist in the audio system before the engine is built on
        // it.
        audioSystem->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                           NativeProgramAudio::virtualDeviceName, 0, 2});
        engine = std::make_unique<ProgramMediaEngine>(*defaults, audioSystem,
                                                      std::make_shared<AlertSoundInMemory>());
        preferences = std::make_unique<AudioSetupPreferences>(*defaults);
        preferences->setSystemMode(SystemAudioMode::off);
    }
    // The session was given the engine and preferences, so it is shut down and dropped first;
    // audio is stopped only if still running, since a test that shut the session down already
    // stopped it.
    void TearDown() override {
        if (session)
            runTask(session->shutdown());
        session.reset();
        if (engine->audioRunning())
            runTask(engine->stopAudio());
        AppInfo::overrideForTesting("HostVRNServerProduction", QJsonValue(QJsonValue::Undefined));
    }

    // Serving before startSession matters: the session's load begins as soon as it is constructed.
    void open(const QByteArray &page, int status = 200) {
        standIn.page(entryPath, page, status);
        startSession();
    }
    // Show id 42 and the token "tok" are what the first test expects as the body show_id=42 and
    // the header "Bearer tok".
    void startSession() {
        HostLineSession::Services services;
        services.permissions = permissions;
        services.audioSystem = audioSystem;
        session = std::make_unique<HostLineSession>(BackendClient::Server::production, 42,
                                                    QStringLiteral("tok"), *preferences, *engine,
                                                    services);
    }
    // Phase "idle" is the first phase the fixture page reports, so the page is ready for commands.
    // An ASSERT here ends only this helper, not the test.
    void openHostLine() {
        open(ServiceStandIn::fixturePage("HostLinePage.html"));
        ASSERT_TRUE(eventually([&] { return session->phase() == "idle"; }));
    }
    // The fixture page logs each command it received in window.asked, for example "prepare
    // volume:1 program:true".
    QString asked() {
        return runTask(session->page().evaluate("window.asked.join(' ')")).toString();
    }
    // Runs the command to its end; the value defaults to an empty string.
    void perform(const QString &action, QJsonValue value = QString()) {
        runTask(session->perform(action, value));
    }
};

TEST_F(HostLineWebTest, PreparesConnectsAndHearsTheCallers) {
    openHostLine();
    // The count is checked first, so front() is known to be the entry POST.
    ASSERT_EQ(standIn.server.requestCount(entryPath), 1);
    const auto &request = standIn.server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "show_id=42");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer tok");
    EXPECT_EQ(request.headers.value("content-type"), "application/x-www-form-urlencoded");

    perform("prepare");
    EXPECT_EQ(session->phase(), "ready") << session->error().value_or("").toStdString();
    EXPECT_FALSE(session->inputs().isEmpty());
    EXPECT_EQ(asked(), "prepare volume:1 program:true");
    // The page clock is measured against the host clock.
    const double pageNow = runTask(session->page().evaluate("performance.now()/1000")).toDouble();
    // Adding the session's offset to the page's seconds must land within half a second of the host
    // clock.
    EXPECT_NEAR(pageNow + session->browserClockOffset(), HostClock::now(), 0.5);

    perform("connect");
    ASSERT_TRUE(eventually([&] { return session->connected() && engine->audioRunning(); }));
    EXPECT_TRUE(engine->hostCallActive());
    EXPECT_TRUE(eventually([&] { return session->inputLevel() == 0.25; }));

    // The callers' tone reaches the callers' source at about the time it was played.
    double rms = 0;
    // Root mean square of the callers' samples over the window that starts one second back;
    // silence or an empty window gives 0, and a tone must rise above 0.2.
    ASSERT_TRUE(eventually([&] {
        const QVector<float> heard =
            engine->audio().recognitionSamples(2, HostClock::now() - 1.0, 0.9);
        double sum = 0;
        for (float s : heard)
            sum += double(s) * s;
        rms = heard.isEmpty() ? 0 : std::sqrt(sum / heard.size());
        return rms > 0.2;
    })) << rms;
    EXPECT_LT(rms, 0.5); // a 0.5 sine: about 0.35

    // Shutdown must end the phase, stop the engine's audio and leave dispose as the last command
    // the page saw.
    runTask(session->shutdown());
    EXPECT_EQ(session->phase(), "disconnected");
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_TRUE(asked().endsWith("dispose"));
}

// The controller handing over the callers' stream anew: the same track in a new
// MediaStream keeps its one tap; a new track replaces it, and the callers go on from it.
// Never two taps on one stream (the page's audio tap counts each tap's losses).
TEST_F(HostLineWebTest, TheCallersStreamHandedOverAnewKeepsOneTap) {
    openHostLine();
    perform("prepare");
    perform("connect");
    ASSERT_TRUE(eventually([&] { return session->connected() && engine->audioRunning(); }));
    // Counts the keys of the page's tap-loss map: one per tap ever made on a stream.
    const auto taps = [&] {
        return runTask(session->page().evaluate(
                           "Object.keys(window.__hostvrnAudioTapLost || {}).length"))
            .toInt();
    };
    // From the first block on (a busy machine brings it late), a second more of the callers.
    const auto callersGoOn = [&] {
        // Waits for the first block, then for arrivals to pass one second beyond it; from 3.2 they
        // must pass 4.2.
        if (!eventually([&] { return engine->audio().arrivedUntil(2) > 0; }))
            return false;
        const double from = engine->audio().arrivedUntil(2);
        return eventually([&] { return engine->audio().arrivedUntil(2) > from + 1; });
    };
    // The host's microphone and the callers.
    ASSERT_TRUE(eventually([&] { return taps() == 2; }));
    // %1 is the expression for the new stream; the script returns true so evaluate gives a bool to
    // assert on.
    const QString handOver = "(() => { const line = window.VarnowHostLine; "
                             "line.programStream = %1; line.setMuted(false); return true; })()";
    // The same tracks in a new MediaStream: the count must stay 2.
    ASSERT_TRUE(runTask(session->page().evaluate(
                            handOver.arg("new MediaStream(line.programStream.getAudioTracks())")))
                    .toBool());
    ASSERT_TRUE(callersGoOn());
    EXPECT_EQ(taps(), 2);
    // A new destination fed by the callers' gain is a new track, so one more key, 3, appears once
    // it is tapped.
    ASSERT_TRUE(runTask(session->page().evaluate(handOver.arg(
                            "(() => { const out = window.callerContext"
                            ".createMediaStreamDestination(); window.callerGain.connect(out); "
                            "return out.stream; })()")))
                    .toBool());
    ASSERT_TRUE(eventually([&] { return taps() == 3; }));
    EXPECT_TRUE(callersGoOn());
}

TEST_F(HostLineWebTest, LeavingTheEntryPointIsStopped) {
    openHostLine();
    // The check on the server's count shows the request never left the page.
    runTask(session->page().call("location.href = '/hostcenter/elsewhere.php';", {}));
    ASSERT_TRUE(eventually([&] { return session->error().has_value(); }));
    EXPECT_EQ(session->error(),
              "Navigation was stopped. Close and reopen the host line to start over.");
    EXPECT_EQ(standIn.server.requestCount("/hostcenter/elsewhere.php"), 0);
    // The entry page's own object is still there, so the page was not replaced.
    EXPECT_EQ(runTask(session->page().evaluate("typeof window.VarnowHostLine")).toString(),
              "object");
}

TEST_F(HostLineWebTest, FailingStatusesShowTheirSentence) {
    const struct {
        int status;
        const char *text;
    } cases[] = {
        {401, "Your app login has expired. Close this window and sign in again."},
        {403, "Host access was denied on this server."},
        {404, "The host-line entry point is not deployed, or the session has ended."},
        {500, "The host-line server returned HTTP 500."},
    };
    // Each case replaces the page at the entry point and gets a fresh session; the reset ends the
    // old one before the next open.
    for (const auto &c : cases) {
        open("<p>refused</p>", c.status);
        EXPECT_TRUE(eventually([&] { return session->phase() == "failed"; })) << c.status;
        EXPECT_EQ(session->error(), QString::fromUtf8(c.text));
        EXPECT_TRUE(eventually([&] { return session->page().url() == QUrl("about:blank"); }));
        session.reset();
    }
}

TEST_F(HostLineWebTest, ARefusedPageThatReportsAConnectedLineIsNeverHeard) {
    // The page claims a connected line at once and again and again, long before the engine
    // tells its status (only at the end of its load).
    const QByteArray snapshot =
        QJsonDocument(hostLineSnapshot("connected")).toJson(QJsonDocument::Compact);
    // Posts the connected snapshot at once and every 20 ms, so reports arrive throughout the load.
    const QByteArray page = "<script>const report = () => window.webkit.messageHandlers."
                            "hostLineStatus.postMessage(" +
                            snapshot + "); report(); setInterval(report, 20);</script>";
    for (const int status : {401, 403}) {
        open(page, status);
        QStringList phases; // every phase the session went through
        // Connected right after open; the load itself runs later, so the first phase change is
        // still heard.
        const auto watch = QObject::connect(session.get(), &HostLineSession::phaseChanged,
                                            [&] { phases << session->phase(); });
        ASSERT_TRUE(eventually([&] { return session->page().url() == QUrl("about:blank"); }));
        // Waits past the blank page so a late report would show up as one more phase.
        QTest::qWait(200);
        QObject::disconnect(watch);
        EXPECT_EQ(phases, QStringList{"failed"}) << status;
        EXPECT_FALSE(engine->hostCallActive());
        EXPECT_FALSE(engine->audioRunning());
        session.reset();
    }
    // The same page with a good status is heard.
    open(page);
    EXPECT_TRUE(eventually([&] { return session->connected(); }));
}

// The page is heard, and answers, as soon as it is there: neither an image that never
// loads nor a page that stops its own load keeps the host line unprepared.
// A page of the entry point that the service refused says nothing to the line, whether the
// line's page forwarded to it while still loading or went to it later: its alert is no error
// and goes back to no page, and its window's close ends no call.
TEST_F(HostLineWebTest, ARefusedPagesAlertAndCloseNeverReachTheLine) {
    // A form that posts show_id 42 back to the entry point, as the session's own load does.
    const QByteArray form = "<form method='post' action='" + entryPath.toUtf8() +
                            "'><input name='show_id' value='42'></form>";
    const struct {
        const char *name;
        QByteArray first;
    } cases[] = {
        {"forwarded while loading", form + "<script>document.forms[0].submit();</script>"},
        {"gone to", ServiceStandIn::fixturePage("HostLinePage.html") + form +
                        "<script>addEventListener('load', () => setTimeout(() => "
                        "document.forms[0].submit(), 100));</script>"},
    };
    const QString alert = QStringLiteral("Call the studio at 555-0100");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int served = 0;
        // The first request to the entry point gets the case's page with 200; every later one gets
        // 403, an alert and a window.close. served counts them, reset per case.
        standIn.server.setPageMaker(entryPath, [&](const ServiceStandIn::Request &) {
            if (served++ == 0)
                return ServiceStandIn::Page{200, c.first, "text/html; charset=utf-8", {}};
            return ServiceStandIn::Page{403,
                                        "<script>alert('" + alert.toUtf8() +
                                            "'); window.close();</script>",
                                        "text/html; charset=utf-8",
                                        {}};
        });
        startSession();
        QStringList errors;
        int commands = 0;
        // Every error the session set, in order, so a passing alert would show among them.
        QObject::connect(session.get(), &HostLineSession::errorChanged,
                         [&] { errors << session->error().value_or(QString()); });
        QObject::connect(session.get(), &HostLineSession::isPerformingCommandChanged,
                         [&] { ++commands; });
        ASSERT_TRUE(eventually([&] { return session->phase() == "failed"; }));
        ASSERT_TRUE(eventually([&] { return session->page().url() == QUrl("about:blank"); }));
        // Leaves time for a late alert or close to arrive.
        QTest::qWait(300);
        // Two requests: the session's load and the one form post; nothing more was asked.
        EXPECT_EQ(served, 2);
        EXPECT_FALSE(errors.contains(alert)) << errors.join(" | ").toStdString();
        EXPECT_EQ(session->error(), "Host access was denied on this server.");
        // No command started or ended, so the close ended no call.
        EXPECT_EQ(commands, 0);
        session.reset();
    }
}

TEST_F(HostLineWebTest, AnImageThatNeverLoadsHoldsNoCommand) {
    standIn.server.holdReplies("image", true);
    for (const bool stops : {false, true}) {
        SCOPED_TRACE(stops ? "the page stops its load" : "the image hangs");
        open(ServiceStandIn::fixturePage("HostLinePage.html") +
             (stops ? "<script>window.stop();</script>" : "<img src='/app-controls/image'>"));
        if (!stops) {
            // The image request is known to hang before the phase is checked.
            ASSERT_TRUE(eventually([&] { return standIn.server.heldCount() == 1; }));
        }
        ASSERT_TRUE(eventually([&] { return session->phase() == "idle"; }));
        perform("prepare");
        EXPECT_EQ(asked(), "prepare volume:1 program:true");
        runTask(session->shutdown());
        EXPECT_EQ(session->phase(), "disconnected");
        EXPECT_TRUE(asked().endsWith("dispose"));
        if (!stops) {
            // All of it while the image still hangs.
            EXPECT_EQ(standIn.server.heldCount(), 1);
            // Frees the held reply so the next case starts with none held.
            standIn.server.releaseHeld(0);
        }
        session.reset();
    }
}

TEST_F(HostLineWebTest, TheEndOfThePageProcessIsReported) {
    openHostLine();
    const QList<pid_t> renderers = rendererProcesses();
    ASSERT_FALSE(renderers.isEmpty());
    // SIGKILL leaves the renderers no chance to report; the session must notice the end on its
    // own.
    for (pid_t pid : renderers)
        kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return session->phase() == "disconnected"; }));
    EXPECT_EQ(session->error(),
              "The audio process stopped. Close and reopen the host line to reconnect.");
}

TEST_F(HostLineWebTest, TheMicrophoneIsRefusedWhenTheSystemWithdrewIt) {
    openHostLine();
    perform("prepare");
    ASSERT_EQ(session->phase(), "ready");
    // The fake withdraws the microphone after prepare had been granted.
    permissions->setStatus(PermissionService::Device::microphone,
                           PermissionService::Status::denied);
    // The next capture of the page is refused although the command had been granted.
    runTask(session->page().call("await window.VarnowHostLine.prepare();", {}));
    ASSERT_TRUE(eventually([&] { return session->phase() == "failed"; }));
    EXPECT_EQ(session->error(), "Microphone unavailable: microphone access was denied");
}

TEST_F(HostLineWebTest, AnAlertBecomesTheErrorAndGoesBackToThePage) {
    openHostLine();
    // A 1000-character alert; the session keeps 800 of it as its error.
    runTask(session->page().call("alert('x'.repeat(1000));", {}));
    ASSERT_TRUE(eventually([&] { return session->error().has_value(); }));
    EXPECT_EQ(session->error(), QString(800, 'x'));
    // The page is told the error as a quoted string, so it starts with showError:" and the kept
    // text.
    EXPECT_TRUE(eventually([&] { return asked().startsWith("showError:\"xxx"); }));
}

} // namespace

// The local audio setup: our own page over our own scheme.
class LocalAudioWebTest : public HostLineWebTest {
protected:
    // play() succeeds and isPlaying() is false, so each file counts as played at once and the
    // session never waits.
    struct InstantPlayer final : SamplePlayer {
        void setOutputDevice(const QString &) override {}
        void setVolume(double) override {}
        bool play() override { return true; }
        bool isPlaying() const override { return false; }
        void stop() override {}
    };
    // Filled by the player factory, in the order the session asked for players.
    QList<QByteArray> played; // every file the session played, beep first
    QList<double> seconds;    // their lengths

    void openLocal() {
        // The local setup feeds the program from a native microphone.
        audioSystem->addDevice(AudioDevice{"mic", "Test Microphone", 1, 0});
        HostLineSession::Services services;
        services.permissions = permissions;
        services.audioSystem = audioSystem;
        // Each file must decode; playing it ends at once.
        services.samplePlayers = [this](const QByteArray &file) -> std::unique_ptr<SamplePlayer> {
            // Decoding every file makes one that will not decode show up here; its length is
            // samples over 48000, so 24000 samples give 0.5 seconds.
            const AudioSamplePlayer decoded(audioSystem, file);
            played.append(file);
            seconds.append(double(decoded.samples().size()) / 48000);
            return std::make_unique<InstantPlayer>();
        };
        // No show id and no token: the local setup asks nothing of the server, as
        // RunsAndRecordsAMicrophoneSample checks.
        session = std::make_unique<HostLineSession>(BackendClient::Server::production, std::nullopt,
                                                    std::nullopt, *preferences, *engine, services);
    }
    // 200 when the page can load the address as a script, -1 when it cannot.
    int scriptStatus(const QString &address) {
        // The address goes in as an argument, so it is never pasted into the script's text.
        QJsonObject arguments{{"address", address}};
        return runTask(session->page().call("return await new Promise((done) => {"
                                            "  const script = document.createElement('script');"
                                            "  script.onload = () => done(200);"
                                            "  script.onerror = () => done(-1);"
                                            "  script.src = address;"
                                            "  document.head.appendChild(script);"
                                            "});",
                                            arguments))
            .toInt();
    }
};

TEST_F(LocalAudioWebTest, APrepareSentWhileThePageLoadsReachesIt) {
    // The setup asks at once, or as soon as the page first reports (before its load ends).
    for (const bool atFirstReport : {false, true}) {
        // A fresh session per case: prepare sent at once, or only after the first report.
        openLocal();
        if (atFirstReport) {
            ASSERT_TRUE(eventually([&] { return session->phase() == "idle"; }));
        }
        perform("prepare");
        EXPECT_EQ(session->phase(), "ready") << session->error().value_or("").toStdString();
        runTask(session->shutdown());
        session.reset();
    }
}

TEST_F(LocalAudioWebTest, RunsAndRecordsAMicrophoneSample) {
    openLocal();
    perform("prepare");
    ASSERT_EQ(session->phase(), "ready") << session->error().value_or("").toStdString();
    // The page comes from the hostvrn scheme, and the server saw no request.
    EXPECT_EQ(session->page().url(), QUrl("hostvrn://local/LocalAudioSetup.html"));
    EXPECT_EQ(standIn.server.requests().size(), 0u);
    EXPECT_EQ(session->status(), "Local audio running");
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_FALSE(session->inputs().isEmpty());
    EXPECT_FALSE(session->error().has_value()) << session->error().value_or("").toStdString();

    // The beep, a countdown, then the page records Chromium's fake microphone.
    perform("testMicrophone");
    EXPECT_FALSE(session->error().has_value()) << session->error().value_or("").toStdString();
    ASSERT_EQ(played.size(), 1);
    EXPECT_EQ(played.front(), HostLineSession::recordingBeep());
    // The countdown phase carries more after its name, so only its start is compared.
    EXPECT_TRUE(session->phase().startsWith("sampleCountdown")) << session->phase().toStdString();
    ASSERT_TRUE(eventually([&] { return session->phase() == "recordingSample"; }));
    EXPECT_EQ(session->status(), "Recording… Speak now.");
    // Something to record: the page's own clock tells when half a second has gone by.
    runTask(session->page().call("await new Promise((done) => setTimeout(done, 500));", {}));

    perform("stopAndPlayback");
    EXPECT_FALSE(session->error().has_value()) << session->error().value_or("").toStdString();
    ASSERT_EQ(played.size(), 2);
    const QByteArray &recording = played.back();
    // A canonical WAV header is 44 bytes; more means samples follow the RIFF and WAVE tags.
    ASSERT_GT(recording.size(), 44);
    EXPECT_EQ(recording.left(4), "RIFF");
    EXPECT_EQ(recording.mid(8, 4), "WAVE");
    // At least the half second waited, at most the page's ten.
    EXPECT_GE(seconds.back(), 0.4);
    EXPECT_LE(seconds.back(), 10.0);
    EXPECT_EQ(session->phase(), "ready");

    // Stopping without a recording is a readable failure, and nothing plays.
    perform("stopAndPlayback");
    EXPECT_EQ(session->error().value_or(""), "Nothing was recorded.");
    EXPECT_EQ(played.size(), 2);
}

TEST_F(LocalAudioWebTest, TheSchemeServesOnlyTheLocalPagesFolder) {
    openLocal();
    // Only the file inside the local folder loads; a missing file, one outside the folder, a climb
    // with "..", or another host all fail.
    EXPECT_EQ(scriptStatus("hostvrn://local/LocalAudioSetup.js"), 200);
    for (const char *outside :
         {"hostvrn://local/Missing.html", "hostvrn://local/MessageHandlerShim.js",
          "hostvrn://local/../PageScripts/HostLineBridge.js", "hostvrn://other/LocalAudioSetup.js"})
        EXPECT_EQ(scriptStatus(outside), -1) << outside;
}

// The host is compared without case; an encoded dot or slash, a subfolder, an empty name, a port,
// a user, another scheme or another host all give an empty path.
TEST(LocalPages, ResourcePathStaysInsideTheFolder) {
    const QString page = LocalPages::resourceFolder + "/LocalAudioSetup.html";
    const struct {
        const char *url;
        QString path;
    } cases[] = {
        {"hostvrn://local/LocalAudioSetup.html", page},
        {"hostvrn://LOCAL/LocalAudioSetup.html", page},
        {"hostvrn://local/%2E%2E/PageScripts/HostLineBridge.js", {}},
        {"hostvrn://local/..%2FPageScripts%2FHostLineBridge.js", {}},
        {"hostvrn://local/sub/LocalAudioSetup.html", {}},
        {"hostvrn://local/", {}},
        {"hostvrn://local:8080/LocalAudioSetup.html", {}},
        {"hostvrn://user@local/LocalAudioSetup.html", {}},
        {"https://local/LocalAudioSetup.html", {}},
        {"hostvrn://elsewhere/LocalAudioSetup.html", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LocalPages::resourcePath(QUrl(c.url)), c.path) << c.url;
    EXPECT_TRUE(LocalPages::address("Missing.html").isEmpty());
}
