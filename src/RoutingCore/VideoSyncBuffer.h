#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

// A bounded, time-ordered queue of video frames from which each video path releases, at
// every tick, the newest frame that is due at now minus the program delay.
template <typename Frame> class VideoSyncBuffer {
public:
    struct TimedFrame {
        // Host-clock seconds of capture.
        double time;
        Frame frame;
    };

    // A capacity below 1 is taken as 1.
    explicit VideoSyncBuffer(int capacity)
        : m_capacity(static_cast<std::size_t>(std::max(capacity, 1))) {}

    // Adds a frame captured at a host time; a time that is not finite is ignored. A time
    // earlier than the newest frame's means the capture clock went back or a new stream
    // began, so the older frames go.
    void append(Frame frame, double time) {
        if (!std::isfinite(time)) {
            return;
        }
        if (!m_frames.empty() && time < m_frames.back().time) {
            m_frames.clear();
        }
        m_frames.push_back(TimedFrame{time, std::move(frame)});
        while (m_frames.size() > m_capacity) {
            m_frames.pop_front();
        }
    }

    // Removes and returns the newest frame due at now - delay (a negative delay counts as
    // 0), together with every older frame: a late tick skips frames rather than playing
    // them late. Frames not yet due stay. None when nothing is due or now or delay is
    // not finite.
    std::optional<TimedFrame> takeReadyTimed(double now, double delay) {
        if (!std::isfinite(now) || !std::isfinite(delay)) {
            return std::nullopt;
        }
        // One microsecond of tolerance, so a tick computed with rounding error still
        // releases the frame it was meant for.
        const double due = now - std::max(delay, 0.0) + 0.000001;
        const auto firstNotDue =
            std::upper_bound(m_frames.begin(), m_frames.end(), due,
                             [](double t, const TimedFrame &entry) { return t < entry.time; });
        if (firstNotDue == m_frames.begin()) {
            return std::nullopt;
        }
        TimedFrame ready = std::move(*std::prev(firstNotDue));
        m_frames.erase(m_frames.begin(), firstNotDue);
        return ready;
    }

    // The frame of takeReadyTimed, without its time.
    std::optional<Frame> takeReady(double now, double delay) {
        std::optional<TimedFrame> ready = takeReadyTimed(now, delay);
        if (!ready) {
            return std::nullopt;
        }
        return std::move(ready->frame);
    }

    void clear() { m_frames.clear(); }
    int count() const { return static_cast<int>(m_frames.size()); }
    int capacity() const { return static_cast<int>(m_capacity); }

private:
    std::deque<TimedFrame> m_frames;
    std::size_t m_capacity;
};
