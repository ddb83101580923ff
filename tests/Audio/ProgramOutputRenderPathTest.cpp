// The program output's render path runs on PipeWire's real-time thread: it must neither
// allocate nor take a lock. Both are counted here while the output is driven.
#include "CountingAllocator.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Services/NativeProgramAudio.h"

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
// resampler is C) and takes no lock, from the first buffer on, through drift, through a
// stall and through the graph's quantum growing to its largest.
TEST(MicrophoneTapPath, AllocatesNothingAndTakesNoLock) {
    struct Case {
        const char *name;
        CaptureFormat format;
    };
    const Case cases[] = {
        {"48 kHz mono", {48000, 1}},
        {"44.1 kHz stereo", {44100, 2}},
        {"16 kHz mono", {16000, 1}},
        {"96 kHz stereo", {96000, 2}},
    };
    // Buffer lengths in graph frames (48 kHz): 10 ms for a second, then the quantum changes.
    std::vector<uint32_t> quanta(100, 480);
    for (const uint32_t quantum : {256u, 1024u, 2048u, 4096u, 8192u, 512u, 8192u})
        quanta.insert(quanta.end(), 12, quantum);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto system = std::make_shared<InMemoryAudioSystem>();
        system->setDevices(
            {{QStringLiteral("alsa_input.usb"), QStringLiteral("USB Microphone"), 1, 0}});
        system->setCaptureFormat(c.format);
        NativeProgramAudio audio(system);
        audio.setProgramOutputEnabled(false);
        ASSERT_FALSE(QCoro::waitFor(audio.start(QStringLiteral("USB Microphone"), false)));

        std::vector<float> buffer(size_t(c.format.sampleRate / 48000 * 8192) * c.format.channels,
                                  0.25f);
        double stamp = HostClock::now() - 4;
        allocations = 0;
        locks = 0;
        counting = true;
        for (size_t i = 0; i < quanta.size(); ++i) {
            const auto frames =
                static_cast<uint32_t>(std::llround(quanta[i] * c.format.sampleRate / 48000));
            system->deliverMicrophone(buffer.data(), frames, stamp);
            // 0.2 % slow, with a stall of 80 ms after a second.
            stamp += frames / (c.format.sampleRate * 0.998) + (i == 100 ? 0.08 : 0);
        }
        counting = false;
        EXPECT_EQ(allocations.load(), 0u);
        EXPECT_EQ(locks.load(), 0);
        // The buffers reached the timeline.
        EXPECT_GT(VRNMediaTimelineLastWrite(audio.timeline(), 0),
                  uint64_t(std::llround((stamp - 0.1) * 48000)));
        QCoro::waitFor(audio.stop());
    }
}

} // namespace
