#pragma once

#include "Platform/Audio/OutputTimestamp.h"
#include "Services/OutputClockFollower.h"
#include "VRNMediaTimeline.h"

#include <atomic>
#include <cstdint>

// Renders the program output's buffers from the timeline at the host time each will be
// heard, following the output's own clock without a skipped or repeated frame (see
// OutputClockFollower). prepare() runs on the control thread before the output starts;
// fill() runs on the output's real-time thread: no lock, no allocation, timeline calls only.
class ProgramOutputTiming {
public:
    explicit ProgramOutputTiming(VRNMediaTimeline *timeline) : m_follower(&render, timeline) {}

    // A new output: no frames queued yet, the first plays at anchorHostTime.
    void prepare(double anchorHostTime) noexcept;
    // Whether the output's own clock may be trusted when it reports one.
    void setClockAvailable(bool available) noexcept {
        m_hasClock.store(available, std::memory_order_relaxed);
    }

    void fill(float *interleavedStereo, uint32_t frames, const OutputTimestamp *timestamp) noexcept;

    int64_t nextOutputFrame() const noexcept {
        return m_nextOutputFrame.load(std::memory_order_relaxed);
    }
    double anchorHostTime() const noexcept {
        return m_anchorHostTime.load(std::memory_order_relaxed);
    }

private:
    static void render(void *timeline, uint64_t position, float *out, uint32_t frames) noexcept;

    std::atomic<bool> m_hasClock{false};
    std::atomic<int64_t> m_nextOutputFrame{0};
    std::atomic<double> m_anchorHostTime{0};
    std::atomic<uint32_t> m_outputs{0}; // prepare() counts; fill() restarts on a new one
    uint32_t m_followedOutput = 0;      // fill() only
    OutputClockFollower m_follower;     // fill() only
};
