#include "Platform/Camera/PipeWireCameraSystem.h"
#include "Platform/Clock/HostClock.h"
#include "RunTask.h"
#include "Services/CameraCapture.h"
#include "Services/CameraError.h"
#include "TestVideoSource.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

template <typename F> bool waitUntil(F condition, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

TEST(CameraPipeWireCaptureTest, ListsCapturesAndStampsFramesFromBufferTimes) {
    camera_test::TestVideoSource source("test.camera", "Test Camera", 320, 240, 0.2);
    // Our own virtual camera is never offered.
    camera_test::TestVideoSource own("com.varnow.host.camera", "Varnow Camera (Virtual)", 320, 240,
                                     0);
    auto system = CameraSystem::pipeWire();
    std::vector<CameraSource> sources;
    ASSERT_TRUE(waitUntil([&] {
        sources = CameraCapture::sources(*system);
        return !sources.empty();
    }));
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0], (CameraSource{"test.camera", "Test Camera"}));
    EXPECT_EQ(CameraCapture::captureSizes(*system, "test.camera"),
              (std::vector<CameraCaptureSize>{{320, 240}}));

    std::vector<CapturedVideoFrame> frames;
    std::vector<double> receivedAt;
    CameraCapture capture(
        system,
        [&](const CapturedVideoFrame &f) {
            frames.push_back(f);
            receivedAt.push_back(HostClock::monotonicNow());
        },
        nullptr);
    runTask(capture.start("test.camera", CameraCaptureSize{320, 240}));
    ASSERT_TRUE(waitUntil([&] { return frames.size() >= 5; }));
    runTask(capture.stop());
    const std::size_t count = frames.size();
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(frames[i].image.size(), QSize(320, 240));
        // The buffer's own time, stamped 0.2 s before the source sent it: at least that
        // before it arrived (a busy machine only delivers it later), and on the same clock.
        EXPECT_GE(receivedAt[i] - frames[i].time, 0.199);
        EXPECT_LT(receivedAt[i] - frames[i].time, 10);
        EXPECT_NEAR(qGray(frames[i].image.pixel(10, 10)), 130, 3); // limited-range Y 128
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(frames.size(), count) << "no frame after stop";

    try {
        CameraCapture missing(system, nullptr, nullptr);
        runTask(missing.start("gone", std::nullopt));
        FAIL();
    } catch (const CameraError &e) {
        EXPECT_EQ(e.message(), "The selected camera is unavailable.");
    }
}

TEST(CameraPipeWireCaptureTest, PlanarCamerasSendingPlanesApartArriveInTheirColour) {
    using Layout = camera_test::TestVideoSource::Layout;
    // Y 150, U 80, V 180: an orange of R 239, G 132, B 59 (BT.601, limited range).
    for (const Layout layout : {Layout::nv12Planes, Layout::i420Planes}) {
        SCOPED_TRACE(int(layout));
        camera_test::TestVideoSource source("test.planar", "Planar Camera", 320, 240, 0.05, 150,
                                            layout, {80, 180});
        auto system = CameraSystem::pipeWire();
        ASSERT_TRUE(waitUntil([&] { return !CameraCapture::sources(*system).empty(); }));
        std::vector<CapturedVideoFrame> frames;
        CameraCapture capture(
            system, [&](const CapturedVideoFrame &f) { frames.push_back(f); }, nullptr);
        runTask(capture.start("test.planar", CameraCaptureSize{320, 240}));
        ASSERT_TRUE(waitUntil([&] { return frames.size() >= 3; }));
        runTask(capture.stop());
        for (const QPoint at : {QPoint(0, 0), QPoint(160, 120), QPoint(319, 239)}) {
            const QRgb pixel = frames.back().image.pixel(at);
            EXPECT_NEAR(qRed(pixel), 239, 4);
            EXPECT_NEAR(qGreen(pixel), 132, 4);
            EXPECT_NEAR(qBlue(pixel), 59, 4);
        }
    }
}

} // namespace
