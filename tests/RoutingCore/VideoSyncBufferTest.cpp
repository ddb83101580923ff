/*
 * Exercises VideoSyncBuffer, a bounded queue of frames tagged with capture times, together with
 * the ProgramDelay constants that size it. Frames are appended in time order and released once
 * their time plus a delay has come. Of the due frames, the newest is handed out and older ones are
 * discarded.
 */
#include "VideoSyncBuffer.h"

#include "ProgramDelay.h"

#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Frames are their capture times, so the test can see which one was released.
using Buffer = VideoSyncBuffer<double>;

// Frames equal their times, and the default capacity matches ProgramDelay::videoCapacityFrames.
Buffer bufferWith(std::initializer_list<double> times, int capacity = 930) {
    Buffer buffer(capacity);
    for (double t : times) {
        buffer.append(t, t);
    }
    return buffer;
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

} // namespace

// The capacities leave headroom over the 30-second maximum delay. 1,536,000 audio frames is 32
// seconds at 48,000 per second, and 930 video frames is 31 seconds at 30 per second.
TEST(ProgramDelay, ConstantsHoldTheLongestDelayWithAMargin) {
    EXPECT_EQ(ProgramDelay::seconds, 1.0);
    EXPECT_EQ(ProgramDelay::maximumSeconds, 30.0);
    EXPECT_EQ(ProgramDelay::sampleRate, 48'000.0);
    EXPECT_EQ(ProgramDelay::videoFramesPerSecond, 30.0);
    EXPECT_EQ(ProgramDelay::audioCapacityFrames, 1'536'000);
    EXPECT_EQ(ProgramDelay::videoCapacityFrames, 930);
}

TEST(VideoSyncBuffer, AppendKeepsTimeOrderAndCapacity) {
    struct Case {
        const char *name;
        int capacity;
        std::vector<double> times;
        int count;
        double newest;
    };
    // An earlier time restarts the buffer from that frame, an equal time is kept and a non-finite
    // time is dropped. Capacity 0 still keeps the latest frame.
    const Case cases[] = {
        {"capacity 0 holds one frame", 0, {1.0, 2.0, 3.0}, 1, 3.0},
        {"an earlier time starts over", 930, {1.0, 2.0, 1.5}, 1, 1.5},
        {"an equal time is kept", 930, {1.0, 1.0}, 2, 1.0},
        {"a time that is not finite is ignored", 930, {1.0, notANumber, inf, -inf, 2.0}, 2, 2.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer(c.capacity);
        for (double t : c.times) {
            buffer.append(t, t);
        }
        EXPECT_EQ(buffer.count(), c.count);
        // A huge now with zero delay makes every frame due, so only the newest comes back and the
        // buffer is left empty.
        const auto newest = buffer.takeReadyTimed(1e9, 0);
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->time, c.newest);
        EXPECT_EQ(buffer.count(), 0);
    }
}

TEST(VideoSyncBuffer, TheOldestFrameIsDroppedAtCapacity) {
    Buffer buffer(ProgramDelay::videoCapacityFrames);
    // 931 appends into 930 places push out only the frame at time 0.
    for (int i = 0; i < 931; ++i) {
        buffer.append(i, i);
    }
    EXPECT_EQ(buffer.count(), 930);
    // The frame of time 0 is gone: the first due frame is 1.
    EXPECT_EQ(buffer.takeReady(1, 0), 1.0);
    EXPECT_FALSE(buffer.takeReady(0, 0));
}

TEST(VideoSyncBuffer, ReleasesTheNewestDueFrame) {
    struct Case {
        double now;
        double delay;
        std::optional<double> released;
        int left;
    };
    // With delay 5, frame 10.1 is due at 15.1. At now 15.15 it is released and 10.0 is discarded,
    // while 10.2, due at 15.2, stays as the one frame left.
    const Case cases[] = {
        {15.15, 5, 10.1, 1},        // 10.0 is skipped, 10.2 not yet due
        {15.0999995, 5, 10.1, 1},   // within the one-microsecond tolerance
        {15.0999985, 5, 10.0, 2},   // just outside it
        {14.9, 5, std::nullopt, 3}, // nothing due: nothing removed
        {10.2, -3, 10.2, 0},        // a negative delay acts as 0
        {100, 0, 10.2, 0},          // a late tick releases only the newest
        {inf, 5, std::nullopt, 3},
        {15.15, inf, std::nullopt, 3},
        {notANumber, 5, std::nullopt, 3},
        {15.15, notANumber, std::nullopt, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "now " << c.now << " delay " << c.delay);
        Buffer buffer = bufferWith({10.0, 10.1, 10.2});
        const auto frame = buffer.takeReadyTimed(c.now, c.delay);
        ASSERT_EQ(frame.has_value(), c.released.has_value());
        if (frame) {
            EXPECT_EQ(frame->time, *c.released);
            EXPECT_EQ(frame->frame, *c.released);
        }
        EXPECT_EQ(buffer.count(), c.left);
    }
}

TEST(VideoSyncBuffer, HoldsMoveOnlyFramesAndClears) {
    // unique_ptr frames cannot be copied, so the buffer has to move frames in and out.
    VideoSyncBuffer<std::unique_ptr<int>> buffer(3);
    buffer.append(std::make_unique<int>(1), 1.0);
    buffer.append(std::make_unique<int>(2), 2.0);
    const auto frame = buffer.takeReady(1.5, 0);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(**frame, 1);
    EXPECT_EQ(buffer.count(), 1);
    buffer.clear();
    EXPECT_EQ(buffer.count(), 0);
    EXPECT_FALSE(buffer.takeReady(10, 0));
}
