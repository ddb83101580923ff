/*
 * Drives HostVideoConnection through a FakeWebPage and a fake virtual camera. It checks the
 * sign-in flow, which navigations, responses and capture requests are allowed, and how
 * hostVideoStatus messages bring the call up and end it. It also checks how timed video and audio
 * messages are placed one playback delay after capture. make() builds a fresh connection; its page
 * factory refreshes page, and its camera factory hands out FakeCameraFeed states from feeds in
 * order. post delivers a message and then drains the feed so sent frames appear in
 * lastFeed->frames at once. Timing tests move fakeClock so that page-clock seconds map to host
 * seconds through a fixed offset.
 */
#include "Services/HostVideoConnection.h"

#include "EngineFixture.h"
#include "FakeVirtualCamera.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Web/FakeWebPage.h"
#include "Services/JpegCodec.h"
#include "Services/VirtualCameraOutput.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstring>
#include <deque>
#include <limits>

namespace {

// Every service address in these tests shares this origin, port included; the origin checks below
// depend on the port.
const QString base = "https://shows.example:8443";
QUrl at(const QString &pathAndQuery) {
    return QUrl(base + pathAndQuery);
}

// mainFrame separates top-level navigations, which the connection vets, from subframe ones.
WebNavigation nav(const QUrl &url, bool mainFrame) {
    WebNavigation navigation;
    navigation.url = url;
    navigation.mainFrame = mainFrame;
    return navigation;
}

// A solid colour with green at 200 lets later checks tell pictures from countdown frames with a
// green > 150 test at the centre pixel.
QByteArray jpegOf(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(20, 200, 40));
    return JpegCodec::encode(image);
}

class ConnectionTest : public EngineFixture {
protected:
    // Reassigned by the page factory each time the connection makes a page; the connection owns
    // the page.
    FakeWebPage *page = nullptr;
    // One feed state per start of the output, the last one repeating.
    std::deque<std::shared_ptr<FakeCameraFeed::State>> feeds{
        std::make_shared<FakeCameraFeed::State>()};
    // The state most recently handed to the output; it stays null until the output first starts.
    std::shared_ptr<FakeCameraFeed::State> lastFeed;
    std::unique_ptr<VirtualCameraOutput> output;
    std::unique_ptr<HostVideoConnection> connection;

    // The connection holds references to the engine, defaults and timers passed in make, so it is
    // destroyed before the base fixture tears them down.
    void TearDown() override {
        connection.reset();
        EngineFixture::TearDown();
    }

    // The defaults are show 7 with a 1280 by 720 capture size and no external application. Tests
    // pass nullopt for the size to get 0 by 0 in the ConnectVideo arguments.
    void make(HostShow show = HostShow{7, "Late Show", "live", {}, {}, {}, {}, {}, {}},
              std::optional<CameraCaptureSize> size = CameraCaptureSize{1280, 720},
              std::optional<ExternalVideoLaunch> external = std::nullopt) {
        // The virtual device is added only for the first connection; later calls to make reuse it.
        if (!output)
            addVirtualDevice();
        output = makeFakeVirtualCamera(*defaults, [this] {
            lastFeed = feeds.front();
            // The front state is removed only while more remain, so the last state is handed out
            // again on every later start.
            if (feeds.size() > 1)
                feeds.pop_front();
            return lastFeed;
        });
        HostVideoConnection::Environment environment;
        environment.pageFactory = [this] {
            auto made = std::make_unique<FakeWebPage>();
            page = made.get();
            return made;
        };
        environment.permissions = std::make_shared<FakePermissionService>();
        environment.defaults = defaults.get();
        environment.externalApplication = external;
        environment.timers = &timers;
        // The camera, microphone and speaker names given here are the ones expected back in the
        // ConnectVideo call.
        connection = std::make_unique<HostVideoConnection>(show, base, "tok", *engine, *output,
                                                           "Front Camera", "Desk Mic", "Monitors",
                                                           size, environment);
    }

    // The two loads are made in the order the service flow produces them: the session page, then
    // the video page.
    void reachVideoPage() {
        page->finishLoad(at("/hostcenter/current_session.php"));
        page->finishLoad(at("/hostcenter/video/?showid=7"));
    }
    // The camera service takes every frame at once.
    void post(const QJsonValue &body) {
        page->post("hostVideoStatus", body);
        // Drains the feed after each message, because frames sent in response to the message would
        // otherwise wait in the feed.
        if (lastFeed)
            lastFeed->takeAll();
    }
    void bringUp() {
        reachVideoPage();
        post("connected");
        settleAudio();
    }
    // Program audio starts and stops on the event loop.
    void settleAudio() {
        QDeadlineTimer deadline(2000);
        // Waits up to 2 seconds for program audio to match the connection state, in either
        // direction.
        while (!deadline.hasExpired() && engine->audioRunning() != connection->connected())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Defaults to 1024 by 768 with one caller region. Passing jpeg separately lets a test declare
    // one size while sending a picture of another.
    QJsonObject frame(double time, QSize size = {1024, 768}, QByteArray jpeg = {}) {
        if (jpeg.isEmpty())
            jpeg = jpegOf(size.width(), size.height());
        QJsonArray region{1, 2, 3, 4};
        QJsonArray regions;
        regions.append(region);
        QJsonObject body{{"kind", "video"},         {"time", time},
                         {"sentAt", time},          {"width", size.width()},
                         {"height", size.height()}, {"data", QString(jpeg.toBase64())}};
        body.insert("callerRegions", regions);
        return body;
    }
};

} // namespace

TEST_F(ConnectionTest, SignsInThenOpensTheVideoPageOnceAndConnectsOnce) {
    // A nullopt capture size sends width and height 0 to ConnectVideo, as checked below.
    make(HostShow{7, "Late Show", "live", {}, {}, {}, {}, {}, {}}, std::nullopt);
    EXPECT_TRUE(engine->videoCallOpen());
    ASSERT_EQ(page->loads.size(), 1u);
    EXPECT_EQ(page->loads[0].method, "POST");
    EXPECT_EQ(page->loads[0].url, at("/hostcenter/app-console.php"));
    // The first load is a POST that carries the show id in the body.
    EXPECT_EQ(page->loads[0].body, "show_id=7&destination=console");
    EXPECT_EQ(page->handlers, QStringList{"hostVideoStatus"});
    EXPECT_TRUE(page->scriptNames.contains("ConnectVideo"));

    page->finishLoad(at("/hostcenter/current_session.php"));
    ASSERT_EQ(page->loads.size(), 2u);
    EXPECT_EQ(page->loads[1].method, "GET");
    EXPECT_EQ(page->loads[1].url, at("/hostcenter/video/?showid=7"));
    // A second session page load must not request the video page again.
    page->finishLoad(at("/hostcenter/current_session.php"));
    EXPECT_EQ(page->loads.size(), 2u);

    page->finishLoad(at("/hostcenter/video/?showid=7"));
    page->finishLoad(at("/hostcenter/video/?showid=7"));
    // The widescreen flag is evaluated on every video page load, but ConnectVideo is called only
    // once.
    EXPECT_EQ(page->evaluations, QStringList(2, "window.hostVRNWidescreen = false"));
    ASSERT_EQ(page->calls.size(), 1u);
    EXPECT_EQ(page->calls[0].arguments, (QJsonObject{{"camera", "Front Camera"},
                                                     {"microphone", "Desk Mic"},
                                                     {"speaker", "Monitors"},
                                                     {"width", 0},
                                                     {"height", 0}}));
    QCoreApplication::processEvents();
    // Loading finishes only after queued events run, hence the processEvents call above.
    EXPECT_FALSE(connection->loading());
}

TEST_F(ConnectionTest, NavigationsAndResponsesOutsideTheFlowAreStoppedWithTheirTexts) {
    make(HostShow{7, "Staff Meeting", "live", {}, QString("meeting"), {}, {}, {}, {}});
    WebPageDelegate &d = *page->delegate();
    // Subframe navigations pass without checks.
    EXPECT_TRUE(page->navigate(nav(at("/anywhere"), false)));
    // A main-frame navigation to the same host on another port is refused, but no error is shown.
    EXPECT_FALSE(page->navigate(nav(QUrl("https://shows.example/hostcenter/video/"), true)));
    EXPECT_FALSE(connection->error());
    EXPECT_TRUE(page->navigate(nav(at("/hostcenter/video"), true)));
    // A main-frame navigation to a page outside the flow is refused and does set the error text.
    EXPECT_FALSE(page->navigate(nav(at("/hostcenter/login.php"), true)));
    EXPECT_EQ(connection->error(),
              "Video navigation was stopped. Close this window and connect again.");
    const std::pair<int, QString> cases[] = {
        {403, "Video is not enabled for this meeting, or host access was denied."},
        {409, "This meeting is no longer in session."},
        {502, "Video connection returned HTTP 502. Close this window and try again."},
    };
    // Each refused status replaces the previous error text with its own.
    for (const auto &[status, text] : cases) {
        EXPECT_FALSE(d.allowResponse(at("/hostcenter/video/"), status));
        EXPECT_EQ(connection->error(), text);
    }
    d.processTerminated();
    EXPECT_EQ(connection->error(),
              "The video process stopped. Close this window and connect again.");
    // A terminated web process reports an error but does not close the connection.
    EXPECT_FALSE(connection->closed());
    // Capture only for the video page of this server.
    EXPECT_TRUE(d.allowMediaCapture({at(""), at("/hostcenter/video/"), true, true, true}));
    // Capture is refused when the requesting origin's port differs, and likewise for the session
    // page below.
    EXPECT_FALSE(d.allowMediaCapture(
        {QUrl("https://shows.example:9443"), at("/hostcenter/video/"), true, true, true}));
    EXPECT_FALSE(d.allowMediaCapture({at(""), at("/hostcenter/current_session.php"), true, true}));
}

TEST_F(ConnectionTest, TheVideoPageIsTakenWheneverItLoadsAndOnlyItIsShown) {
    // The service may send the host straight to the video page.
    make();
    EXPECT_FALSE(connection->pageShown());
    page->finishLoad(at("/hostcenter/video/?showid=7"));
    EXPECT_TRUE(connection->pageShown());
    EXPECT_EQ(page->calls.size(), 1u);
    page->finishLoad(at("/hostcenter/current_session.php"));
    // The session page after the video page hides the page but does not request the video page
    // again.
    EXPECT_EQ(page->loads.size(), 1u); // no second video page
    EXPECT_FALSE(connection->pageShown());

    // A refused navigation or response before the video page keeps the page covered.
    make();
    page->finishLoad(at("/hostcenter/current_session.php"));
    EXPECT_FALSE(page->navigate(nav(at("/hostcenter/login.php"), true)));
    EXPECT_FALSE(page->delegate()->allowResponse(at("/hostcenter/video/"), 403));
    // The refusals end loading and show an error, and the page stays hidden.
    EXPECT_FALSE(connection->loading());
    EXPECT_TRUE(connection->error());
    EXPECT_FALSE(connection->pageShown());

    // A video page of another origin is not the video page.
    make();
    // Same path, different origin: ConnectVideo is not called.
    page->finishLoad(QUrl("https://elsewhere.example/hostcenter/video/?showid=7"));
    EXPECT_FALSE(connection->pageShown());
    EXPECT_TRUE(page->calls.empty());
}

TEST_F(ConnectionTest, AVideoPageThatClosesItselfEndsTheConnection) {
    // Runs once before the call is up and once after, so a self-close is handled the same way in
    // both states.
    for (const bool connected : {false, true}) {
        make();
        if (connected)
            bringUp();
        ASSERT_EQ(connection->connected(), connected);
        page->delegate()->closeRequested();
        EXPECT_TRUE(connection->closed());
        EXPECT_FALSE(engine->videoCallOpen());
        EXPECT_EQ(page->delegate(), nullptr);
        EXPECT_FALSE(page->handlers.contains("hostVideoStatus"));
        settleAudio();
        EXPECT_FALSE(engine->audioRunning());
    }
}

TEST_F(ConnectionTest, StatusWordsBringTheCallUpOnceAndEndIt) {
    make();
    reachVideoPage();
    // Before "connected", the resolution report and viewConsole are ignored.
    post("presentationEntered");
    post(QJsonObject{{"kind", "cameraResolution"}, {"width", 1920}, {"height", 1080}});
    EXPECT_FALSE(connection->cameraResolution());
    int consoles = 0;
    connection->onViewConsole = [&] { ++consoles; };
    post("viewConsole");
    EXPECT_EQ(consoles, 0);

    post("connected");
    // A repeated "connected" must not connect the feed twice; connects stays 1.
    post("connected");
    settleAudio();
    EXPECT_TRUE(connection->connected());
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_TRUE(lastFeed->started);
    EXPECT_EQ(lastFeed->connects, 1);
    post("viewConsole");
    EXPECT_EQ(consoles, 1);
    post(QJsonObject{{"kind", "cameraResolution"}, {"width", 1920}, {"height", 1080}});
    // The resolution is formatted as width × height; a zero dimension clears it again.
    EXPECT_EQ(connection->cameraResolution(), "1920 × 1080");
    post(QJsonObject{{"kind", "cameraResolution"}, {"width", 0}, {"height", 1080}});
    EXPECT_FALSE(connection->cameraResolution());

    // Messages of a subframe or of another page are not the video page's.
    page->post("hostVideoStatus", "callEnded", false);
    page->currentUrl = at("/hostcenter/current_session.php");
    post("callEnded");
    EXPECT_FALSE(connection->closed());
    page->currentUrl = at("/hostcenter/video/");
    post("callEnded");
    EXPECT_TRUE(connection->closed());
    settleAudio();
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_FALSE(engine->videoCallOpen());
    EXPECT_FALSE(lastFeed->started && lastFeed->connected);
    // After the call ends, the page is sent to about:blank and the status handler is removed.
    EXPECT_EQ(page->loads.back().url, QUrl("about:blank"));
    EXPECT_TRUE(page->handlers.isEmpty());
    // close is called again on a closed connection; the test expects this to be accepted.
    connection->close();
}

TEST_F(ConnectionTest, FramesGoOutOneDelayLaterAfterACountdown) {
    make();
    bringUp();
    // The delay comes from the engine; the test works for any positive value.
    const double delay = engine->playbackDelay(now());
    ASSERT_GT(delay, 0);
    const double offset = now() - 50.0; // host minus page seconds, fixed by the first message
    // Frames over the delay and a little more, one every half second.
    for (double page = 50.0; page <= 50.0 + delay + 1.0; page += 0.5) {
        // Each message is read at exactly its send time, so the offset stays constant.
        fakeClock.clock.set(page + offset);
        post(frame(page));
    }
    ASSERT_FALSE(lastFeed->frames.empty());
    int countdowns = 0;
    std::vector<int64_t> stamps;
    for (const auto &sent : lastFeed->frames) {
        if (sent.image.pixelColor(512, 384).green() > 150)
            stamps.push_back(sent.presentationTimeNs);
        else
            ++countdowns;
    }
    // With a delay of 2 s, at least 3 of the frames posted every half second must be countdown
    // frames.
    EXPECT_GE(countdowns, int(delay / 0.5) - 1);
    ASSERT_GE(stamps.size(), 2u);
    // The first picture captured at page time 50 plays at its capture time plus the delay.
    EXPECT_NEAR(stamps.front() / 1e9, 50.0 + offset + delay, 1e-3);
}

// A busy page can send nothing for a while: what it sent before still plays one delay
// later, each picture in its time, not held until the page sends again.
TEST_F(ConnectionTest, PicturesPlayOutInTimeWhileThePageSendsNone) {
    make();
    bringUp();
    const double delay = engine->playbackDelay(now());
    ASSERT_GT(delay, 1.0);
    const double offset = now() - 50.0;
    // Ten pictures, captured at 50.0 through 50.9 page seconds.
    for (double page = 50.0; page < 51.0; page += 0.1) {
        fakeClock.clock.set(page + offset);
        post(frame(page));
    }
    // Quiet from here: only the program's own clock moves.
    lastFeed->takesAtOnce = true;
    advanceTo(50.0 + offset + delay + 1.0);
    std::vector<double> played;
    for (const auto &sent : lastFeed->frames)
        if (sent.image.pixelColor(512, 384).green() > 150)
            played.push_back(sent.presentationTimeNs / 1e9 - offset - delay);
    ASSERT_EQ(played.size(), 10u);
    for (size_t i = 0; i < played.size(); ++i)
        EXPECT_NEAR(played[i], 50.0 + 0.1 * double(i), 1e-3) << "picture " << i;
}

// A busy computer can hand us the page's first message late: the pictures still go out one
// delay after their capture, not one delay plus that lateness.
TEST_F(ConnectionTest, ALateFirstMessageDoesNotHoldThePicturesBack) {
    make();
    bringUp();
    const double delay = engine->playbackDelay(now());
    ASSERT_GT(delay, 1.0);
    const double offset = now() - 50.0;
    // The first message is read 1 second after it was sent, which gives a first estimate of the
    // offset that is a second too large.
    fakeClock.clock.set(50.0 + offset + 1.0); // read a second after it was sent
    post(frame(50.0));
    for (double page = 50.5; page <= 50.0 + delay + 1.5; page += 0.5) {
        fakeClock.clock.set(page + offset);
        post(frame(page));
    }
    std::vector<int64_t> stamps;
    for (const auto &sent : lastFeed->frames)
        if (sent.image.pixelColor(512, 384).green() > 150)
            stamps.push_back(sent.presentationTimeNs);
    ASSERT_FALSE(stamps.empty());
    // The late picture went with the estimate it brought; the next is the first on air.
    EXPECT_NEAR(stamps.front() / 1e9, 50.5 + offset + delay, 1e-3);
}

// One message whose stamps are wrong (far ahead, far behind, beyond any clock) among the
// page's good ones, as the first, while the clock offset still comes down, or once pictures
// air: it costs at most itself. Every good picture still airs one delay after its capture
// and every good block of the host's audio lands where it was captured.
TEST_F(ConnectionTest, AWrongStampCostsAtMostItsOwnMessage) {
    // Turning off the dump delay gives the engine's shortest delay, so fewer steps are needed
    // before pictures air.
    engine->setDumpDelayEnabled(false); // the shortest delay keeps the pictures few
    const double delay = engine->playbackDelay(now());
    ASSERT_GT(delay, 0.5);
    const QJsonObject picture = frame(50.0);
    const QString samples = [] {
        // 9,600 float samples at 0.25 per 0.2 s step: the frame index step * 9600 then advances
        // 48,000 a second, in step with page time.
        QByteArray bytes(9600 * 4, '\0');
        const float value = 0.25f;
        for (int i = 0; i < 9600; ++i)
            std::memcpy(bytes.data() + i * 4, &value, 4);
        return QString(bytes.toBase64());
    }();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // By this point into the call, pictures are already airing.
    const double onAir = delay + 0.6;
    struct Case {
        const char *name;
        const char *kind; // of the wrong message
        double at;        // sent with the good messages this far into the call
        double shift;     // its time and send time lie this far from the step's
        double sentLater; // and its send time this much later again
        double fixed;     // or, when not 0, both are this
    };
    const Case cases[] = {
        {"a picture 1,000 s ahead, first", "video", 0, 1000, 0, 0},
        {"audio 1,000 s ahead while the offset comes down", "hostAudio", 0.4, 1000, 0, 0},
        {"a message of no kind 1,000 s ahead while the offset comes down", "bogus", 0.4, 1000, 0,
         0},
        {"audio sent 2.9 s after its time while the offset comes down", "hostAudio", 0.6, 0, 2.9,
         0},
        {"a picture 0.4 s ahead while the offset comes down", "video", 0.6, 0.4, 0, 0},
        {"a picture 0.3 s ahead on air", "video", onAir, 0.3, 0, 0},
        {"a picture 2 s behind on air", "video", onAir, -2, 0, 0},
        {"a picture 1,000 s behind, first", "video", 0, -1000, 0, 0},
        {"audio 1,000 s behind on air", "hostAudio", onAir, -1000, 0, 0},
        {"audio at 1e308 s while the offset comes down", "hostAudio", 0.4, 0, 0, 1e308},
        {"a picture at -1e308 s on air", "video", onAir, 0, 0, -1e308},
        {"a picture at 1e308 s, first", "video", 0, 0, 0, 1e308},
        {"not a number while the offset comes down", "video", 0.4, 0, 0, nan},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh feed and connection, so one wrong message cannot affect
        // the next case.
        feeds = {std::make_shared<FakeCameraFeed::State>()};
        make();
        bringUp();
        lastFeed->takesAtOnce = true;
        const double offset = now() - 50.0;
        const double end = 50.0 + delay + 1.5;
        std::vector<double> good;
        int step = 0;
        for (double page = 50.0; page < end; page += 0.2, ++step) {
            // Read up to 2 ms after they were sent.
            advanceTo(page + offset + 0.001 * (step % 3));
            QJsonObject drawn = picture;
            drawn["time"] = page;
            drawn["sentAt"] = page;
            QJsonObject audio{{"kind", "hostAudio"},
                              {"time", page},
                              {"sentAt", page},
                              {"frame", step * 9600},
                              {"data", samples}};
            // The wrong message is sent just before the good pair of the step whose page time
            // matches c.at.
            if (std::abs(page - 50.0 - c.at) < 0.01) {
                QJsonObject wrong = QString(c.kind) == "video" ? drawn : audio;
                wrong["kind"] = c.kind;
                // A nonzero fixed value overrides the shift; NaN also compares unequal to 0, so
                // NaN is used as given.
                const double time = c.fixed != 0 ? c.fixed : page + c.shift;
                wrong["time"] = time;
                wrong["sentAt"] = c.fixed != 0 ? c.fixed : time + c.sentLater;
                // The wrong message carries no frame index, only its times.
                wrong.remove("frame");
                post(wrong);
            }
            post(drawn);
            post(audio);
            good.push_back(page);
        }
        std::vector<double> aired;
        for (const auto &sent : lastFeed->frames)
            if (sent.image.pixelColor(512, 384).green() > 150)
                aired.push_back(sent.presentationTimeNs / 1e9 - offset - delay);
        // Presentation times must never go backwards, even around the wrong message.
        EXPECT_TRUE(std::is_sorted(aired.begin(), aired.end()));
        int missing = 0;
        for (double page : good) {
            // Pages whose air time falls after the last step cannot have aired yet, so checking
            // stops there.
            if (page + delay > end - 0.2)
                break;
            // Each good picture must air exactly once, within 2.5 ms of its capture time plus the
            // delay.
            const bool airedOnce = std::count_if(aired.begin(), aired.end(), [&](double t) {
                                       return std::abs(t - page) < 0.0025;
                                   }) == 1;
            missing += airedOnce ? 0 : 1;
            const QVector<float> written =
                engine->audio().recognitionSamples(0, page + offset + 0.003, 0.19);
            EXPECT_TRUE(!written.isEmpty() &&
                        std::all_of(written.begin(), written.end(),
                                    [](float v) { return std::abs(v - 0.25f) < 0.01f; }))
                << "audio at " << page;
        }
        EXPECT_EQ(missing, 0);
    }
}

TEST_F(ConnectionTest, FramesOfTheWrongSizeOrWithFalseHeadersOrStaleTimesAreDropped) {
    make();
    bringUp();
    const double offset = now() - 50.0;
    fakeClock.clock.set(50.0 + offset);
    // Posted first so that it sets the clock offset; it is still dropped, and so are the next two.
    post(frame(50.0, {1280, 720})); // 16:9 while the feed is 4:3
    // Declares 1024 by 768 while the data holds a 4000 by 3000 picture.
    QJsonObject lying = frame(50.0, {1024, 768}, jpegOf(4000, 3000));
    post(lying);
    QJsonObject stale = frame(50.0);
    // sentAt lies half a second after the capture time.
    stale["sentAt"] = 50.5;
    post(stale);
    EXPECT_TRUE(lastFeed->frames.empty());
    post(frame(50.0));
    // The first accepted picture produces only the countdown frame that starts the delay.
    EXPECT_EQ(lastFeed->frames.size(), 1u); // the starting countdown
}

// A frame header declaring 0 x 0 once left the main thread's decoder unable to read
// any later frame.
TEST_F(ConnectionTest, AFrameWithABadHeaderDoesNotStopTheFramesAfterIt) {
    make();
    bringUp();
    const double offset = now() - 50.0;
    fakeClock.clock.set(50.0 + offset);
    // Posted with a short malformed JPEG; the decoder must still read the good frame that follows
    // it.
    post(frame(50.0, {1024, 768},
               QByteArray("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x00\x00\x00\x01", 12)));
    EXPECT_TRUE(lastFeed->frames.empty());
    post(frame(50.0));
    EXPECT_EQ(lastFeed->frames.size(), 1u); // the starting countdown
}

TEST_F(ConnectionTest, AudioGoesToItsSourcesAndRefusedParticipantsAreReported) {
    make();
    bringUp();
    // 480 samples of 4 bytes each, all zero.
    const QByteArray samples(480 * 4, '\0');
    // Page time 10 is taken as now, which fixes the offset for the messages below.
    const double offset = now() - 10.0;
    auto audio = [&](const char *kind, double time) {
        return QJsonObject{{"kind", kind},
                           {"time", time},
                           {"sentAt", time},
                           {"data", QString(samples.toBase64())}};
    };
    post(audio("hostAudio", 10.0));
    // Two messages sent at different times agree on the page's clock.
    fakeClock.clock.set(now() + 0.01);
    // The audio message is read 10 ms after the host audio message and carries a time 10 ms later,
    // so both give the same offset.
    post(audio("audio", 10.01));
    QJsonObject participant = audio("participantAudio", 10.01);
    participant["participantID"] = "p1";
    participant["name"] = "Ann";
    participant["isLocal"] = false;
    post(participant);
    // The participant message registers one entry without setting an error.
    EXPECT_EQ(engine->videoParticipants().entries().size(), 1);
    EXPECT_FALSE(engine->error()) << engine->error().value_or("").toStdString();
    // Three seconds or more from now: dropped without a word.
    fakeClock.clock.set(now() + 5.0);
    QJsonObject late = participant;
    late["participantID"] = "p2";
    // A block stamped 3 seconds before now is dropped, so p2 is never registered and no error is
    // shown.
    late["time"] = now() - offset - 3.0;
    late["sentAt"] = now() - offset - 3.0;
    post(late);
    EXPECT_EQ(engine->videoParticipants().entries().size(), 1);
    // A chunk the registry refuses (not whole samples).
    QJsonObject broken = participant;
    // Three bytes is not a whole number of 4-byte samples, so the registry refuses the chunk and
    // the engine reports it.
    broken["data"] = QString(QByteArray(3, 'x').toBase64());
    broken["time"] = now() - offset;
    broken["sentAt"] = now() - offset;
    post(broken);
    EXPECT_EQ(engine->error(), "A participant audio feed could not be buffered.");
}

// A block that arrives older than the delay would air where the program has already
// played: it is dropped; one within the delay goes in.
TEST_F(ConnectionTest, AudioOlderThanTheDelayIsDropped) {
    engine->setDumpDelayEnabled(false);
    make();
    bringUp();
    const double delay = engine->playbackDelay(now());
    const QByteArray samples = [] {
        QByteArray bytes(480 * 4, '\0');
        const float value = 0.5f;
        for (int i = 0; i < 480; ++i)
            std::memcpy(bytes.data() + i * 4, &value, 4);
        return bytes;
    }();
    // Page time 10 is now; every block below claims it was sent at 10.
    const double offset = now() - 10.0;
    auto hostAudio = [&](double time) {
        return QJsonObject{{"kind", "hostAudio"},
                           {"time", time},
                           {"sentAt", 10.0},
                           {"data", QString(samples.toBase64())}};
    };
    const auto written = [&](double pageTime) {
        const QVector<float> read = engine->audio().recognitionSamples(0, pageTime + offset, 0.01);
        return std::any_of(read.begin(), read.end(), [](float v) { return v != 0; });
    };
    // One block is half a second older than the delay allows and is dropped; the other is 0.2 s
    // within the delay and is written.
    post(hostAudio(10.0 - delay - 0.5));
    post(hostAudio(10.0 - delay + 0.2));
    EXPECT_FALSE(written(10.0 - delay - 0.5));
    EXPECT_TRUE(written(10.0 - delay + 0.2));
}

TEST_F(ConnectionTest, FormatSwitchRollsBackWithItsTexts) {
    make();
    // Not connected: stored at once, nothing started.
    connection->selectFeedFormat(true);
    EXPECT_TRUE(connection->widescreen());
    EXPECT_EQ(defaults->boolean(HostVideoConnection::widescreenKey), true);
    connection->selectFeedFormat(false);
    bringUp();
    const int evaluations = int(page->evaluations.size());
    // Choosing the format already in use evaluates nothing on the page.
    connection->selectFeedFormat(false);
    EXPECT_EQ(page->evaluations.size(), evaluations);

    auto failing = std::make_shared<FakeCameraFeed::State>();
    failing->answers = false;
    // The new format fails, the old one comes back.
    feeds = {failing, std::make_shared<FakeCameraFeed::State>()};
    connection->selectFeedFormat(true);
    EXPECT_FALSE(connection->widescreen());
    const QString first = connection->error().value_or("");
    EXPECT_FALSE(first.isEmpty());
    EXPECT_TRUE(lastFeed->started);
    // Neither comes up.
    feeds = {failing};
    connection->selectFeedFormat(true);
    // When the old format cannot come back either, the error text repeats the first failure around
    // the sentence about restoring.
    EXPECT_EQ(connection->error(), first + " The previous feed could not be restored. " + first);
    EXPECT_FALSE(connection->widescreen());
    // After a failed switch the stored default stays on the previous format.
    EXPECT_EQ(defaults->boolean(HostVideoConnection::widescreenKey), false);
    // Both work again.
    feeds = {std::make_shared<FakeCameraFeed::State>()};
    connection->selectFeedFormat(true);
    EXPECT_TRUE(connection->widescreen());
    EXPECT_FALSE(connection->error());
    // A successful switch clears the error and tells the page the new format.
    EXPECT_EQ(page->evaluations.back(), "window.hostVRNWidescreen = true");
}

TEST_F(ConnectionTest, ExternalApplicationTakesTheCallInsteadOfThePage) {
    // With an external launch, the web page loads nothing and the child program takes the call.
    make(HostShow{7, "Late Show", "live", {}, {}, {}, {}, {}, {}}, std::nullopt,
         ExternalVideoLaunch{FAKE_VIDEO_APPLICATION, QString("errorExit")});
    EXPECT_TRUE(page->loads.empty());
    EXPECT_TRUE(connection->usesExternalApplication());
    // A single 5-second deadline covers all the waits in this test.
    QDeadlineTimer deadline(5000);
    while (!connection->error() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The error text is the message field of the child's error line.
    EXPECT_EQ(connection->error(), "The call failed.");
    while (connection->usesExternalApplication() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(connection->usesExternalApplication());
    // The child has ended and the connection no longer uses it, but it stays open so that the
    // error remains visible.
    EXPECT_FALSE(connection->closed()); // the error stays on show

    make(HostShow{7, "Late Show", "live", {}, {}, {}, {}, {}, {}}, std::nullopt,
         ExternalVideoLaunch{FAKE_VIDEO_APPLICATION, QString("split")});
    // The split mode's "connected" line brings the call up, and its feedFormat line turns on
    // widescreen.
    while (!connection->connected() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(connection->connected());
    while (!connection->widescreen() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(connection->widescreen()); // "feedFormat" line
    connection->present();                 // "focus"; the child then exits without an error
    while (!connection->closed() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(connection->closed());

    make(HostShow{7, "Late Show", "live", {}, {}, {}, {}, {}, {}}, std::nullopt,
         ExternalVideoLaunch{"/nonexistent/hostvrn-video", std::nullopt});
    // A child that cannot start becomes an error text, and loading ends.
    EXPECT_TRUE(connection->error()->startsWith("Could not launch the Electron video prototype: "));
    EXPECT_FALSE(connection->loading());
}

TEST(HostVideoWindowSizing, FitsTheFeedAndLocksTheAspectWhilePresenting) {
    const QRect screen(0, 0, 1920, 1080);
    const QRect current(400, 50, 1000, 740);
    const QRect fitted = HostVideoConnection::fittedFrame({1280, 720}, current, 72, screen);
    // A 1280 by 720 feed plus 72 for the rest of the window gives 1280 by 792. The top stays at 50
    // and the frame stays centred on the current one.
    EXPECT_EQ(fitted.size(), QSize(1280, 792));
    EXPECT_EQ(fitted.top(), 50);
    EXPECT_NEAR(fitted.center().x(), current.center().x(), 1);
    // Kept on the screen.
    EXPECT_EQ(HostVideoConnection::fittedFrame({1280, 720}, QRect(0, 900, 200, 100), 72, screen),
              QRect(0, 1080 - 792, 1280, 792));
    // A small screen scales the picture down.
    const QRect small = HostVideoConnection::fittedFrame({1024, 768}, QRect(0, 0, 800, 600), 72,
                                                         QRect(0, 0, 1024, 700));
    EXPECT_EQ(small.height(), 700);
    // The height is capped at the screen's 700, leaving 628 for a 4:3 picture, which is about 837
    // wide.
    EXPECT_NEAR(small.width(), (700 - 72) * 4.0 / 3, 1);

    const double wide = 16.0 / 9;
    // A horizontal drag follows the width; the height follows the aspect.
    EXPECT_EQ(HostVideoConnection::aspectLockedSize({1100, 800}, {1000, 800}, 72, wide, {640, 480},
                                                    screen),
              QSize(1100, 72 + 619));
    // Never below the minimum, never past the screen.
    EXPECT_EQ(
        HostVideoConnection::aspectLockedSize({100, 100}, {1000, 800}, 72, wide, {640, 480}, screen)
            .width(),
        int(std::lround((480 - 72) * wide)));
    // The screen's 1080 leaves 1008 for the picture, so the width is capped at 1008 × 16/9 = 1792.
    EXPECT_EQ(HostVideoConnection::aspectLockedSize({5000, 800}, {1000, 800}, 72, wide, {640, 480},
                                                    screen)
                  .width(),
              1792);
}
