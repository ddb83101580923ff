#include "FakeVirtualCamera.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramMediaEngineLinks.h"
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

#include <QDir>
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

// Keeps the capture time of every page frame the connection takes and of every picture it
// publishes; shows nothing itself.
struct CaptureTimes final : ProgramPreviewLink {
    std::vector<double> received;
    std::vector<double> published;

    bool enabled() const override { return false; }
    void receive(const QByteArray &, double at, const FrameRegions &, const FrameRegions &,
                 const ParticipantFrameRegions &, ProgramMediaEngine &, bool, double) override {
        received.push_back(at);
    }
    void showPublishedOutput(const QImage &, std::optional<double> capturedAt) override {
        if (capturedAt)
            published.push_back(*capturedAt);
    }
    void clear() override {}
};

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
    auto owned = std::make_unique<CaptureTimes>();
    CaptureTimes &captures = *owned;
    engine->setPreview(std::move(owned));
    const double delay = engine->playbackDelay(HostClock::now());
    open();
    ASSERT_TRUE(eventually([&] { return connection->connected(); }, 60000));
    EXPECT_FALSE(connection->error()) << connection->error().value_or("").toStdString();
    // The connect call carried the capture size, and the page heard the feed format.
    EXPECT_EQ(runTask(connection->page().evaluate("JSON.stringify([window.hostVRNCaptureSize, "
                                                  "window.hostVRNWidescreen])"))
                  .toString(),
              R"([{"width":1280,"height":720},false])");
    // A program picture (green) arrives after the starting countdown.
    const auto isPicture = [](const FakeCameraFeed::SentFrame &frame) {
        return frame.image.pixelColor(512, 384).green() > 150;
    };
    const auto pictures = [&] {
        return std::count_if(feed->frames.begin(), feed->frames.end(), isPicture);
    };
    ASSERT_TRUE(eventually(
        [&] {
            feed->takeAll();
            return pictures() >= 3;
        },
        60000));
    ASSERT_FALSE(captures.received.empty());
    // Judged by the frames' own times, not by when a busy machine delivered them.
    const double firstCapture = captures.received.front();
    const auto seconds = [](const FakeCameraFeed::SentFrame &f) {
        return double(f.presentationTimeNs) / 1e9;
    };
    const auto firstPicture = std::find_if(feed->frames.begin(), feed->frames.end(), isPicture);
    // Every picture is stamped one delay after its own capture, the first no sooner than one
    // delay after the first frame.
    EXPECT_GE(seconds(*firstPicture), firstCapture + delay - 0.001);
    for (const auto &frame : feed->frames) {
        if (!isPicture(frame))
            continue;
        EXPECT_TRUE(std::any_of(
            captures.published.begin(), captures.published.end(),
            [&](double captured) { return std::abs(captured + delay - seconds(frame)) < 0.001; }))
            << seconds(frame) - firstCapture;
    }
    // Until then the countdown shows, stamped as each frame arrived (never before the first
    // was captured). Only a first frame that arrived a whole delay late goes out at once.
    if (std::abs(seconds(*firstPicture) - delay - firstCapture) > 0.001) {
        EXPECT_NE(firstPicture, feed->frames.begin());
    }
    for (auto frame = feed->frames.begin(); frame != firstPicture; ++frame) {
        EXPECT_GE(seconds(*frame), firstCapture - 0.001);
        EXPECT_LT(seconds(*frame), seconds(*firstPicture));
    }
    // The camera gets the frames in the order of their times.
    EXPECT_TRUE(
        std::is_sorted(feed->frames.begin(), feed->frames.end(), [](const auto &a, const auto &b) {
            return a.presentationTimeNs < b.presentationTimeNs;
        }));
    EXPECT_EQ(standIn.server.requestCount("/hostcenter/video/"), 1);

    runTask(connection->page().evaluate("window.opened = false, window.call.status = () => "
                                        "'closed', true"));
    ASSERT_TRUE(eventually([&] { return connection->closed(); }, 60000));
    EXPECT_FALSE(engine->videoCallOpen());
}

// A picture whose aspect differs from the feed's airs whole on black bars, never stretched,
// at whatever size the page draws it.
TEST_F(VideoConnectionWebTest, APictureOfAnotherAspectAirsFittedWithBars) {
    struct Case {
        const char *name;
        bool widescreen;
        QSize drawn;   // the page's canvas
        QRect picture; // where it airs in the camera's frame
    };
    const Case cases[] = {
        {"16-9-into-4-3", false, {1280, 720}, {0, 96, 1024, 576}},
        {"4-3-into-16-9", true, {640, 480}, {160, 0, 960, 720}},
        {"small-16-9-into-4-3", false, {320, 180}, {0, 96, 1024, 576}},
    };
    engine->setDumpDelayEnabled(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        defaults->setBoolean(HostVideoConnection::widescreenKey, c.widescreen);
        standIn.page("/hostcenter/video/",
                     QStringLiteral("<canvas id='program-output' width='%1' height='%2' "
                                    "style='width:200px;height:200px'></canvas>"
                                    "<script>const c = document.getElementById('program-output')"
                                    ".getContext('2d'); c.fillStyle = 'rgb(20, 200, 40)';"
                                    "c.fillRect(0, 0, %1, %2);"
                                    "window.call = { status: () => 'open' };</script>")
                         .arg(c.drawn.width())
                         .arg(c.drawn.height())
                         .toUtf8());
        feed->frames.clear();
        open();
        ASSERT_TRUE(eventually([&] { return connection->connected(); }, 60000));
        const QSize feedSize = c.widescreen ? QSize(1280, 720) : QSize(1024, 768);
        const auto green = [](const QImage &image, int x, int y) {
            const QColor pixel = image.pixelColor(x, y);
            return pixel.green() > 150 && pixel.red() < 80;
        };
        QImage aired;
        ASSERT_TRUE(eventually(
            [&] {
                feed->takeAll();
                for (const auto &frame : feed->frames)
                    if (frame.image.size() == feedSize &&
                        green(frame.image, feedSize.width() / 2, feedSize.height() / 2))
                        aired = frame.image;
                return !aired.isNull();
            },
            60000));
        QDir().mkpath(HOSTVRN_SCREENSHOT_DIR);
        aired.save(QStringLiteral(HOSTVRN_SCREENSHOT_DIR "/camera-frame-%1.png").arg(c.name));
        // The picture's edges along the middle row and column (JPEG blurs a pixel or two).
        const int midX = feedSize.width() / 2, midY = feedSize.height() / 2;
        int left = midX, right = midX, top = midY, bottom = midY;
        while (left > 0 && green(aired, left - 1, midY))
            --left;
        while (right + 1 < feedSize.width() && green(aired, right + 1, midY))
            ++right;
        while (top > 0 && green(aired, midX, top - 1))
            --top;
        while (bottom + 1 < feedSize.height() && green(aired, midX, bottom + 1))
            ++bottom;
        const QRect picture(QPoint(left, top), QPoint(right, bottom));
        EXPECT_NEAR(picture.left(), c.picture.left(), 2);
        EXPECT_NEAR(picture.top(), c.picture.top(), 2);
        EXPECT_NEAR(picture.width(), c.picture.width(), 3);
        EXPECT_NEAR(picture.height(), c.picture.height(), 3);
        // The bars are black.
        const QPoint bar = c.picture.left() > 0 ? QPoint(c.picture.left() / 2, midY)
                                                : QPoint(midX, c.picture.top() / 2);
        EXPECT_LT(qGray(aired.pixel(bar)), 16);
        connection.reset();
        if (engine->audioRunning())
            runTask(engine->stopAudio());
    }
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

namespace {

// Where a tone of the given frequency breaks off (a step of its phase, another stream cut
// in) or falls silent, in events at least 10 ms apart. A sine follows
// s[n+1] = 2 cos(w) s[n] - s[n-1]; a stream resampled to follow its clock bends that by far
// less than the threshold. Either frequency may sound where two are given.
int breaks(const QVector<float> &samples, double frequency, double other = 0) {
    const auto bent = [&](double f, qsizetype n) {
        const double c = 2 * std::cos(2 * M_PI * f / 48000);
        return std::abs(samples[n + 1] - c * samples[n] + samples[n - 1]) > 0.02;
    };
    int events = 0;
    qsizetype last = -480;
    for (qsizetype n = 1; n + 1 < samples.size(); ++n) {
        bool broken = bent(frequency, n) && (other == 0 || bent(other, n));
        if (!broken && n % 240 == 0 && n + 240 < samples.size()) {
            float loudest = 0;
            for (qsizetype i = n; i < n + 240; ++i)
                loudest = std::max(loudest, std::abs(samples[i]));
            broken = loudest < 0.1f;
        }
        if (broken) {
            if (n - last >= 480)
                ++events;
            last = n;
        }
    }
    return events;
}

} // namespace

// One tap per participant on one live track. The tile drawn again (a new element, the
// same track in a new MediaStream) and the element handed the same track anew keep one
// stream without a break; a new track on the element starts the stream afresh once; the
// host's own stream handed over anew keeps its one stream too.
TEST_F(VideoConnectionWebTest, AParticipantsStreamStaysOneWhenItsTileIsDrawnAgain) {
    const QByteArray callPage = videoPage + R"(
<script>
const tones = new AudioContext({ sampleRate: 48000 });
tones.resume();
window.tone = (frequency) => {
    const oscillator = tones.createOscillator();
    oscillator.frequency.value = frequency;
    const gain = tones.createGain();
    gain.gain.value = 0.5;
    const out = tones.createMediaStreamDestination();
    oscillator.connect(gain).connect(out);
    oscillator.start();
    return out.stream;
};
window.tile = (stream) => {
    const element = document.createElement('audio');
    element.dataset.participantId = 'p1';
    element.dataset.participantName = 'Ann';
    element.srcObject = stream;
    document.body.appendChild(element);
    return element;
};
window.tiled = window.tile(window.tone(440));
window.hostVRNLocalStream = window.tone(330);
</script>)";
    struct Case {
        const char *name;
        const char *action;
        bool host;    // judged on the host's stream, else the participant's
        double after; // the tone after the action
        int allowedBreaks;
    };
    const Case cases[] = {
        {"the tile drawn again with the same track in a new stream",
         "const old = window.tiled; window.tiled = window.tile(new "
         "MediaStream(old.srcObject.getAudioTracks())); old.remove(); true",
         false, 440, 0},
        {"the same track handed to the element in a new stream",
         "window.tiled.srcObject = new MediaStream(window.tiled.srcObject.getAudioTracks()); "
         "true",
         false, 440, 0},
        {"a new track on the element",
         "const old = window.tiled.srcObject; window.tiled.srcObject = window.tone(660); "
         "old.getTracks().forEach((track) => track.stop()); true",
         false, 660, 1},
        {"the host's stream handed over anew",
         "window.hostVRNLocalStream = new "
         "MediaStream(window.hostVRNLocalStream.getAudioTracks()); true",
         true, 330, 0},
    };
    engine->setDumpDelayEnabled(false);
    standIn.page("/hostcenter/video/", callPage);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_TRUE(eventually([&] { return connection->connected(); }, 60000));
        const auto source = [&]() -> std::optional<uint32_t> {
            if (c.host)
                return 0u;
            const auto &entries = engine->videoParticipants().entries();
            if (!entries.contains("p1"))
                return std::nullopt;
            return entries.value("p1").source;
        };
        const auto arrived = [&] { return source() ? engine->audio().arrivedUntil(*source()) : 0; };
        ASSERT_TRUE(eventually([&] { return arrived() > 0; }, 60000));
        const double from = arrived();
        // Two seconds into the call the page acts; the stream is judged up to three seconds
        // later.
        ASSERT_TRUE(eventually([&] { return arrived() >= from + 2; }, 60000));
        ASSERT_TRUE(runTask(connection->page().evaluate(c.action)).toBool());
        ASSERT_TRUE(eventually([&] { return arrived() >= from + 5; }, 60000));
        const QVector<float> heard = engine->audio().recognitionSamples(*source(), from + 0.5, 4.4);
        ASSERT_EQ(heard.size(), qsizetype(4.4 * 48000));
        EXPECT_LE(breaks(heard, c.after == 660 ? 440 : c.after, c.after), c.allowedBreaks);
        // The stream goes on with the tone it has now.
        EXPECT_EQ(breaks(heard.mid(heard.size() - 48000), c.after), 0);
        // The taps that ever read a block (the page's audio tap counts each one's losses):
        // the participant's and the host's, and one more for a new track.
        EXPECT_EQ(runTask(connection->page().evaluate(
                              "Object.keys(window.__hostvrnAudioTapLost || {}).length"))
                      .toInt(),
                  c.after == 660 ? 3 : 2);
        connection.reset();
        if (engine->audioRunning())
            runTask(engine->stopAudio());
    }
}
