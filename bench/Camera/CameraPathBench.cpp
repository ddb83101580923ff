// One 1280 × 720 camera frame through the camera path. The capture thread converts each
// picture (YUYV, NV12 in separate planes, or an MJPEG decode) and encodes it as JPEG at quality 90;
// the main thread decodes the delayed JPEG, renders it and draws it into the output slot. Each
// reports its CPU time per frame as a share of the 33 ms a frame has at 30 frames a second
// ("budget", 1 = all of it).
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Camera/CameraSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/CameraCapture.h"
#include "Services/JpegCodec.h"
#include "Services/ProgramVideoRenderer.h"
#include "Services/VirtualCameraOutput.h"

#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <random>
#include <time.h>
#include <vector>

namespace {

constexpr int width = 1280;
constexpr int height = 720;
constexpr double T = 1000.0;
constexpr double frameBudgetSeconds = 1.0 / 30.0;

// This thread's CPU time, the cost a frame puts on the thread that does the work.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs one frame's work per iteration and reports its CPU time per frame as a share of
// the frame budget.
template <typename Work> void measureFrames(benchmark::State &state, Work work) {
    const double start = threadCpuSeconds();
    for (auto _ : state)
        work();
    const double perFrame = (threadCpuSeconds() - start) / double(state.iterations());
    state.counters["budget"] = perFrame / frameBudgetSeconds;
}

// Camera-like content: smooth gradients with sensor noise, as a camera's YUYV.
std::vector<uint8_t> yuyvPicture() {
    std::vector<uint8_t> pixels(std::size_t(width) * height * 2);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 2) {
            uint8_t *p = &pixels[(std::size_t(y) * width + x) * 2];
            const auto luma = [&](int at) {
                return uint8_t(
                    std::clamp(40 + (at + y) * 160 / (width + height) + noise(random), 16, 235));
            };
            p[0] = luma(x);
            p[1] = uint8_t(std::clamp(128 + (x - width / 2) * 40 / width, 16, 240));
            p[2] = luma(x + 1);
            p[3] = uint8_t(std::clamp(128 + (y - height / 2) * 40 / height, 16, 240));
        }
    return pixels;
}

RawCameraPicture picture(CameraPixelFormat format, const uint8_t *data, std::size_t size,
                         int stride) {
    return {format, width, height, stride, data, size, std::nullopt, T};
}

// The capture thread's whole work for one camera picture.
void measureConversion(benchmark::State &state, const RawCameraPicture &raw) {
    measureFrames(state, [&] {
        std::optional<CapturedVideoFrame> frame = CameraCapture::convert(raw, T);
        if (!frame)
            state.SkipWithError("conversion failed");
        else
            benchmark::DoNotOptimize(frame->jpeg.constData());
    });
}

void captureYuyv(benchmark::State &state) {
    const std::vector<uint8_t> pixels = yuyvPicture();
    measureConversion(state,
                      picture(CameraPixelFormat::yuyv, pixels.data(), pixels.size(), width * 2));
}
BENCHMARK(captureYuyv)->Unit(benchmark::kMillisecond);

// A planar camera: NV12 with its luma and its interleaved colour in blocks of their own,
// as the YUYV picture's content.
void captureNv12Planes(benchmark::State &state) {
    const std::vector<uint8_t> yuyv = yuyvPicture();
    std::vector<uint8_t> luma(std::size_t(width) * height);
    std::vector<uint8_t> colour(std::size_t(width) * height / 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t *p = &yuyv[(std::size_t(y) * width + x) * 2];
            luma[std::size_t(y) * width + x] = p[0];
            if (y % 2 == 0)
                colour[std::size_t(y / 2) * width + x] = p[1]; // U, V, U, V, ...
        }
    RawCameraPicture raw = picture(CameraPixelFormat::nv12, luma.data(), luma.size(), width);
    raw.planes[0] = {colour.data(), colour.size(), width};
    raw.separatePlanes = 1;
    measureConversion(state, raw);
}
BENCHMARK(captureNv12Planes)->Unit(benchmark::kMillisecond);

// A camera sending MJPEG: the capture thread decodes it before the JPEG of its own.
void captureMjpeg(benchmark::State &state) {
    const std::vector<uint8_t> pixels = yuyvPicture();
    const QByteArray mjpeg =
        CameraCapture::convert(
            picture(CameraPixelFormat::yuyv, pixels.data(), pixels.size(), width * 2), T)
            ->jpeg;
    measureConversion(state, picture(CameraPixelFormat::mjpeg,
                                     reinterpret_cast<const uint8_t *>(mjpeg.constData()),
                                     std::size_t(mjpeg.size()), 0));
}
BENCHMARK(captureMjpeg)->Unit(benchmark::kMillisecond);

// The playout's work for one delayed frame, drawn into a slot-sized image as the output
// draws into the mapped slot.
void mainThreadPlayout(benchmark::State &state) {
    ScopedFakeHostClock clock{T};
    FakeMainThreadTimers timers{clock.clock};
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    ProgramMediaEngine engine(*defaults, std::make_shared<InMemoryAudioSystem>(), nullptr, timers);
    const std::vector<uint8_t> pixels = yuyvPicture();
    const QByteArray jpeg =
        CameraCapture::convert(
            picture(CameraPixelFormat::yuyv, pixels.data(), pixels.size(), width * 2), T)
            ->jpeg;
    std::vector<uchar> slot(VirtualCameraOutput::slotBytes);
    QImage target(slot.data(), width, height, width * 4, QImage::Format_ARGB32_Premultiplied);
    measureFrames(state, [&] {
        const QImage image = JpegCodec::decode(jpeg);
        const QImage rendered = ProgramVideoRenderer::render(image, T, {}, {}, {}, engine);
        VirtualCameraOutput::drawFrame(target, rendered, std::nullopt, false);
        benchmark::DoNotOptimize(slot.data());
    });
}
BENCHMARK(mainThreadPlayout)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
