#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class DriftResampler;

// Places one page stream's blocks on the timeline. The page's samples come at the rate of
// its own audio clock, which drifts from the host clock, and each block's stamp says where
// on the timeline its first sample belongs. The stream is resampled so that it stays back
// to back, following its stamps.
//
// A stamp is a clock reading taken on a busy page: it can come late, never early, so the
// stream follows the earliest of its recent stamps (against the samples between them), not
// their mean. A burst of late stamps moves nothing; what stays late for longer, or a
// card's drift, is followed slowly, the pitch bent by hundredths of a percent.
//
// A numbered block carries its first sample's index in the stream as the page counts it:
// samples that follow on are placed back to back whatever their stamps say; samples the
// page lost leave a gap exactly as long; a count that starts again is a new stream. A step
// of the stamps is glided over: the stream lies off them by the step and what lies beyond
// its rest (150 ms short of its room) is pulled back at 0.03 % (inaudible). The whole offset is
// bounded, however many steps made it (the room the program delay leaves, glideFrames at the least;
// for an unnumbered stream, which is judged by its stamp alone, toleranceFrames): what lies beyond
// moves the stream at once (ahead: a gap; behind: what overlaps is dropped, never going back
// before the window for a block stamped within it).
// An unnumbered block beyond toleranceFrames is not in line (up to half a second ahead it
// follows a stall). Otherwise a single block out of line moves nothing: the stream moves
// to where its stamps went only once the next blocks agree.
//
// No frame is written twice, none outside the window within which page audio may land
// (3 s either side of now), none before the program has gone on past it (the floor), and
// none at or past the limit the ring sets: what lies beyond is dropped, as what comes too
// old is, however far past its stamps the stream was placed. A numbered block that comes
// after its turn on air still counts as delivered, the stream going on in line after it:
// what it could not place is counted as held up, never as lost.
// Main thread; not real-time.
class PageStreamFollower {
public:
    // Writes count samples at the timeline frame position.
    using Write = void (*)(void *context, int64_t position, const float *samples, uint32_t count);

    struct Timing {
        // The block's first sample's index in its stream; none: unnumbered.
        std::optional<int64_t> frame;
        // The timeline frame of now; none: unknown (nothing is then too old or too early).
        std::optional<int64_t> now;
        // The frame no write may reach: past it the ring holds audio not yet aired. None:
        // the window alone bounds the writes.
        std::optional<int64_t> limit;
        // The first frame still in time to air: before it the delayed program has gone on.
        // None: the window alone bounds what is too old.
        std::optional<int64_t> floor;
    };

    // A block's index as a page sent it: a whole number from 0 to 2^53; none otherwise.
    static std::optional<int64_t> sampleIndex(double value) noexcept {
        if (!(value >= 0 && value <= 9007199254740992.0) || value != static_cast<double>(
                                                                         static_cast<int64_t>(value)))
            return std::nullopt;
        return static_cast<int64_t>(value);
    }

    // Unnumbered blocks: 55 ms at 48 kHz, beyond any page's stamp jitter.
    static constexpr int64_t toleranceFrames = 2640;
    // Numbered blocks: how far a continuous stream may lie from its stamps (300 ms), in all,
    // at the least; well within the shortest program delay. setRoom widens it.
    static constexpr int64_t glideFrames = 14400;
    // Numbered blocks: how far a stream may stay off its stamps for good (150 ms), and as
    // much more as its room is wider than a glide. A busy page holds its audio back by a few
    // milliseconds now and then; pulling each of those back would keep the pitch bent for
    // most of a show. What lies beyond is pulled back, so steps seldom add up to the bound.
    static constexpr int64_t restFrames = glideFrames / 2;
    // Page audio lands within 3 s of now, either way.
    static constexpr int64_t windowFrames = 144000;

    PageStreamFollower();
    ~PageStreamFollower();
    PageStreamFollower(PageStreamFollower &&) noexcept;
    PageStreamFollower &operator=(PageStreamFollower &&) noexcept;

    // A block of count samples whose first belongs at timeline frame stamp.
    void place(int64_t stamp, const float *samples, uint32_t count, Write write, void *context,
               Timing timing = {});
    // The next block starts the stream afresh at its stamp.
    void reset() noexcept { m_anchored = false; }
    // How far numbered samples that follow on may lie from their stamps before what lies
    // beyond is left as a gap: the room the program delay leaves before late audio misses
    // its turn on air. Never below glideFrames, never near the window.
    void setRoom(int64_t frames) noexcept {
        m_room = std::clamp(frames, glideFrames, windowFrames - glideFrames);
    }
    int64_t room() const noexcept { return m_room; }

    // Where the stream's last block in line was placed against its earliest recent stamps,
    // in frames (positive: later than they say).
    double lastError() const noexcept { return m_lastError; }
    // Page samples read per timeline frame now, and as learnt of the page's clock.
    double step() const noexcept { return m_step; }
    // Frames the stream is meant to lie later than its stamps now (negative: earlier).
    double glide() const noexcept { return m_glide; }
    double rate() const noexcept { return m_rate; }
    // Timeline frames left as gaps for samples the page lost, in all; where the last began.
    int64_t gapFrames() const noexcept { return m_gapFrames; }
    int64_t lastGapAt() const noexcept { return m_lastGapAt; }
    // Timeline frames left as gaps where the stamps went further from whole samples than a
    // glide takes, in all; where the last began.
    int64_t shiftFrames() const noexcept { return m_shiftFrames; }
    int64_t lastShiftAt() const noexcept { return m_lastShiftAt; }
    // How long after its stamp the block that made the last such gap came, in frames.
    int64_t lastShiftCame() const noexcept { return m_lastShiftCame; }
    // A run of frames that came after their turn on air (before the floor or the window),
    // not written: where it began, how long it is, and the longest any of its blocks came
    // after its stamp (the page's own word on when it was made), in frames.
    struct LateRun {
        int64_t at;
        int64_t frames;
        int64_t came;
    };
    // The run of late frames, once the stream has placed a frame again after it; said once,
    // so taken.
    std::optional<LateRun> takeLateRun() noexcept {
        if (!m_lateRunEnded || m_lateRun.frames == 0)
            return std::nullopt;
        const LateRun run = m_lateRun;
        m_lateRun = {};
        m_lateRunEnded = false;
        return run;
    }

private:
    struct Buffers;
    // A block's stamp against its stream index.
    struct Reading {
        int64_t stamp;
        int64_t index;
    };
    // Timeline frames the stream has written.
    struct Run {
        int64_t start;
        int64_t end;
    };
    // An unnumbered block out of line, held until the next block tells what it was.
    struct Held {
        bool active = false;
        int64_t stamp = 0;
        int blocksSince = 0; // blocks placed in line since
        std::vector<float> samples;
    };
    // A numbered block whose stamp lay far from the stream's.
    struct Outlier {
        bool active = false;
        int64_t stamp = 0;
        int64_t index = 0;
        int agreeing = 0;
    };

    void placeNumbered(int64_t stamp, int64_t index, const float *samples, uint32_t count,
                       Write write, void *context);
    void placeUnnumbered(int64_t stamp, const float *samples, uint32_t count, Write write,
                         void *context);
    // A new stream whose stamp is stamp, its first sample placed at at.
    void start(int64_t stamp, int64_t index, bool numbered, int64_t at) noexcept;
    void jump(int64_t stamp, int64_t index, Write write, void *context);
    // A gap left in the timeline: where it begins, how long it is.
    struct Gap {
        int64_t at;
        int64_t frames;
    };
    Gap moveBy(double frames, Write write, void *context);
    double shift(double frames, int64_t stamp, Write write, void *context);
    // A gap the stream moved over, counted apart from the page's losses.
    void countShift(Gap gap) noexcept;
    void relearnAt(int64_t stamp) noexcept;
    void pushReading(int64_t stamp) noexcept;
    void inLine(int64_t stamp, const float *samples, uint32_t count, Write write, void *context);
    void onward(const float *samples, uint32_t count, Write write, void *context);
    double predicted(int64_t index) const noexcept;
    void follow(double error, uint32_t count) noexcept;
    double placedEnd() const noexcept;
    void anchor(int64_t position) noexcept;
    void feed(const float *samples, uint32_t count, Write write, void *context);
    uint32_t drain(uint32_t limit, double step, Write write, void *context);
    uint32_t readable(double step) const noexcept;
    int64_t flush(Write write, void *context, int64_t next);
    void deliver(const float *samples, uint32_t frames, Write write, void *context);
    void writeAhead(const float *samples, uint32_t count, Write write, void *context);
    int64_t writeEnd() const noexcept;
    std::optional<int64_t> writeStart() const noexcept;
    void remember(int64_t start, int64_t end) noexcept;
    int64_t unwritten(int64_t start, int64_t end) const noexcept;

    static constexpr size_t maxReadings = 256;
    static constexpr size_t maxRuns = 8;

    std::unique_ptr<Buffers> m_buffers; // made on the first block
    bool m_anchored = false;
    bool m_numbered = false;
    int64_t m_index = 0;  // the stream index of the next sample in line
    int64_t m_next = 0;   // the timeline frame of the next output sample
    uint32_t m_ahead = 0; // frames after m_next already written as they will read
    float m_last = 0;     // the stream's last sample
    std::optional<int64_t> m_now;
    std::optional<int64_t> m_limit;
    std::optional<int64_t> m_floor;
    std::array<Reading, maxReadings> m_readings{};
    size_t m_readingCount = 0;
    size_t m_readingNext = 0;
    std::array<Run, maxRuns> m_runs{};
    size_t m_runCount = 0;
    Held m_held;
    Outlier m_outlier;
    double m_rate = 1;
    double m_step = 1;
    double m_lockedSeconds = 0;
    double m_lastError = 0;
    int64_t m_gapFrames = 0;
    int64_t m_lastGapAt = 0;
    int64_t m_shiftFrames = 0;
    int64_t m_lastShiftAt = 0;
    int64_t m_lastShiftCame = 0;
    // How long after its stamp the block being placed came (frames; 0 with now unknown).
    int64_t m_came = 0;
    LateRun m_lateRun{};
    bool m_lateRunEnded = false;
    // Frames the stream is meant to lie later than its stamps: a step of theirs, glided over.
    double m_glide = 0;
    // The bound of a numbered stream's glide.
    int64_t m_room = glideFrames;
    // Where the stamps put the stream index of the last block in line.
    struct Expected {
        int64_t index;
        double at;
    };
    std::optional<Expected> m_expected;
};
