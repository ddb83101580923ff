#pragma once

#include "Services/DriftLoop.h"

#include <cstdint>
#include <memory>

class DriftResampler;

// Places one page stream's blocks on the timeline. The page's samples come at the rate of
// its own audio clock, which drifts from the host clock, and each block's stamp says where
// on the timeline its first sample belongs. A delay-locked loop resamples the stream so
// that it stays at its stamps on average, back to back, without a gap or an overlap: drift,
// and a busy page's clock falling behind in steps, bend the pitch imperceptibly instead of
// clicking. Only a disagreement beyond toleranceFrames (a stall, a track change: the page
// itself moves its stamps at once only beyond 60 ms) anchors afresh at the stamp: ahead,
// the gap stays silent; behind, what overlaps audio already placed is dropped, never
// written twice.
// A block wholly within what is placed (sent twice, late) is dropped and moves nothing.
//
// A stream whose stamps agree exactly with its sample count is placed bit for bit. The
// interpolator looks a few samples ahead, so while the stream drifts the last of them are
// written with the next block. Main thread; not real-time.
class PageStreamFollower {
public:
    // Writes count samples at the timeline frame position.
    using Write = void (*)(void *context, int64_t position, const float *samples, uint32_t count);

    // 55 ms at 48 kHz: beyond any page's stamp jitter, and beyond what a page's clock held
    // up in a burst of steps puts between the stream and its stamps before the loop has
    // glided over it (a hole there would be heard), short of the page's own jumps.
    static constexpr int64_t toleranceFrames = 2640;

    PageStreamFollower();
    ~PageStreamFollower();
    PageStreamFollower(PageStreamFollower &&) noexcept;
    PageStreamFollower &operator=(PageStreamFollower &&) noexcept;

    // A block of count samples whose first belongs at timeline frame stamp.
    void place(int64_t stamp, const float *samples, uint32_t count, Write write, void *context);
    // The next block starts the stream afresh at its stamp.
    void reset() noexcept { m_anchored = false; }

    // Where the stream's last block was placed against its stamp, in frames (positive:
    // later than the stamp).
    double lastError() const noexcept { return m_lastError; }
    // Page samples read per timeline frame.
    double step() const noexcept { return m_loop.step(); }

private:
    struct Buffers;

    bool settle(int64_t stamp, uint32_t count, Write write, void *context);
    double placedEnd() const noexcept;
    void anchor(int64_t position) noexcept;
    void feed(const float *samples, uint32_t count, Write write, void *context);
    uint32_t drain(uint32_t limit, double step, Write write, void *context);
    uint32_t readable(double step) const noexcept;
    void flush(Write write, void *context);
    void deliver(const float *samples, uint32_t frames, Write write, void *context) const;
    void writeAhead(const float *samples, uint32_t count, Write write, void *context);

    std::unique_ptr<Buffers> m_buffers; // made on the first block
    bool m_anchored = false;
    int64_t m_next = 0;      // the timeline frame of the next output sample
    int64_t m_dropUntil = 0; // frames before this overlap audio already placed
    uint32_t m_ahead = 0;    // frames after m_next already written as they will read
    float m_last = 0;        // the stream's last sample
    bool m_behind = false;   // the last block lay wholly within what is placed
    int64_t m_behindEnd = 0; // where the block after it belongs
    // Page samples per timeline frame. Stamps jitter by milliseconds and come every ~85 ms,
    // and a busy page's clock falls behind in steps of 10-40 ms, most often as a stream
    // starts: the loop is narrow from the start, so a step is made up over many seconds with
    // the pitch bent by a few cents, yet wide enough at first to learn a card's drift inside
    // the tolerance.
    DriftLoop m_loop{{0.02, 0.01, 30.0}};
    double m_lastError = 0;
};
