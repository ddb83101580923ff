#pragma once

#include "Services/DriftLoop.h"
#include "Services/DriftResampler.h"

#include <cstdint>

// Places the microphone's samples on the timeline. They come at the rate of the
// microphone's own clock, which drifts from the host clock, and each buffer's stamp (the
// audio layer's time report) says where on the timeline its first sample was heard. A
// delay-locked loop resamples the stream so that it stays at its stamps, back to back, with
// no gap and no overlap: drift bends the pitch imperceptibly instead of piling up into a
// hole or a jump. Only a disagreement beyond reanchorFrames moves the stream at once: ahead
// (samples were lost in a stall), the gap stays silent, exactly as long as what was lost;
// behind (the stream started over), what overlaps audio already placed is dropped.
//
// A stream whose stamps agree exactly with its sample count is placed bit for bit. The
// interpolator looks a few samples ahead, so the last of each buffer are written with the
// next one.
//
// Real-time safe: everything is made at construction; place() takes no lock and allocates
// nothing. One thread at a time.
class MicrophoneStreamFollower {
public:
    // Writes count samples at the timeline frame position.
    using Write = void (*)(void *context, int64_t position, const float *samples, uint32_t count);

    // 10 ms: far beyond the jitter of a device's time report, and a lost cycle or more.
    static constexpr double reanchorFrames = 480;

    // The next buffer starts the stream afresh at its stamp, learning its clock anew.
    void reset() noexcept { m_anchored = false; }
    // A buffer of count samples (48 kHz mono) whose first was heard at timeline frame stamp
    // (fractional).
    void place(double stamp, const float *samples, uint32_t count, Write write,
               void *context) noexcept;

    // Where the stream's last buffer was placed against its stamp, in frames (positive:
    // later than the stamp).
    double lastError() const noexcept { return m_lastError; }
    // Microphone samples read per timeline frame, as learnt and as read now.
    double rate() const noexcept { return m_loop.rate(); }
    double step() const noexcept { return m_loop.step(); }

private:
    static constexpr uint32_t maxFrames = DriftResampler::maxFrames;

    double placedEnd() const noexcept;
    void anchor(double stamp) noexcept;
    void feed(const float *samples, uint32_t count, Write write, void *context) noexcept;
    void drain(uint32_t limit, Write write, void *context) noexcept;
    uint32_t readable(double step) const noexcept;
    void flush(Write write, void *context) noexcept;

    DriftResampler m_resampler;
    float m_stereo[2 * maxFrames] = {};
    float m_mono[maxFrames] = {};
    bool m_anchored = false;
    int64_t m_next = 0;      // the timeline frame of the next output sample
    int64_t m_dropUntil = 0; // frames before this overlap audio already placed
    float m_last = 0;        // the stream's last sample
    // Microphone samples per timeline frame. Time reports jitter by well under a
    // millisecond: the loop locks within a second or two, then narrows.
    DriftLoop m_loop{{1.0, 0.1, 4.0}};
    double m_lastError = 0;
};
