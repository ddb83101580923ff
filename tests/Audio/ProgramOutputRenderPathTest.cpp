// The program output's render path runs on PipeWire's real-time thread: it must neither
// allocate nor take a lock. Both are counted here while the output is driven.
#include "CountingAllocator.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Services/NativeProgramAudio.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <new>
#include <pthread.h>

namespace {
using counting_allocator::allocations;
using counting_allocator::counting;
std::atomic<int> locks{0};
} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t *mutex) {
    using Lock = int (*)(pthread_mutex_t *);
    static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (counting)
        locks.fetch_add(1);
    return real(mutex);
}

namespace {

QCoro::Task<bool> startOutput(NativeProgramAudio &audio) {
    co_return !(co_await audio.start(std::nullopt, false));
}

// Counts allocations and locks while play renders 200 buffers of a running output.
template <typename Play> void expectNoAllocationOrLock(Play play) {
    // The counter itself must see a lock taken on this thread.
    pthread_mutex_t probe = PTHREAD_MUTEX_INITIALIZER;
    counting = true;
    pthread_mutex_lock(&probe);
    counting = false;
    pthread_mutex_unlock(&probe);
    ASSERT_EQ(locks.exchange(0), 1);
    allocations = 0;

    auto system = std::make_shared<InMemoryAudioSystem>();
    system->setDevices({{QStringLiteral("com.varnow.host.virtual-device.v1"),
                         QStringLiteral("Varnow Audio Mix"), 1, 1}});
    NativeProgramAudio audio(system);
    ASSERT_TRUE(QCoro::waitFor(startOutput(audio)));
    audio.setDelay(1, 0);
    audio.setCountdown(HostClock::now(), 2);
    std::vector<float> page(4800, 0.25f);
    audio.write(2, QByteArrayView(reinterpret_cast<const char *>(page.data()), 19200),
                HostClock::now() - 1);

    std::vector<float> out(960);
    const uint64_t primed = VRNMediaTimelineRenderCount(audio.timeline());
    counting = true;
    for (int i = 0; i < 200; ++i)
        play(*system, out.data(), i);
    counting = false;

    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(locks.load(), 0);
    // Every buffer reached the timeline (a read that re-anchors also reads ahead).
    EXPECT_GE(VRNMediaTimelineRenderCount(audio.timeline()) - primed, 200u);
    QCoro::waitFor(audio.stop());
}

TEST(ProgramOutputRenderPath, AllocatesNothingAndTakesNoLock) {
    // The anchor and a clock that disagrees with it by turns: every buffer re-anchors.
    const OutputTimestamp timestamp{0, HostClock::now()};
    expectNoAllocationOrLock([&](InMemoryAudioSystem &system, float *out, int i) {
        system.renderOutput(out, 480, i % 2 ? &timestamp : nullptr);
    });
}

TEST(ProgramOutputRenderPath, FollowingADriftingClockAllocatesNothingAndTakesNoLock) {
    bool clockSet = false;
    expectNoAllocationOrLock([&](InMemoryAudioSystem &system, float *out, int) {
        if (!clockSet) {
            counting = false;
            clockSet = system.setOutputClock(HostClock::now() + 0.1, 48000 * 0.998);
            counting = true;
        }
        system.playOutput(out, 480);
    });
}

} // namespace

namespace {

// The microphone's tap runs on PipeWire's real-time thread too: converting, following the
// microphone's clock and writing its buffers allocates nothing (malloc included: the
// resampler is C) and takes no lock, from the first buffer on, whatever the device's rate
// and whatever lengths its buffers come in: 10 ms, the largest a call takes and more, the
// graph's quantum growing and shrinking, through drift and a stall.
TEST(MicrophoneTapPath, AllocatesNothingAndTakesNoLock) {
    struct Rate {
        const char *name;
        CaptureFormat format;
    };
    const Rate rates[] = {
        {"8 kHz mono", {8000, 1}},       {"16 kHz mono", {16000, 1}},
        {"22.05 kHz mono", {22050, 1}},  {"32 kHz stereo", {32000, 2}},
        {"44.1 kHz stereo", {44100, 2}}, {"48 kHz mono", {48000, 1}},
        {"88.2 kHz stereo", {88200, 2}}, {"96 kHz stereo", {96000, 2}},
        {"192 kHz mono", {192000, 1}},
    };
    // Buffer lengths: in milliseconds (the device's own frames for that long), or a number of
    // the device's frames.
    struct Buffers {
        uint32_t count;
        double milliseconds;
        uint32_t frames;
    };
    struct Quanta {
        const char *name;
        std::vector<Buffers> buffers;
    };
    const Quanta quanta[] = {
        {"10 ms, 4,096 frames, 10 ms", {{100, 10, 0}, {10, 0, 4096}, {10, 10, 0}}},
        {"4,096 frames from the first", {{10, 0, 4096}, {20, 10, 0}}},
        {"more than a call takes", {{20, 10, 0}, {6, 0, 4097}, {6, 0, 12000}, {20, 10, 0}}},
        {"the graph's quantum changing",
         {{100, 10, 0},
          {12, 256.0 / 48, 0},
          {12, 1024.0 / 48, 0},
          {12, 4096.0 / 48, 0},
          {12, 8192.0 / 48, 0},
          {12, 512.0 / 48, 0},
          {12, 8192.0 / 48, 0},
          {12, 1, 0}}},
        {"odd lengths", {{50, 0, 1}, {50, 0, 7}, {50, 0, 333}, {20, 0, 4095}, {20, 0, 2}}},
    };
    for (const Rate &rate : rates) {
        for (const Quanta &pattern : quanta) {
            SCOPED_TRACE(std::string(rate.name) + ", " + pattern.name);
            auto system = std::make_shared<InMemoryAudioSystem>();
            system->setDevices(
                {{QStringLiteral("alsa_input.usb"), QStringLiteral("USB Microphone"), 1, 0}});
            system->setCaptureFormat(rate.format);
            NativeProgramAudio audio(system);
            audio.setProgramOutputEnabled(false);
            ASSERT_FALSE(QCoro::waitFor(audio.start(QStringLiteral("USB Microphone"), false)));

            const double sampleRate = rate.format.sampleRate;
            std::vector<uint32_t> lengths;
            for (const Buffers &buffers : pattern.buffers) {
                const auto frames = buffers.frames > 0
                                        ? buffers.frames
                                        : static_cast<uint32_t>(std::llround(buffers.milliseconds *
                                                                             sampleRate / 1000));
                lengths.insert(lengths.end(), buffers.count, frames);
            }
            const uint32_t longest = *std::max_element(lengths.begin(), lengths.end());
            std::vector<float> buffer(size_t(longest) * rate.format.channels, 0.25f);
            // Seconds back, but never before the clock's zero: a machine booted a moment ago
            // has no earlier time.
            double stamp = std::max(HostClock::now() - 4, 0.0);
            allocations = 0;
            locks = 0;
            counting = true;
            for (size_t i = 0; i < lengths.size(); ++i) {
                system->deliverMicrophone(buffer.data(), lengths[i], stamp);
                // 0.2 % slow, with a stall of 80 ms after the tenth buffer.
                stamp += lengths[i] / (sampleRate * 0.998) + (i == 10 ? 0.08 : 0);
            }
            counting = false;
            EXPECT_EQ(allocations.load(), 0u);
            EXPECT_EQ(locks.load(), 0);
            // The buffers reached the timeline.
            EXPECT_GT(double(VRNMediaTimelineLastWrite(audio.timeline(), 0)),
                      (stamp - 0.1) * 48000);
            QCoro::waitFor(audio.stop());
        }
    }
}

} // namespace
