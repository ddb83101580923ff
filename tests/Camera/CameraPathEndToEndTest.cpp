// The whole camera path on a real media stack (run inside scripts/media-stack, as root): a
// PipeWire camera → the application's camera path, installed and signed as the application
// → the camera service → a reader of the published camera.

#include "CameraTestSupport.h"
#include "PipeWireCameraReader.h"
#include "TestVideoSource.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

using namespace hostvrn::camera::testing;

namespace {

// The grey a limited-range luma becomes in full-range RGB.
int greyOf(int luma) {
    return int(std::lround((luma - 16) * 255.0 / 219.0));
}

TEST(CameraPathEndToEndTest, ReaderGetsTheCameraHeldBackByTheProgramDelay) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    constexpr double delay = 3;
    // Buffers stamped before they arrive: the path must carry the camera's own times.
    constexpr double stampAge = 0.2;
    constexpr std::uint8_t dark = 0x50, bright = 0xb0;
    camera_test::TestVideoSource camera("test.camera", "Test Camera", 640, 480, stampAge, dark);
    CameraInstall install; // the camera path's feeder, signed as the application
    auto service = install.startService(false);
    ASSERT_TRUE(fs::exists(install.socket())) << install.serviceLog();
    CameraReader reader;
    ASSERT_TRUE(reader.connected());
    Child feeder({install.executable.string(), install.socket().string(), "camera", "test.camera",
                  std::to_string(delay), "45"},
                 install.root / "feeder.out", install.root / "feeder.err");
    const auto diagnostics = [&] {
        return "feeder: " + readText(install.root / "feeder.out") +
               readText(install.root / "feeder.err") + "\nservice: " + install.serviceLog();
    };

    // The countdown runs while the delay fills; then the camera's picture comes through.
    ASSERT_TRUE(waitFor([&] { return reader.firstShowing(greyOf(dark), 0).has_value(); }, 30))
        << diagnostics();
    const std::size_t from = reader.centres().size();
    camera.setLuma(bright);
    std::optional<std::size_t> shown;
    ASSERT_TRUE(waitFor(
        [&] {
            shown = reader.firstShowing(greyOf(bright), from);
            return shown.has_value();
        },
        delay + 10))
        << diagnostics();
    const double switched = double(camera.lumaStamp()) / 1e9;
    const std::vector<std::int64_t> stamps = reader.stamps();
    const std::vector<std::int64_t> arrivals = reader.arrivals();
    ASSERT_GT(stamps.size(), *shown);
    ASSERT_GT(arrivals.size(), *shown);
    // Published with the camera's own time plus the delay, one frame's spacing allowed.
    EXPECT_NEAR(double(stamps[*shown]) / 1e9 - switched, delay, 0.05);
    // Held back by the delay: never sooner, and not much later on a busy machine.
    const double heldFor = double(arrivals[*shown]) / 1e9 - switched;
    EXPECT_GE(heldFor, delay - 0.01);
    EXPECT_LE(heldFor, delay + 0.6);
    EXPECT_EQ(feeder.stop(), 128 + SIGTERM) << diagnostics();
    EXPECT_EQ(service->stop(), 0) << install.serviceLog();
}

} // namespace
