// Writers, the render, the monitor, source reads and dumps all at once. Every sample
// is derived from its source and position, so any read that returns a value written
// for another position (or a torn one) is caught. Also runs under ThreadSanitizer.
#include "TimelineTestSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

using namespace timeline_test;

namespace {

constexpr uint32_t kCapacity = 9600;
// Positions cycle through 20 laps of the ring: every lap puts another position in a slot.
constexpr uint64_t kWindow = 20 * uint64_t{kCapacity};
constexpr uint32_t kBlock = 480;
constexpr uint32_t kDelay = 4800;
constexpr uint32_t kParticipant = 5;
constexpr uint32_t kSources[] = {0, 1, 2, kParticipant};
// 61 is prime and does not divide the capacity, so the 20 positions that share a
// slot all carry different tags.
constexpr uint64_t kTagModulus = 61;
constexpr float kUnit = 1.0f / 16777216.0f; // 2^-24

uint32_t digitOf(uint32_t source) {
    return source == kParticipant ? 3 : source;
}

uint64_t tagOf(uint64_t position) {
    return position % kTagModulus + 1;
}

// Each source owns a base-64 digit: any sum of sources stays exact and decodable.
float sampleFor(uint32_t source, uint64_t position) {
    return static_cast<float>(tagOf(position) << (6 * digitOf(source))) * kUnit;
}

// True when a mixed sample is some sum of the sources' samples for this very position.
bool isMixOf(float mixed, uint64_t position) {
    const float scaled = mixed / kUnit;
    if (!(scaled >= 0.0f) || scaled >= 16777216.0f || scaled != std::floor(scaled)) {
        return false;
    }
    auto code = static_cast<uint64_t>(scaled);
    for (int digit = 0; digit < 4; ++digit, code >>= 6) {
        const uint64_t value = code & 63;
        if (value != 0 && value != tagOf(position)) {
            return false;
        }
    }
    return code == 0;
}

struct Counters {
    std::atomic<uint64_t> wrong{0};
    std::atomic<uint64_t> found{0};
    std::atomic<uint64_t> checked{0};
};

void checkStereo(const std::vector<float> &stereo, uint64_t firstPosition, Counters &counters) {
    uint64_t wrong = 0;
    uint64_t found = 0;
    for (size_t i = 0; i < stereo.size() / 2; ++i) {
        const float left = stereo[2 * i];
        if (left != stereo[2 * i + 1] || !isMixOf(left, firstPosition + i)) {
            ++wrong;
        }
        found += left != 0.0f;
    }
    counters.wrong += wrong;
    counters.found += found;
    counters.checked += stereo.size() / 2;
}

TEST(MediaTimelineConcurrency, ReadsNeverReturnAnotherPositionsSample) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, kParticipant), 1);
    VRNMediaTimelineSetDelay(t, kDelay, 0);

    std::atomic<bool> stop{false};
    Counters render, monitor, sources;
    std::atomic<uint64_t> dumps{0};
    std::vector<std::thread> threads;

    for (uint32_t source : kSources) {
        threads.emplace_back([&, source] {
            std::vector<float> block(kBlock);
            while (!stop.load()) {
                for (uint64_t start = 0; start < kWindow && !stop.load(); start += kBlock) {
                    for (uint32_t i = 0; i < kBlock; ++i) {
                        block[i] = sampleFor(source, start + i);
                    }
                    VRNMediaTimelineWrite(t, source, start, block.data(), kBlock);
                }
            }
        });
    }
    threads.emplace_back([&] {
        std::vector<float> stereo(2 * kBlock);
        while (!stop.load()) {
            for (uint64_t output = kDelay; output < kWindow + kDelay && !stop.load();
                 output += kBlock) {
                VRNMediaTimelineRenderOutput(t, output, stereo.data(), kBlock);
                checkStereo(stereo, output - kDelay, render);
            }
        }
    });
    threads.emplace_back([&] {
        std::vector<float> stereo(2 * kBlock);
        bool live = false;
        while (!stop.load()) {
            for (uint64_t output = kDelay; output < kWindow && !stop.load(); output += 333) {
                live = !live;
                VRNMediaTimelineReadMonitor(t, output, stereo.data(), kBlock, live);
                checkStereo(stereo, live ? output : output - kDelay, monitor);
            }
        }
    });
    threads.emplace_back([&] {
        std::vector<float> samples(kBlock);
        while (!stop.load()) {
            for (uint64_t start = 0; start < kWindow && !stop.load(); start += 701) {
                for (uint32_t source : kSources) {
                    VRNMediaTimelineReadSource(t, source, start, samples.data(), kBlock);
                    uint64_t wrong = 0;
                    uint64_t found = 0;
                    for (uint32_t i = 0; i < kBlock; ++i) {
                        const float expected = sampleFor(source, start + i);
                        wrong += samples[i] != 0.0f && samples[i] != expected;
                        found += samples[i] == expected;
                    }
                    sources.wrong += wrong;
                    sources.found += found;
                    sources.checked += kBlock;
                }
                const float level = VRNMediaTimelineSourceLevel(t, 2);
                sources.wrong += !(level >= 0.0f && level <= 1.0f);
                sources.wrong += VRNMediaTimelineLastWrite(t, 2) > kWindow;
                // Writers bound their writes by the limit while the render publishes.
                sources.wrong += VRNMediaTimelineWriteLimit(t, start + kDelay) < kCapacity;
            }
        }
    });
    threads.emplace_back([&] {
        uint32_t turn = 0;
        while (!stop.load()) {
            const uint64_t ahead = VRNMediaTimelineLastRender(t) + 2000;
            const uint64_t start = ahead % kWindow;
            if (turn++ % 5 == 4) {
                VRNMediaTimelineDump(t, start, start + 960, VRNMediaTimelineModeSilence);
            } else {
                const uint32_t source = kSources[turn % 4];
                VRNMediaTimelineDumpSource(t, source, start, start + 960,
                                           VRNMediaTimelineModeSilence);
            }
            dumps.fetch_add(1);
            std::this_thread::yield();
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stop.store(true);
    for (auto &thread : threads) {
        thread.join();
    }

    EXPECT_EQ(render.wrong.load(), 0u) << "of " << render.checked.load();
    EXPECT_EQ(monitor.wrong.load(), 0u) << "of " << monitor.checked.load();
    EXPECT_EQ(sources.wrong.load(), 0u) << "of " << sources.checked.load();
    // The run must actually have overlapped reads with writes.
    EXPECT_GT(render.found.load(), 0u);
    EXPECT_GT(monitor.found.load(), 0u);
    EXPECT_GT(sources.found.load(), 0u);
    EXPECT_GT(dumps.load(), 0u);
}

// A reader that learns where a source's writes have reached and then reads up to there
// finds every sample of those writes, while the writer goes on in another thread.
TEST(MediaTimelineConcurrency, AWriteEndIsSeenOnlyWithItsSamples) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, kParticipant), 1);
    constexpr uint64_t kEnd = 200 * uint64_t{kCapacity};
    std::thread writer([&] {
        std::vector<float> block(kBlock);
        for (uint64_t start = 0; start < kEnd; start += kBlock) {
            for (uint32_t i = 0; i < kBlock; ++i) {
                block[i] = sampleFor(kParticipant, start + i);
            }
            VRNMediaTimelineWrite(t, kParticipant, start, block.data(), kBlock);
        }
    });
    uint64_t missing = 0;
    uint64_t checked = 0;
    std::vector<float> samples(kBlock);
    for (uint64_t end = 0; end < kEnd;) {
        end = VRNMediaTimelineSourceWriteEnd(t, kParticipant);
        if (end < kBlock) {
            continue;
        }
        VRNMediaTimelineReadSource(t, kParticipant, end - kBlock, samples.data(), kBlock);
        for (uint32_t i = 0; i < kBlock; ++i) {
            const uint64_t position = end - kBlock + i;
            // The writer may have moved on a whole lap and replaced it since: that is never
            // another position's sample, but it is not missing either.
            missing += samples[i] == 0.0f &&
                       VRNMediaTimelineSourceWriteEnd(t, kParticipant) < position + kCapacity;
        }
        checked += kBlock;
    }
    writer.join();
    EXPECT_EQ(missing, 0u) << "of " << checked;
    EXPECT_GT(checked, 0u);
}

// Clear runs on the audio control queue while the main thread registers
// participants: a ring installed meanwhile is either cleared whole or not seen, and
// the timeline is whole afterwards.
TEST(MediaTimelineConcurrency, ClearBesideRegistration) {
    for (int round = 0; round < 10; ++round) {
        auto timeline = makeTimeline(960);
        auto *t = timeline.get();
        std::atomic<bool> registered{false};
        std::thread registrar([&] {
            for (uint32_t source = 3; source < 64; ++source) {
                EXPECT_EQ(VRNMediaTimelineRegisterSource(t, source), 1) << source;
                writeOne(t, source, source, 0.5f);
            }
            registered.store(true);
        });
        uint64_t clears = 0;
        while (!registered.load() || clears == 0) {
            VRNMediaTimelineClear(t);
            ++clears;
        }
        registrar.join();

        VRNMediaTimelineClear(t);
        EXPECT_EQ(VRNMediaTimelineRegisterSource(t, 63), 1);
        EXPECT_EQ(t->activeMask.load(), 7u | uint64_t{1} << 63);
        EXPECT_EQ(t->sourceCount.load(), 64u);
        EXPECT_EQ(read(t, 63, 63, 1)[0], 0.0f);
        for (uint32_t source = 3; source < 64; ++source) {
            ASSERT_NE(t->rings[source].load(), nullptr) << source;
        }
    }
}

} // namespace
