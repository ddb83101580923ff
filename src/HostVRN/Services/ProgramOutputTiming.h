#pragma once

#include "Platform/Audio/OutputTimestamp.h"
#include "VRNMediaTimeline.h"

#include <atomic>
#include <cstdint>

// Renders the program output's buffers from the timeline at the host time each will be
// heard. prepare() runs on the control thread before the output starts; fill() runs on the
// output's real-time thread: no lock, no allocation, timeline calls only.
class ProgramOutputTiming {
public:
    explicit ProgramOutputTiming(VRNMediaTimeline *timeline) : m_timeline(timeline) {}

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
    VRNMediaTimeline *m_timeline;
    std::atomic<bool> m_hasClock{false};
    std::atomic<int64_t> m_nextOutputFrame{0};
    std::atomic<double> m_anchorHostTime{0};
};
