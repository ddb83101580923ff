/*
 * Tests CameraController on top of a ProgramMediaEngine, driven by a fake clock and timers, an
 * in-memory camera system, fake permissions and a fake virtual camera feed that records what it is
 * sent. The fixture creates the engine and then the controller; frame hands the camera a picture
 * stamped from the fake clock, runUntil advances the timers step by step and delivers a picture at
 * each step, and sent reads the recorded output back by digest as starting countdowns, resuming
 * countdowns or pictures. toneAt renders the engine's program audio to hear countdown beeps. The
 * tests cover selection and size persistence, start, busy and failure states, the preview, the
 * delayed feed and changes to its delay.
 */
#include "Models/CameraController.h"

#include "EngineFixture.h"
#include "FakeVirtualCamera.h"
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Camera/InMemoryCameraSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Settings/UserDefaults.h"
#include "RunTask.h"
#include "Services/NativeProgramAudio.h"
#include "VRNMediaTimeline.h"

#include <QCoreApplication>
#include <QThread>
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <map>

namespace {

// Fake clock time, in seconds, at which every test starts.
constexpr double T = 1000;

CameraFormat yuyv(int w, int h) {
    return {CameraPixelFormat::yuyv, w, h, 30, 30, 0};
}

class CameraControllerTest : public testing::Test {
protected:
    // Two cameras: cam offers 640 × 480 and 1280 × 720, usb only 640 × 480; the empty third field
    // is the device identifier.
    CameraControllerTest() {
        cameras->setCameras({{"cam", "Camera", {}, {yuyv(640, 480), yuyv(1280, 720)}},
                             {"usb", "USB", {}, {yuyv(640, 480)}}});
        createController();
    }
    // Stops any controller still present before the members it uses are destroyed.
    ~CameraControllerTest() override {
        if (controller)
            runTask(controller->stop());
    }
    // Replaces both engine and controller, so a test that changes defaults first gets objects
    // built from them; the controller is stopped and destroyed first because it was built on
    // *engine.
    void createController() {
        if (controller)
            runTask(controller->stop());
        controller.reset(); // before the engine it follows
        engine = std::make_unique<ProgramMediaEngine>(*defaults, audioSystem, alert, timers);
        auto fake = std::make_unique<FakePreview>();
        // preview is the engine-owned fake and stays valid only until the next createController
        // replaces the engine.
        preview = fake.get();
        engine->setPreview(std::move(fake));
        controller = std::make_unique<CameraController>(
            *engine, *defaults, fakeCameraEnvironment(cameras, permissions, feed), timers);
    }

    double now() const { return clock.clock.now(); }
    // A camera picture arriving now, captured `age` seconds earlier.
    void frame(double age = 0.01) {
        RawCameraPicture p = picture;
        p.arrival = now();
        // The default age of 0.01 s is well within one second of arrival, so the stamp, not the
        // arrival, becomes the frame time.
        p.stamp = now() - age;
        cameras->deliver(p);
        // Runs the event loop so the queued frame reaches the controller before this returns.
        QCoreApplication::processEvents();
    }
    // Moves the clock on in camera-frame steps.
    void runUntil(double end, double step = 0.1) {
        // The 1e-9 slack lets the last step land on end despite rounding: from 1000 to 1007 in 0.1
        // s steps gives 70 steps, each firing due timers before its picture.
        while (now() + step <= end + 1e-9) {
            timers.advanceTo(now() + step);
            frame();
        }
    }
    // The program output plays the countdown beeps within the second from that output time.
    bool toneAt(double time) {
        // Blocks of 480 frames with two floats each, 100 blocks: one second at 48 kHz, starting at
        // the sample for time.
        float out[2 * 480];
        float peak = 0;
        for (int block = 0; block < 100; ++block) {
            VRNMediaTimelineRenderOutput(engine->audio().timeline(),
                                         uint64_t(time * 48000) + uint64_t(block) * 480, out, 480);
            for (float s : out)
                peak = std::max(peak, std::abs(s));
        }
        // Any sample louder than 0.01 within that second counts as a tone.
        return peak > 0.01f;
    }
    // The countdown a sent 1024 × 768 frame shows, found by its digest.
    static std::optional<int> countdownShown(const QByteArray &digest, bool resuming) {
        // Built once for all tests: digests of every countdown from 1 to 30, in starting and
        // resuming style, drawn on a 1024 × 768 frame with no picture.
        static const auto digests = [] {
            std::map<std::pair<int, bool>, QByteArray> d;
            QImage image(1024, 768, QImage::Format_ARGB32_Premultiplied);
            for (bool r : {false, true})
                for (int n = 1; n <= 30; ++n) {
                    VirtualCameraOutput::drawFrame(image, std::nullopt, n, r);
                    d[{n, r}] = FakeCameraFeed::digest(image);
                }
            return d;
        }();
        // A digest matching none of them, such as a camera picture, gives nullopt.
        for (int n = 1; n <= 30; ++n)
            if (digests.at({n, resuming}) == digest)
                return n;
        return std::nullopt;
    }
    // Sent frames from index `from` on, read as countdowns or pictures.
    struct Sent {
        std::optional<int> countdown; // starting countdown
        std::optional<int> resuming;  // resuming countdown
        double time;
    };
    // Each recorded frame becomes a Sent with its presentation time in seconds; from lets a test
    // skip what was sent earlier.
    std::vector<Sent> sent(std::size_t from = 0) {
        std::vector<Sent> result;
        for (std::size_t i = from; i < feed->frames.size(); ++i) {
            const auto &f = feed->frames[i];
            result.push_back({countdownShown(f.digest, false), countdownShown(f.digest, true),
                              double(f.presentationTimeNs) / 1e9});
        }
        return result;
    }

    // Members are built in this order and destroyed in reverse: the clock before the timers that
    // read it, the engine before the controller, so the controller goes first on teardown.
    ScopedFakeHostClock clock{T};
    FakeMainThreadTimers timers{clock.clock};
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<InMemoryAudioSystem> audioSystem = std::make_shared<InMemoryAudioSystem>();
    std::shared_ptr<AlertSoundInMemory> alert = std::make_shared<AlertSoundInMemory>();
    std::shared_ptr<InMemoryCameraSystem> cameras = std::make_shared<InMemoryCameraSystem>();
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>();
    std::shared_ptr<FakeCameraFeed::State> feed = [] {
        auto state = std::make_shared<FakeCameraFeed::State>();
        state->takesAtOnce = true;
        state->keepsImages = false; // hundreds of frames: digests only
        return state;
    }();
    FakePreview *preview = nullptr; // the engine's
    std::unique_ptr<ProgramMediaEngine> engine;
    std::unique_ptr<CameraController> controller;

    // A grey 64 × 48 YUYV picture: two bytes per pixel, all 0x80, stride 128.
    std::vector<uint8_t> pixels = std::vector<uint8_t>(64 * 48 * 2, 0x80);
    RawCameraPicture picture{CameraPixelFormat::yuyv, 64,           48, 128, pixels.data(),
                             pixels.size(),           std::nullopt, 0};
};

TEST_F(CameraControllerTest, RefreshRepairsTheSelection) {
    // Counts writes of the camera id key only.
    int writes = 0;
    QObject::connect(defaults.get(), &UserDefaults::valueChanged,
                     [&](const QString &key) { writes += key == CameraController::cameraIDKey; });
    // With nothing saved, refresh selects the first camera, cam.
    controller->refresh();
    EXPECT_EQ(controller->selectedID(), "cam");
    controller->setSelectedID("usb");
    controller->refresh();
    EXPECT_EQ(controller->selectedID(), "usb"); // still present
    cameras->setCameras({});
    controller->refresh();
    EXPECT_EQ(controller->selectedID(), "");
    // Three writes: the first refresh, setSelectedID and the last refresh; the refresh that kept
    // usb wrote nothing.
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(defaults->string(CameraController::cameraIDKey), "");
}

TEST_F(CameraControllerTest, CaptureSizeIsSavedPerCamera) {
    // Sizes are saved as text with the multiplication sign; an ASCII x does not parse, and 1920 ×
    // 1080, which cam does not offer, also reads as no size.
    struct Case {
        QString saved;
        std::optional<CameraCaptureSize> expected;
    } cases[] = {{"1280 \u00d7 720", CameraCaptureSize{1280, 720}},
                 {"1280 x 720", std::nullopt},
                 {"1920 \u00d7 1080", std::nullopt}};
    for (const Case &c : cases) {
        defaults->setDictionary(CameraController::captureSizesKey,
                                {{"cam", c.saved}, {"usb", "640 \u00d7 480"}});
        defaults->setString(CameraController::cameraIDKey, "cam");
        // The new controller reads the saved size for the saved camera when it is built.
        createController();
        EXPECT_EQ(controller->captureSize(), c.expected) << c.saved.toStdString();
    }
    // Clearing the size removes only cam's entry and leaves usb's.
    controller->setCaptureSize(std::nullopt);
    EXPECT_EQ(defaults->dictionary(CameraController::captureSizesKey),
              (QVariantMap{{"usb", "640 \u00d7 480"}}));
    controller->setCaptureSize(CameraCaptureSize{1280, 720});
    EXPECT_EQ(controller->captureSize(), (CameraCaptureSize{1280, 720}));

    // A dictionary with a value of another type reads as nothing saved.
    defaults->setDictionary(CameraController::captureSizesKey, {{"cam", 5}});
    createController();
    EXPECT_EQ(controller->captureSize(), std::nullopt);

    // The offered sizes are read once per refresh.
    controller->refresh();
    EXPECT_EQ(controller->availableCaptureSizes().size(), 2u);
    cameras->setCameras({{"cam", "Camera", {}, {yuyv(640, 480)}}});
    // Still two: the list was read at the last refresh, not on each call.
    EXPECT_EQ(controller->availableCaptureSizes().size(), 2u);
    controller->refresh();
    EXPECT_EQ(controller->availableCaptureSizes().size(), 1u);
}

TEST_F(CameraControllerTest, StartFailureLeavesTheCameraStopped) {
    controller->setSelectedID("gone");
    // An unknown id fails the start: the controller keeps the message and ends neither running,
    // sending nor busy, with the feed never connected.
    runTask(controller->start(true));
    EXPECT_FALSE(controller->running());
    EXPECT_FALSE(controller->sending());
    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(controller->error(), "The selected camera is unavailable.");
    EXPECT_FALSE(feed->connected);
    // The next start clears the message.
    controller->setSelectedID("cam");
    runTask(controller->start(false));
    EXPECT_TRUE(controller->running());
    EXPECT_EQ(controller->activeID(), "cam");
    EXPECT_EQ(controller->error(), std::nullopt);
    EXPECT_EQ(cameras->opened().back().format.width, 640); // the default size
}

TEST_F(CameraControllerTest, BusyStartsAndStopsWhileStarting) {
    controller->setSelectedID("cam");
    // The camera comes up only when the test lets it.
    auto holdOpen = [this] {
        // Each open then blocks on a shared future until the test sets the promise.
        auto gate = std::make_shared<std::promise<void>>();
        cameras->setDuringOpen([wait = gate->get_future().share()] { wait.wait(); });
        return gate;
    };
    auto gate = holdOpen();
    // The task runs at once as far as the held open, so the controller is already busy here.
    QCoro::Task<void> first = controller->start(false);
    EXPECT_TRUE(controller->busy());
    runTask(controller->start(true)); // ignored while busy
    runTask(controller->setSending(true));
    runTask(controller->resumeRequestedOutput());
    // While busy, the second start, switching the feed on and resuming requested output are all
    // ignored, so no sending is requested.
    EXPECT_FALSE(controller->sendingRequested());
    // The gate is set before first is awaited, so its open can finish.
    gate->set_value();
    runTask(std::move(first));
    // Only the first start opened the camera.
    EXPECT_EQ(cameras->opened().size(), 1u);
    EXPECT_TRUE(controller->running());

    // A stop while the capture comes up: the start stops it again, quietly.
    gate = holdOpen();
    QCoro::Task<void> second = controller->start(false);
    // A stop while the second open is held; once released, that start shuts its capture down and
    // records no error.
    runTask(controller->stop());
    gate->set_value();
    runTask(std::move(second));
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(controller->running());
    EXPECT_FALSE(cameras->streaming());
    EXPECT_EQ(controller->error(), std::nullopt);
}

TEST_F(CameraControllerTest, RefusedAccessStopsARunningCapture) {
    controller->setSelectedID("cam");
    runTask(controller->start(false));
    ASSERT_TRUE(cameras->streaming());
    permissions->setStatus(PermissionService::Device::camera, PermissionService::Status::denied);
    // With access denied, the next start reports it and also stops the capture that was already
    // running.
    runTask(controller->start(false));
    EXPECT_EQ(controller->error(),
              "Allow camera access for HostVRN in your desktop's privacy settings (Camera).");
    EXPECT_FALSE(controller->running());
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(cameras->streaming());
}

TEST_F(CameraControllerTest, PreviewWithoutTheFeedBuffersNothing) {
    controller->setSelectedID("cam");
    runTask(controller->start(false));
    frame(0.02);
    // Preview size and image follow the delivered 64 × 48 picture; the preview entry is placed at
    // the picture's stamp, T − 0.02, and is not marked as published output.
    EXPECT_EQ(controller->previewSize(), (CameraCaptureSize{64, 48}));
    EXPECT_EQ(controller->preview().size(), QSize(64, 48));
    ASSERT_EQ(preview->received.size(), 1u);
    EXPECT_DOUBLE_EQ(preview->received[0].at, T - 0.02);
    EXPECT_FALSE(preview->received[0].publishedOutput);
    EXPECT_FALSE(toneAt(T + 1)) << "no countdown without the feed";
    // Inside a video call the camera's frames stay out of the engine's preview.
    engine->setVideoCallOpen(true);
    // Advancing 0.1 s keeps the next picture clear of the capture's spacing, so only the open call
    // can keep it from the preview.
    timers.advanceTo(T + 0.1);
    frame();
    EXPECT_EQ(preview->received.size(), 1u);
}

TEST_F(CameraControllerTest, FeedCountsDownThenPlaysFramesHeldBackByTheDelay) {
    controller->setSelectedID("cam");
    runTask(controller->setSending(true)); // starts the camera, then the feed
    ASSERT_TRUE(controller->running());
    ASSERT_TRUE(controller->sending());
    // The request to send is saved in defaults.
    EXPECT_TRUE(defaults->boolean(CameraController::sendingRequestedKey).value_or(false));
    EXPECT_TRUE(feed->frames.empty()) << "nothing before the first buffered frame";
    frame();
    // The stamp of the first picture, 0.01 s before T, is the time the countdown and the delay are
    // measured from.
    const double t0 = T - 0.01;
    EXPECT_TRUE(toneAt(t0 + 2)) << "the audio counts down too";
    runUntil(T + 7);

    std::vector<Sent> frames = sent();
    std::vector<int> countdowns;
    std::size_t firstPicture = frames.size();
    // Collects the distinct countdown values in order and finds the first frame with no countdown;
    // a countdown after that frame fails the test.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].countdown) {
            if (countdowns.empty() || countdowns.back() != *frames[i].countdown)
                countdowns.push_back(*frames[i].countdown);
            EXPECT_EQ(firstPicture, frames.size()) << "no countdown after the first picture";
        } else if (firstPicture == frames.size()) {
            firstPicture = i;
        }
    }
    EXPECT_EQ(countdowns, (std::vector<int>{5, 4, 3, 2, 1}));
    ASSERT_LT(firstPicture, frames.size());
    // The first picture plays five seconds after the first stamp, once 5 down to 1 has been shown.
    EXPECT_NEAR(frames[firstPicture].time, t0 + 5, 1e-6);
    for (std::size_t i = firstPicture; i < frames.size(); ++i) {
        EXPECT_FALSE(frames[i].resuming);
        // Each picture presented at its capture time plus 5 s, a frame captured 0.01 s
        // before each 0.1 s step.
        const double captured = frames[i].time - 5;
        // Adding 1e-4 before the modulo keeps values just under a multiple of 0.1 from wrapping to
        // almost 0.1: an offset of 0.2999999 becomes 0.3000999, whose remainder is about 1e-4.
        EXPECT_NEAR(std::fmod(captured - t0 + 1e-4, 0.1), 1e-4, 1e-6);
    }
    // The engine's last published preview carries the capture time of the last picture sent.
    ASSERT_FALSE(preview->published.empty());
    ASSERT_TRUE(preview->published.back().capturedAt);
    EXPECT_NEAR(*preview->published.back().capturedAt, frames.back().time - 5, 1e-6);
}

TEST_F(CameraControllerTest, StallThenOlderStampsKeepTheDelayedVideo) {
    controller->setSelectedID("cam");
    runTask(controller->setSending(true));
    frame();
    runUntil(T + 7);
    // The camera stalls for 1.5 s. Its first picture after is stamped too far back to count,
    // so its arrival stands in; the next carries its own stamp, older than that arrival.
    timers.advanceTo(now() + 1.5);
    frame(1.2);
    timers.advanceTo(now() + 0.1);
    frame(0.5);
    // Only frames sent from here on are checked.
    const std::size_t before = feed->frames.size();
    runUntil(now() + 1);
    // What was captured before the stall still plays, on time: the delay was not emptied.
    const std::vector<Sent> after = sent(before);
    std::vector<double> pictures;
    for (const Sent &s : after)
        if (!s.countdown && !s.resuming)
            pictures.push_back(s.time);
    // One second of 0.1 s steps must send at least five pictures, each later than the one before.
    EXPECT_GE(pictures.size(), 5u);
    for (std::size_t i = 1; i < pictures.size(); ++i)
        EXPECT_GT(pictures[i], pictures[i - 1]);
    if (!pictures.empty()) {
        EXPECT_LT(pictures.back() - 5, T + 7.5) << "frames from before the stall";
    }
}

TEST_F(CameraControllerTest, GrowthAtTheBoundaryResumesWhereTheProgramStopped) {
    controller->setSelectedID("cam");
    runTask(controller->setSending(true));
    frame();
    runUntil(T + 6);
    const double B = now() + 5; // a running program changes at the boundary
    // Lengthening the delay while output runs stays pending until the boundary.
    engine->changeDelay(10);
    ASSERT_TRUE(engine->delayChangePending());
    const std::size_t before = feed->frames.size();
    runUntil(B + 6);
    std::vector<Sent> frames = sent(before);
    std::vector<int> resuming;
    double lastBefore = 0, firstAfter = 0;
    // Pictures before the resuming countdown are shifted back by the old 5 s delay and those after
    // it by the new 10 s, giving their capture times.
    for (const Sent &s : frames) {
        EXPECT_FALSE(s.countdown);
        if (s.resuming) {
            if (resuming.empty() || resuming.back() != *s.resuming)
                resuming.push_back(*s.resuming);
        } else if (resuming.empty()) {
            lastBefore = s.time - 5;
        } else if (!firstAfter) {
            firstAfter = s.time - 10;
        }
    }
    EXPECT_EQ(resuming, (std::vector<int>{5, 4, 3, 2, 1}));
    // Both sides meet at about B − 5: the last picture before the countdown and the first one
    // after were captured at about the same time.
    EXPECT_NEAR(lastBefore, B - 5, 0.1);
    EXPECT_NEAR(firstAfter, B - 5, 0.1) << "nothing lost";
}

TEST_F(CameraControllerTest, ShrinkAtTheBoundaryCutsTheStretch) {
    // Set before createController so the new engine starts with a 10 s delay.
    defaults->setNumber("program.delaySeconds", 10);
    createController();
    controller->setSelectedID("cam");
    runTask(controller->setSending(true));
    frame();
    runUntil(T + 11);
    const double B = now() + 10;
    engine->changeDelay(5);
    const std::size_t before = feed->frames.size();
    runUntil(B + 2);
    std::vector<double> captured;
    for (const Sent &s : sent(before)) {
        EXPECT_FALSE(s.countdown || s.resuming);
        // Frames shown before B were delayed 10 s, those from B on 5 s.
        captured.push_back(s.time < B ? s.time - 10 : s.time - 5);
    }
    // No capture time falls strictly inside the stretch from B − 10 to B − 5, beyond 0.05 s of
    // slack: that stretch is cut, while play picks up again near B − 5.
    for (double t : captured)
        EXPECT_FALSE(t > B - 10 + 0.05 && t < B - 5 - 0.05) << "cut: " << t - B;
    EXPECT_TRUE(std::any_of(captured.begin(), captured.end(),
                            [&](double t) { return std::abs(t - (B - 5)) < 0.1; }));
}

TEST_F(CameraControllerTest, FailedSendStopsTheFeedAndItsCountdown) {
    controller->setSelectedID("cam");
    runTask(controller->setSending(true));
    frame();
    runUntil(T + 1);
    // A second in, the countdown tone is still ahead at T + 3.
    ASSERT_TRUE(toneAt(T + 3));
    // From here every send fails.
    feed->sendFails = true;
    runUntil(T + 1.2);
    EXPECT_FALSE(controller->sending());
    EXPECT_TRUE(controller->running()) << "the capture keeps running";
    EXPECT_TRUE(controller->sendingRequested());
    EXPECT_EQ(controller->error(), "Could not deliver virtual camera sample.");
    EXPECT_FALSE(toneAt(T + 3)) << "the countdown tone ends with the feed";
    EXPECT_EQ(timers.pending(), 0) << "no playout left";

    feed->sendFails = false;
    // With sends working again, resuming the requested output turns the feed back on.
    runTask(controller->resumeRequestedOutput());
    EXPECT_TRUE(controller->sending());
}

TEST_F(CameraControllerTest, EveryEndOfTheFeedClearsTheCountdown) {
    struct Case {
        const char *name;
        std::function<void(CameraController &)> end;
    } cases[] = {
        {"switched off", [](CameraController &c) { runTask(c.setSending(false)); }},
        {"restart without the feed", [](CameraController &c) { runTask(c.start(false)); }},
        {"stopped", [](CameraController &c) { runTask(c.stop()); }},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh engine and controller so no state carries over from the
        // case before.
        createController();
        controller->setSelectedID("cam");
        runTask(controller->setSending(true));
        frame();
        ASSERT_TRUE(toneAt(now() + 2)) << c.name;
        c.end(*controller);
        EXPECT_FALSE(controller->sending()) << c.name;
        EXPECT_FALSE(toneAt(now() + 2)) << c.name;
        EXPECT_FALSE(feed->connected) << c.name;
    }
    // Switched off, the capture keeps running and the buffer starts afresh.
    createController();
    controller->setSelectedID("cam");
    runTask(controller->setSending(true));
    frame();
    runTask(controller->setSending(false));
    EXPECT_TRUE(controller->running());
    EXPECT_FALSE(controller->sendingRequested());
}

TEST_F(CameraControllerTest, CaptureFailureStopsTheCamera) {
    controller->setSelectedID("cam");
    runTask(controller->setSending(true));
    cameras->fail();
    // Up to 400 rounds of 5 ms, about two seconds, waiting for the error to appear.
    for (int i = 0; i < 400 && !controller->error(); ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(5); // the capture stops on its own thread
    }
    EXPECT_FALSE(controller->running());
    EXPECT_FALSE(controller->sending());
    EXPECT_EQ(controller->error(),
              "Camera capture stopped. Check the camera and start preview again.");
}

} // namespace
