#include "FakeVirtualCamera.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Settings/UserDefaults.h"
#include "RunTask.h"
#include "Services/HostVideoConnection.h"
#include "Services/NativeProgramAudio.h"
#include "Services/VirtualCameraOutput.h"
#include "WebTestSupport.h"

#include <gtest/gtest.h>

namespace {

// The service's video page as far as the bridge goes: a green program picture, a join
// button that opens the call, and a participant's tone.
const QByteArray videoPage = R"(
<canvas id='program-output' width='640' height='480'></canvas>
<button id='button-call' onclick='window.opened = true'>Join</button>
<script>
const c = document.getElementById('program-output').getContext('2d');
c.fillStyle = 'rgb(20, 200, 40)';
c.fillRect(0, 0, 640, 480);
window.call = { status: () => window.opened ? 'open' : 'new' };
window.hostVRNFrameRegions = () => ({ callers: [[0, 0, 10, 10]] });
</script>)";

class VideoConnectionWebTest : public testing::Test {
protected:
    TrustedStandIn standIn;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<InMemoryAudioSystem> audio = std::make_shared<InMemoryAudioSystem>();
    std::unique_ptr<ProgramMediaEngine> engine;
    std::shared_ptr<FakeCameraFeed::State> feed = std::make_shared<FakeCameraFeed::State>();
    std::unique_ptr<VirtualCameraOutput> output;
    std::unique_ptr<HostVideoConnection> connection;

    void SetUp() override {
        audio->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                     NativeProgramAudio::virtualDeviceName, 0, 2});
        engine = std::make_unique<ProgramMediaEngine>(*defaults, audio,
                                                      std::make_shared<AlertSoundInMemory>());
        output = makeFakeVirtualCamera(*defaults, [this] { return feed; });
        standIn.server.setPage(
            "/hostcenter/app-console.php",
            ServiceStandIn::Page{
                302, {}, "text/html", {{"Location", "/hostcenter/current_session.php"}}});
        standIn.page("/hostcenter/current_session.php", "<p>session</p>");
        standIn.page("/hostcenter/video/", videoPage);
    }
    void TearDown() override {
        connection.reset();
        if (engine->audioRunning())
            runTask(engine->stopAudio());
    }
    void open() {
        HostVideoConnection::Environment environment;
        environment.permissions = std::make_shared<FakePermissionService>();
        environment.defaults = defaults.get();
        environment.externalApplication = std::optional<ExternalVideoLaunch>();
        connection = std::make_unique<HostVideoConnection>(
            HostShow{7, "Late Show", "live", {}, {}, {}, {}, {}, {}}, standIn.server.baseAddress(),
            "tok", *engine, *output, "", "", "", CameraCaptureSize{1280, 720}, environment);
    }
};

} // namespace

TEST_F(VideoConnectionWebTest, TheVideoPagesFramesReachTheVirtualCameraOneDelayLater) {
    engine->setDumpDelayEnabled(false); // the shortest program delay keeps the test short
    const double delay = engine->playbackDelay(HostClock::now());
    open();
    ASSERT_TRUE(eventually([&] { return connection->connected(); }));
    EXPECT_FALSE(connection->error()) << connection->error().value_or("").toStdString();
    // The connect call carried the capture size, and the page heard the feed format.
    EXPECT_EQ(runTask(connection->page().evaluate("JSON.stringify([window.hostVRNCaptureSize, "
                                                  "window.hostVRNWidescreen])"))
                  .toString(),
              R"([{"width":1280,"height":720},false])");
    // A program picture (green) arrives after the starting countdown.
    const auto greenFrames = [&] {
        int count = 0;
        for (const auto &sent : feed->frames)
            count += sent.image.pixelColor(512, 384).green() > 150 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(eventually([&] {
        feed->takeAll();
        return greenFrames() >= 3;
    }));
    ASSERT_FALSE(feed->frames.empty());
    // The countdown runs while the first pictures wait out the delay; the first picture
    // is stamped one delay after the first countdown frame (its own capture time).
    const auto &first = feed->frames.front();
    EXPECT_LT(first.image.pixelColor(512, 384).green(), 150);
    const auto firstPicture =
        std::find_if(feed->frames.begin(), feed->frames.end(),
                     [](const auto &f) { return f.image.pixelColor(512, 384).green() > 150; });
    EXPECT_NEAR((firstPicture->presentationTimeNs - first.presentationTimeNs) / 1e9, delay, 0.25);
    EXPECT_EQ(standIn.server.requestCount("/hostcenter/video/"), 1);

    runTask(connection->page().evaluate("window.opened = false, window.call.status = () => "
                                        "'closed', true"));
    ASSERT_TRUE(eventually([&] { return connection->closed(); }));
    EXPECT_FALSE(engine->videoCallOpen());
}

TEST_F(VideoConnectionWebTest, AFailedSignInShowsItsTextAndTheVideoPageNeverLoads) {
    standIn.page("/hostcenter/app-console.php", "<p>gone</p>", 409);
    open();
    ASSERT_TRUE(eventually([&] { return connection->error().has_value(); }));
    EXPECT_EQ(connection->error(), "This show is no longer in session.");
    EXPECT_FALSE(connection->loading());
    EXPECT_EQ(standIn.server.requestCount("/hostcenter/video/"), 0);
}

TEST_F(VideoConnectionWebTest, TheServiceMaySendTheHostStraightToTheVideoPage) {
    standIn.server.setPage(
        "/hostcenter/app-console.php",
        ServiceStandIn::Page{302, {}, "text/html", {{"Location", "/hostcenter/video/?showid=7"}}});
    open();
    ASSERT_TRUE(eventually([&] { return connection->connected(); }));
    EXPECT_TRUE(connection->pageShown());
    EXPECT_EQ(standIn.server.requestCount("/hostcenter/current_session.php"), 0);
    EXPECT_EQ(standIn.server.requestCount("/hostcenter/video/"), 1);
}

TEST_F(VideoConnectionWebTest, ARefusedVideoPageThatSaysConnectedIsNeverHeard) {
    // The refused page claims the call is up at once; one of them then sends itself on to a
    // video page that would be accepted.
    standIn.page("/hostcenter/video/next", "<p>next</p>");
    const QByteArray claims = "<script>const up = () => window.webkit.messageHandlers"
                              ".hostVideoStatus.postMessage('connected'); up();";
    for (const QByteArray &page :
         {claims + "setInterval(up, 20);</script>",
          claims + "location.href = '/hostcenter/video/next';</script><img "
                   "src='/app-controls/image'>"}) {
        SCOPED_TRACE(page.toStdString());
        standIn.page("/hostcenter/video/", page, 403);
        open();
        bool everConnected = false;
        const auto watch =
            QObject::connect(connection.get(), &HostVideoConnection::stateChanged,
                             [&] { everConnected = everConnected || connection->connected(); });
        ASSERT_TRUE(eventually([&] { return connection->error().has_value(); }));
        EXPECT_EQ(connection->error(),
                  "Video is not enabled for this show, or host access was denied.");
        QTest::qWait(300);
        QObject::disconnect(watch);
        EXPECT_FALSE(everConnected);
        EXPECT_FALSE(connection->connected());
        EXPECT_FALSE(connection->pageShown());
        EXPECT_FALSE(engine->audioRunning());
        connection.reset();
    }
}
