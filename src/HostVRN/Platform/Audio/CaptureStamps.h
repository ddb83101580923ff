#pragma once

#include <cstdint>
#include <optional>

// What an audio graph's cycle reports to a capture stream about the buffer it got in it.
struct CaptureCycle {
    double hostTime = 0; // host-clock seconds at the cycle's start (the report's "now")
    double delay = 0;    // seconds the samples took from the device to the stream
    // The graph's position at the cycle's start, in its own frames (none when unknown), and
    // its frames a second.
    std::optional<uint64_t> position;
    double positionRate = 0;
};

// Stamps a capture stream's buffers: host-clock seconds at which each one's first sample was
// heard. The cycle's report puts the last sample just before its start, less the path's
// delay. When the graph's quantum changes, though, the report moves against the samples:
// the cycle that first takes the new quantum still starts on the old one's schedule, and the
// delay is counted in quanta, so two buffers' stamps move by the change while not one sample
// was lost or repeated (the graph's position says so: it advances by exactly what was
// delivered). Over those two buffers the stamps follow the samples, and the move is kept, so
// that a quantum change moves no sample; a real loss (the position jumps further) still
// shows in the stamps. Real-time safe; one thread at a time.
class CaptureStamps {
public:
    // The next buffer starts a new stream.
    void reset() noexcept { m_started = false; }
    // The stamp of a buffer of frames at sampleRate that came in cycle.
    double stamp(const CaptureCycle &cycle, uint32_t frames, double sampleRate) noexcept;

private:
    bool m_started = false;
    std::optional<uint64_t> m_position;
    double m_positionRate = 0;
    double m_graphFrames = 0; // the last buffer's length, in graph frames
    double m_next = 0;        // where the samples after the last buffer were heard
    double m_correction = 0;  // seconds added to the report's stamps
    int m_settling = 0;       // buffers left whose stamps follow the samples
};
