#include "Services/PageStreamFollower.h"

#include "Services/DriftResampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr uint32_t maxFrames = DriftResampler::maxFrames;
constexpr double framesPerSecond = 48000;
// Stamps are whole frames: a disagreement of one is rounding, not drift, so a stream whose
// stamps agree with its sample count keeps reading whole samples.
constexpr double deadbandFrames = 1;
// The earliest stamp is looked for over this much of the stream: longer than a burst of
// load holds a page's clock up. While a stream's clock is still being learnt, stamps from
// long ago say less: the span grows from 4 s as the loop narrows.
constexpr double envelopeSeconds = 20;
constexpr double firstEnvelopeSeconds = 4;
// The loop learns the clock fast as a stream starts, then narrows so that what is left of
// late stamps barely moves it.
constexpr double startBandwidth = 0.03;   // Hz
constexpr double lockedBandwidth = 0.002; // Hz
constexpr double narrowingSeconds = 40;
// Beyond this the loop learns the clock's rate no faster.
constexpr double lockFrames = 1200;
// A card's clock is off by a tenth of a percent at most: a page whose samples fall further
// behind is not made up by bending the pitch beyond this, it is glided over and, past that,
// left as a gap.
constexpr double maxDrift = 0.002;
// The correction beyond the drift, kept from bending the pitch by a wild error.
constexpr double maxCorrection = 0.002;
// Where the stamps move at once by more than this (3 ms), the stream glides over the step
// instead: it is pulled towards them at 0.03 % (inaudible) beyond its clock's drift.
constexpr double stepFrames = 144;
constexpr double glidePull = 0.0003;
// A numbered stream whose stamps stayed this many blocks out of line after the first has
// stalled or its clock jumped.
constexpr int confirmingBlocks = 2;
// An unnumbered block up to this far (500 ms) ahead of its stream follows a stall: taken at
// once. One further off may be a stray stamp: it waits for the next.
constexpr double stallFrames = 24000;
// An unnumbered block held out of line waits this many blocks in line for its place.
constexpr int heldBlocks = 2;

} // namespace

struct PageStreamFollower::Buffers {
    DriftResampler resampler;
    float stereo[2 * maxFrames];
    float mono[maxFrames];
};

PageStreamFollower::PageStreamFollower() = default;
PageStreamFollower::~PageStreamFollower() = default;
PageStreamFollower::PageStreamFollower(PageStreamFollower &&) noexcept = default;
PageStreamFollower &PageStreamFollower::operator=(PageStreamFollower &&) noexcept = default;

void PageStreamFollower::place(int64_t stamp, const float *samples, uint32_t count, Write write,
                               void *context, Timing timing) {
    if (count == 0 || !samples)
        return;
    if (!m_buffers)
        m_buffers = std::make_unique<Buffers>();
    m_now = timing.now;
    m_came = timing.now ? *timing.now - stamp : 0;
    m_limit = timing.limit;
    m_floor = timing.floor;
    const bool numbered = timing.frame.has_value();
    if (!m_anchored || numbered != m_numbered) {
        const int64_t at = m_anchored ? flush(write, context, stamp) : stamp;
        start(stamp, timing.frame.value_or(0), numbered, at);
        onward(samples, count, write, context);
        return;
    }
    if (numbered)
        placeNumbered(stamp, *timing.frame, samples, count, write, context);
    else
        placeUnnumbered(stamp, samples, count, write, context);
}

void PageStreamFollower::placeNumbered(int64_t stamp, int64_t index, const float *samples,
                                       uint32_t count, Write write, void *context) {
    if (index < m_index) {
        if (std::fabs(static_cast<double>(stamp) - predicted(index)) > glideFrames) {
            // The page counts afresh: another stream on the same source.
            start(stamp, index, true, flush(write, context, stamp));
            onward(samples, count, write, context);
            return;
        }
        // Sent again: only what follows on is new.
        const int64_t known = m_index - index;
        if (known >= count)
            return;
        samples += known;
        count -= static_cast<uint32_t>(known);
        stamp += std::llround(static_cast<double>(known) / m_rate);
        index = m_index;
    }
    if (index > m_index) {
        // Samples the page lost: a gap exactly as long, the clock as learnt.
        const double lost = static_cast<double>(index - m_index) / m_rate;
        if (lost > windowFrames) {
            jump(stamp, index, write, context);
        } else {
            const Gap gap = moveBy(lost, write, context);
            m_lastGapAt = gap.at;
            m_gapFrames += gap.frames;
            m_index = index;
        }
    }
    // Where the block's stamp lies from where the stream stands, its glide included: the
    // stream's whole offset from its stamps is bounded, however many steps made it.
    const double off = static_cast<double>(stamp) - placedEnd();
    // In line, the block would land where page audio no longer may.
    const std::optional<int64_t> first = writeStart();
    bool tooOld = first && placedEnd() + count < static_cast<double>(*first);
    // Even at its stamps: then it came after its turn on air, and goes in line unplaced
    // (held up), the stream going on after it.
    const bool tooLate = first && stamp + static_cast<int64_t>(count) <= *first;
    // In line partly before the window, though at its stamps it lands whole: what lay before
    // would be dropped although it came in time. What the interpolator still holds of the
    // last block goes out with this one, unless it went out ahead already.
    const double unwrittenFrom = m_ahead > 0 ? placedEnd() : static_cast<double>(m_next);
    const bool partlyOld =
        first && !tooOld && unwrittenFrom < static_cast<double>(*first) && stamp >= *first;
    const auto room = static_cast<double>(m_room);
    if (((tooOld && !tooLate && off <= room + toleranceFrames) || partlyOld) && off > 0) {
        // Lying this far earlier than its stamps, a block held up this long would land before
        // the window: the stream moves later only as far as the window asks (a gap, counted
        // as held up), never past its stamps, instead of starting again at them. Stamps
        // beyond the room then move it further once the next blocks agree.
        const double need = std::min(off, static_cast<double>(*first) - unwrittenFrom);
        if (m_ahead == 0) {
            // What the interpolator still holds moves with the stream: it came in time with
            // its block, and written where it stood it would land before the floor.
            const auto by = static_cast<int64_t>(std::ceil(need));
            countShift({m_next, by});
            m_next += by;
            m_glide += static_cast<double>(by);
        } else {
            shift(need, stamp, write, context);
            m_glide += need;
        }
        tooOld = false;
    }
    if (std::fabs(off) <= room + toleranceFrames && (!tooOld || tooLate)) {
        m_outlier.active = false;
        inLine(stamp, samples, count, write, context);
        return;
    }
    const bool agrees =
        m_outlier.active &&
        std::fabs(static_cast<double>(stamp - m_outlier.stamp) -
                  static_cast<double>(index - m_outlier.index) / m_rate) <= toleranceFrames;
    if (agrees)
        ++m_outlier.agreeing;
    else
        m_outlier = {true, stamp, index, 0};
    if (tooOld || std::fabs(off) > windowFrames) {
        // Stalled beyond the window: the stream starts again at its stamp. Where it moves
        // later, the gap is counted as held up: every sample it held is placed.
        m_outlier.active = false;
        if (tooOld && !tooLate && off > 0)
            countShift({std::llround(placedEnd()), std::llround(off)});
        jump(stamp, index, write, context);
        onward(samples, count, write, context);
        return;
    }
    if (m_outlier.agreeing >= confirmingBlocks) {
        // The stamps went further than the stream's room: the stream moves towards them at
        // once by what lies beyond it (ahead: a gap; behind: what overlaps is dropped) and
        // glides over the rest.
        m_outlier.active = false;
        const double keep = std::clamp(off, -room, room);
        const double moved = shift(off - keep, stamp, write, context);
        relearnAt(stamp);
        m_glide = moved - off;
        inLine(stamp, samples, count, write, context);
        return;
    }
    // One block's stamp alone moves nothing: its samples follow on.
    onward(samples, count, write, context);
}

void PageStreamFollower::placeUnnumbered(int64_t stamp, const float *samples, uint32_t count,
                                         Write write, void *context) {
    const auto near = [](double frames) { return std::fabs(frames) <= toleranceFrames; };
    const auto at = [](int64_t frame) { return static_cast<double>(frame); };
    const auto held = static_cast<uint32_t>(m_held.samples.size());
    // Where the block may belong: in line with the stream; after the held block, which was
    // in line but stamped astray; right after the held block, where the stream went.
    enum class Place { inLine, afterStray, afterHeld };
    Place place = Place::inLine;
    double off = at(stamp) - predicted(m_index);
    if (m_held.active) {
        const double afterStray = at(stamp) - predicted(m_index + held);
        const double afterHeld = at(stamp - m_held.stamp) - held / m_rate;
        if (std::fabs(afterStray) < std::fabs(off)) {
            place = Place::afterStray;
            off = afterStray;
        }
        if (std::fabs(afterHeld) < std::fabs(off)) {
            place = Place::afterHeld;
            off = afterHeld;
        }
    }
    if (!near(off) && place == Place::inLine && off > 0 && off <= stallFrames) {
        // A gap a stall may leave: the stream goes on at the stamp at once.
        jump(stamp, m_index, write, context);
        onward(samples, count, write, context);
        return;
    }
    if (!near(off)) {
        // Out of line: held until the next block tells whether the stream went there.
        m_held.active = true;
        m_held.stamp = stamp;
        m_held.blocksSince = 0;
        m_held.samples.assign(samples, samples + count);
        return;
    }
    if (place == Place::afterStray) {
        m_held.active = false;
        onward(m_held.samples.data(), held, write, context);
    } else if (place == Place::afterHeld) {
        m_held.active = false;
        if (near(at(m_held.stamp) - predicted(m_index))) {
            inLine(m_held.stamp, m_held.samples.data(), held, write, context);
        } else {
            jump(m_held.stamp, m_index, write, context);
            onward(m_held.samples.data(), held, write, context);
        }
    }
    inLine(stamp, samples, count, write, context);
    if (!m_held.active)
        return;
    // The stream may have reached the held block's place (blocks sent out of order).
    const double heldOff = at(m_held.stamp) - predicted(m_index);
    if (near(heldOff)) {
        m_held.active = false;
        inLine(m_held.stamp, m_held.samples.data(), held, write, context);
    } else if (heldOff < 0 || ++m_held.blocksSince > heldBlocks) {
        m_held.active = false;
    }
}

void PageStreamFollower::start(int64_t stamp, int64_t index, bool numbered,
                               int64_t at) noexcept {
    // A new stream learns its clock afresh.
    m_anchored = true;
    m_numbered = numbered;
    m_rate = 1;
    m_lockedSeconds = 0;
    m_lastError = 0;
    m_held.active = false;
    m_outlier.active = false;
    m_index = index;
    anchor(at);
    relearnAt(stamp);
}

// The stream moves to its stamp at once, keeping what it learnt of its clock; what it held
// goes out first.
void PageStreamFollower::jump(int64_t stamp, int64_t index, Write write, void *context) {
    const int64_t at = flush(write, context, stamp);
    m_index = index;
    anchor(at);
    relearnAt(stamp);
}

// What the stream knows of its stamps starts again from this one.
void PageStreamFollower::relearnAt(int64_t stamp) noexcept {
    m_readingCount = 0;
    pushReading(stamp);
    m_glide = 0;
    m_expected.reset();
}

// The stream moves by frames (positive: later, leaving a gap; negative: earlier, what it
// already wrote kept); what it held goes out first.
PageStreamFollower::Gap PageStreamFollower::moveBy(double frames, Write write, void *context) {
    const double end = placedEnd();
    const int64_t resume = flush(write, context, std::llround(end + frames));
    anchor(resume);
    const int64_t at = std::llround(end);
    return {at, std::max<int64_t>(resume - at, 0)};
}

// A move the stamps asked for beyond a glide, counted apart from the page's losses; returns
// how far the stream moved. Moving earlier for a block stamped within the window, it stops
// where writes may start: what it would place before came in time, and would be dropped.
double PageStreamFollower::shift(double frames, int64_t stamp, Write write, void *context) {
    if (const std::optional<int64_t> first = writeStart(); first && frames < 0 && stamp >= *first)
        frames = std::max(frames, std::min(0.0, static_cast<double>(*first) - placedEnd()));
    const Gap gap = moveBy(frames, write, context);
    if (frames > 0)
        countShift(gap);
    return frames;
}

void PageStreamFollower::countShift(Gap gap) noexcept {
    m_lastShiftAt = gap.at;
    m_lastShiftCame = m_came;
    m_shiftFrames += gap.frames;
}

void PageStreamFollower::pushReading(int64_t stamp) noexcept {
    m_readings[m_readingNext] = {stamp, m_index};
    m_readingNext = (m_readingNext + 1) % maxReadings;
    m_readingCount = std::min(m_readingCount + 1, maxReadings);
}

void PageStreamFollower::inLine(int64_t stamp, const float *samples, uint32_t count, Write write,
                                void *context) {
    pushReading(stamp);
    const double target = predicted(m_index);
    if (m_expected) {
        // Where the stamps said this block belongs, as of the last one.
        const double expected =
            m_expected->at + static_cast<double>(m_index - m_expected->index) / m_rate;
        if (std::fabs(target - expected) > stepFrames) {
            m_glide -= target - expected;
            // The glide is bounded as a whole (an unnumbered block is judged by its stamp
            // alone): what lies beyond moves the stream at once, never adding up.
            const double bound = static_cast<double>(m_numbered ? m_room : toleranceFrames);
            if (std::fabs(m_glide) > bound + stepFrames) {
                const double keep = std::copysign(bound, m_glide);
                m_glide += shift(keep - m_glide, stamp, write, context);
            }
        }
    }
    m_expected = Expected{m_index, target};
    // The glide shrinks by at most glidePull of the block's length, down to its rest.
    const double rest = m_numbered ? static_cast<double>(m_room - (glideFrames - restFrames)) : 0.0;
    const double shrink = std::copysign(
        std::clamp(std::fabs(m_glide) - rest, 0.0, glidePull * count), m_glide);
    m_glide -= shrink;
    const double error = placedEnd() - (target + m_glide);
    m_lastError = error;
    follow(error, count);
    // The stream moves by the glide's shrinking over this block.
    m_step = std::max(m_step + shrink * m_step / count, 0.5);
    onward(samples, count, write, context);
}

void PageStreamFollower::onward(const float *samples, uint32_t count, Write write,
                                void *context) {
    feed(samples, count, write, context);
    m_index += count;
}

// Where the stream's sample index belongs by the earliest recent stamp.
double PageStreamFollower::predicted(int64_t index) const noexcept {
    double earliest = 0;
    bool found = false;
    const size_t latest = (m_readingNext + maxReadings - 1) % maxReadings;
    const auto span = static_cast<int64_t>(
        framesPerSecond * std::min(envelopeSeconds, firstEnvelopeSeconds + m_lockedSeconds / 2));
    for (size_t i = 0; i < m_readingCount; ++i) {
        const Reading &reading = m_readings[(latest + maxReadings - i) % maxReadings];
        if (found && reading.index < index - span)
            break;
        const double at = static_cast<double>(reading.stamp) +
                          static_cast<double>(index - reading.index) / m_rate;
        earliest = found ? std::min(earliest, at) : at;
        found = true;
    }
    return earliest;
}

// A delay-locked loop, bounded: error is how many frames later than its stamps the stream
// lies (positive: read faster).
void PageStreamFollower::follow(double error, uint32_t count) noexcept {
    const double seconds = count / framesPerSecond;
    m_lockedSeconds += seconds;
    if (std::fabs(error) <= deadbandFrames) {
        m_step = m_rate;
        return;
    }
    const double bandwidth = lockedBandwidth + (startBandwidth - lockedBandwidth) *
                                                   std::exp(-m_lockedSeconds / narrowingSeconds);
    const double omega = 2 * std::numbers::pi * bandwidth;
    const double errorSeconds = error / framesPerSecond;
    // Steps of the stamps are glided over apart from this, so what is left is drift: learnt
    // at a bounded pace however far off the stream is.
    const double lockedError = std::clamp(error, -lockFrames, lockFrames) / framesPerSecond;
    m_rate = std::clamp(m_rate + omega * omega * seconds * lockedError, 1 - maxDrift,
                        1 + maxDrift);
    m_step = m_rate + std::clamp(std::numbers::sqrt2 * omega * errorSeconds, -maxCorrection,
                                 maxCorrection);
}

double PageStreamFollower::placedEnd() const noexcept {
    const DriftResampler &resampler = m_buffers->resampler;
    const double pending = static_cast<double>(resampler.inputEnd()) - resampler.position();
    return static_cast<double>(m_next) + pending / m_rate;
}

void PageStreamFollower::anchor(int64_t position) noexcept {
    m_buffers->resampler.reset(0);
    m_ahead = 0;
    m_next = position;
    m_step = m_rate;
}

void PageStreamFollower::feed(const float *samples, uint32_t count, Write write, void *context) {
    DriftResampler &resampler = m_buffers->resampler;
    for (uint32_t done = 0; done < count;) {
        const uint32_t chunk = std::min(maxFrames, count - done);
        float *space = resampler.inputSpace(chunk);
        if (!space)
            return; // drained after each chunk, so there is always room
        for (uint32_t i = 0; i < chunk; ++i)
            space[2 * i] = space[2 * i + 1] = samples[done + i];
        m_last = samples[done + chunk - 1];
        resampler.commitInput(chunk);
        done += chunk;
        if (m_ahead > 0) {
            // What went out ahead is read as it was written, whatever the step now.
            m_ahead -= drain(m_ahead, 1, write, context);
        }
        drain(UINT32_MAX, m_step, write, context);
    }
    writeAhead(samples, count, write, context);
}

// Up to limit frames, as far as the input held reaches; returns the frames written.
uint32_t PageStreamFollower::drain(uint32_t limit, double step, Write write, void *context) {
    Buffers &buffers = *m_buffers;
    uint32_t done = 0;
    while (done < limit) {
        const uint32_t frames = std::min(readable(step), limit - done);
        if (frames == 0)
            break;
        buffers.resampler.read(buffers.stereo, frames, step);
        for (uint32_t i = 0; i < frames; ++i)
            buffers.mono[i] = buffers.stereo[2 * i];
        deliver(buffers.mono, frames, write, context);
        m_next += frames;
        done += frames;
    }
    return done;
}

uint32_t PageStreamFollower::readable(double step) const noexcept {
    const DriftResampler &resampler = m_buffers->resampler;
    const double room =
        static_cast<double>(resampler.inputEnd() - DriftResampler::halfTaps) - resampler.position();
    if (!(room > 0))
        return 0;
    auto frames = static_cast<uint32_t>(std::min(std::ceil(room / step), double(maxFrames)));
    while (frames > 0 && resampler.inputNeeded(frames, step) > 0)
        --frames;
    return frames;
}

// Writes out the samples still held for the interpolator's look-ahead. The stream's last
// sample is held beyond its end: silence there would ring like a click. Returns where the
// stream may go on: next, where it is to, unless the held samples had to go past it.
// They came in time with their block: where they stood lies before the window only as the
// stream waited long for its next block, so where the stream goes on within the window
// they go out at the window's start, the stream going on after them.
int64_t PageStreamFollower::flush(Write write, void *context, int64_t next) {
    DriftResampler &resampler = m_buffers->resampler;
    const double pending = static_cast<double>(resampler.inputEnd()) - resampler.position();
    if (!(pending > 0))
        return next;
    const double step = m_step;
    const auto frames = static_cast<uint32_t>(std::ceil(pending / step));
    const std::optional<int64_t> first = writeStart();
    const bool moved = first && m_ahead == 0 && m_next < *first && next >= *first;
    if (moved)
        m_next = *first;
    for (uint32_t needed = resampler.inputNeeded(frames, step); needed > 0;) {
        const uint32_t chunk = std::min(needed, maxFrames);
        float *space = resampler.inputSpace(chunk);
        if (!space)
            break;
        std::fill_n(space, 2 * chunk, m_last);
        resampler.commitInput(chunk);
        needed -= chunk;
    }
    drain(frames, step, write, context);
    m_ahead = 0;
    return moved ? std::max(next, m_next) : next;
}

// While the stream reads whole samples at a step of exactly 1, what the interpolator still
// holds back is known already: it goes out now.
void PageStreamFollower::writeAhead(const float *samples, uint32_t count, Write write,
                                    void *context) {
    const DriftResampler &resampler = m_buffers->resampler;
    const double position = resampler.position();
    if (m_step != 1 || m_rate != 1 || position != std::floor(position))
        return;
    const int64_t pending = resampler.inputEnd() - static_cast<int64_t>(position);
    if (pending > 0 && pending <= static_cast<int64_t>(count)) {
        m_ahead = static_cast<uint32_t>(pending);
        deliver(samples + (count - pending), m_ahead, write, context);
    }
}

// Where writes may start now: the window behind now, and the floor.
std::optional<int64_t> PageStreamFollower::writeStart() const noexcept {
    if (m_now && m_floor)
        return std::max(*m_now - windowFrames, *m_floor);
    if (m_now)
        return *m_now - windowFrames;
    return m_floor;
}

// Where writes must end now: the window ahead of now, and the ring's limit.
int64_t PageStreamFollower::writeEnd() const noexcept {
    int64_t end = m_limit.value_or(std::numeric_limits<int64_t>::max());
    if (m_now)
        end = std::min(end, *m_now + windowFrames);
    return end;
}

// Writes frames from m_next on, less those the stream wrote before, those that came after
// their turn on air (counted as a late run) and those past where writes must end. What lies
// past that end is not written, so it is not remembered: a later block may still place
// audio there once it may.
void PageStreamFollower::deliver(const float *samples, uint32_t frames, Write write,
                                 void *context) {
    const int64_t start = m_next;
    const int64_t end = std::min(m_next + frames, std::max(writeEnd(), start));
    int64_t at = start;
    if (const std::optional<int64_t> first = writeStart(); first && *first > start) {
        at = *first;
        // Frames delivered again (what went out ahead) were counted the first time.
        const int64_t late = unwritten(start, std::min<int64_t>(*first, start + frames));
        // A run not yet taken goes on: said with this one.
        if (m_lateRun.frames == 0)
            m_lateRun.at = start;
        m_lateRunEnded = false;
        m_lateRun.frames += late;
        if (late > 0)
            m_lateRun.came = std::max(m_lateRun.came, m_came);
    }
    if (at < end && m_lateRun.frames > 0)
        m_lateRunEnded = true;
    while (at < end) {
        int64_t pieceEnd = end;
        bool written = false;
        for (size_t i = 0; i < m_runCount; ++i) {
            const Run &run = m_runs[i];
            if (run.start <= at && at < run.end) {
                at = run.end;
                written = true;
                break;
            }
            if (run.start > at)
                pieceEnd = std::min(pieceEnd, run.start);
        }
        if (written)
            continue;
        write(context, at, samples + (at - start), static_cast<uint32_t>(pieceEnd - at));
        at = pieceEnd;
    }
    if (end > start)
        remember(start, end);
}

// Frames in [start, end) no run holds.
int64_t PageStreamFollower::unwritten(int64_t start, int64_t end) const noexcept {
    int64_t frames = std::max<int64_t>(end - start, 0);
    for (size_t i = 0; i < m_runCount; ++i)
        frames -=
            std::max<int64_t>(std::min(end, m_runs[i].end) - std::max(start, m_runs[i].start), 0);
    return frames;
}

void PageStreamFollower::remember(int64_t start, int64_t end) noexcept {
    // Runs that overlap or touch become one.
    for (size_t i = 0; i < m_runCount;) {
        const Run run = m_runs[i];
        if (run.start <= end && run.end >= start) {
            start = std::min(start, run.start);
            end = std::max(end, run.end);
            m_runs[i] = m_runs[--m_runCount];
            i = 0;
        } else {
            ++i;
        }
    }
    if (m_runCount == maxRuns && m_now) {
        // Nothing is written before the window any more.
        const int64_t floor = *m_now - windowFrames;
        for (size_t i = 0; i < m_runCount;) {
            if (m_runs[i].end <= floor)
                m_runs[i] = m_runs[--m_runCount];
            else
                ++i;
        }
    }
    if (m_runCount == maxRuns) {
        // No room: the two runs closest together become one, never letting a frame be
        // written twice (what lies between them is given up).
        std::sort(m_runs.begin(), m_runs.begin() + static_cast<ptrdiff_t>(m_runCount),
                  [](const Run &a, const Run &b) { return a.start < b.start; });
        size_t closest = 0;
        for (size_t i = 1; i + 1 < m_runCount; ++i) {
            if (m_runs[i + 1].start - m_runs[i].end <
                m_runs[closest + 1].start - m_runs[closest].end)
                closest = i;
        }
        m_runs[closest].end = m_runs[closest + 1].end;
        std::copy(m_runs.begin() + static_cast<ptrdiff_t>(closest) + 2,
                  m_runs.begin() + static_cast<ptrdiff_t>(m_runCount),
                  m_runs.begin() + static_cast<ptrdiff_t>(closest) + 1);
        --m_runCount;
    }
    m_runs[m_runCount++] = {start, end};
}
