// A page's audio clock drifts from the host clock and its stamps jitter: the page's blocks
// are resampled onto the timeline so that the stream follows its stamps without a gap, an
// overlap or a jump, and only a real discontinuity moves it at once.
#include "Services/PageStreamFollower.h"

#include "ToneChecks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <vector>

namespace {

using namespace ToneChecks;

constexpr uint32_t pageBlock = 4096;
constexpr int64_t origin = 48000ll * 1000; // the timeline frame of the page's first sample
constexpr int64_t lead = 4800; // what is kept before origin, for stamps that jitter early

// What a stream placed: each frame's value and how often it was written, from lead frames
// before origin on.
struct Placed {
    explicit Placed(double seconds)
        : values(static_cast<size_t>(seconds * rate)), writes(values.size()) {}

    static void write(void *context, int64_t position, const float *samples, uint32_t count) {
        auto &placed = *static_cast<Placed *>(context);
        for (uint32_t i = 0; i < count; ++i) {
            const int64_t at = position - origin + lead + i;
            ASSERT_GE(at, 0);
            ASSERT_LT(at, static_cast<int64_t>(placed.values.size()));
            const auto index = static_cast<size_t>(at);
            // A frame written again must keep its value: audio is never doubled.
            if (placed.writes[index] > 0 && placed.values[index] != samples[i])
                ++placed.rewritten;
            placed.values[index] = samples[i];
            ++placed.writes[index];
        }
    }

    // The frames from the first to the last written that were not written.
    size_t holes(size_t from, size_t to) const {
        size_t count = 0;
        for (size_t i = from; i < to; ++i)
            count += writes[i] == 0 ? 1 : 0;
        return count;
    }
    // The frames from..to that are not the tone's samples from from on, bit for bit.
    int notTheTone(size_t from, size_t to) const {
        int count = 0;
        for (size_t i = from; i < to; ++i)
            count += writes[i] > 0 && values[i] == tone(static_cast<double>(i - from)) ? 0 : 1;
        return count;
    }
    size_t first() const {
        size_t i = 0;
        while (i < writes.size() && writes[i] == 0)
            ++i;
        return i;
    }
    size_t end() const {
        size_t i = writes.size();
        while (i > 0 && writes[i - 1] == 0)
            --i;
        return i;
    }

    std::vector<float> values;
    std::vector<int> writes;
    int rewritten = 0;
};

// A page whose audio clock runs drift (relative) off the host clock, sending blocks
// stamped with the timeline frame of their first sample. A stamp is a clock reading on a
// busy page: it comes late by up to jitter, never early, and by lag(t) more under load. Its
// samples are a tone, or for telling where each one went, their own page sample numbers; a
// numbered page also sends each block's index in its stream.
class DriftingPage {
public:
    enum class Signal { tone, numbers };

    DriftingPage(double drift, double jitterSeconds, Signal signal = Signal::tone,
                 bool numbered = false)
        : m_drift(drift), m_jitter(0, jitterSeconds), m_signal(signal), m_numbered(numbered) {}

    // Sends blocks until the page's samples cover seconds of host time.
    void send(double seconds, PageStreamFollower &follower, Placed &placed,
              uint32_t blockSize = pageBlock) {
        std::vector<float> block(blockSize);
        while (frameOf(static_cast<double>(m_sent)) < seconds * rate) {
            for (uint32_t i = 0; i < blockSize; ++i) {
                const auto n = static_cast<double>(m_sent + i);
                block[i] = m_signal == Signal::tone ? tone(n) : static_cast<float>(n);
            }
            const double at = frameOf(static_cast<double>(m_sent));
            const double late = m_jitter(m_random) + (lag ? lag(at / rate) : 0) + m_stray;
            m_stray = 0;
            const double stamp = static_cast<double>(origin) + at + m_stampStep + late * rate;
            PageStreamFollower::Timing timing;
            if (m_numbered)
                timing.frame = m_sent;
            follower.place(std::llround(stamp), block.data(), blockSize, &Placed::write, &placed,
                           timing);
            m_sent += blockSize;
        }
    }
    // From now on the page's samples belong seconds later (a stall, a track change).
    void jump(double seconds) { m_shift += seconds * rate; }
    // From now on its stamps alone say seconds later; its samples run on.
    void stepStamps(double seconds) { m_stampStep += seconds * rate; }
    // The next block's stamp alone is seconds off.
    void stray(double seconds) { m_stray = seconds; }
    // The page loses seconds of its samples (they never reach the tap).
    void lose(double seconds) {
        m_sent += static_cast<int64_t>(std::llround(seconds * rate * (1 + m_drift)));
    }
    // The page sample that belongs at placed frame index, by its clock as it is now.
    double sampleAt(size_t index) const {
        return (static_cast<double>(index) - lead - m_shift) * (1 + m_drift);
    }

    // Seconds the stamps come late at page time t, beyond the jitter.
    std::function<double(double)> lag;

private:
    // Frames from origin where page sample n belongs.
    double frameOf(double n) const { return n / (1 + m_drift) + m_shift; }

    double m_drift;
    std::uniform_real_distribution<double> m_jitter;
    Signal m_signal;
    bool m_numbered;
    std::mt19937 m_random{31};
    int64_t m_sent = 0;
    double m_shift = 0;
    double m_stampStep = 0;
    double m_stray = 0;
};

std::vector<float> span(const std::vector<float> &values, size_t from, size_t to) {
    return {values.begin() + static_cast<ptrdiff_t>(from),
            values.begin() + static_cast<ptrdiff_t>(to)};
}

// How far each second's first placed sample lies from where the stamps put it, in frames,
// from one second after from on (the page numbers its samples).
std::vector<double> stampErrors(const Placed &placed, const DriftingPage &page, size_t from,
                                size_t to) {
    std::vector<double> errors;
    for (size_t i = from + static_cast<size_t>(rate); i < to; i += static_cast<size_t>(rate) / 4)
        errors.push_back(page.sampleAt(i) - placed.values[i]);
    return errors;
}

// Frames where the page's numbered samples go backwards: audio placed again (beyond the
// rounding of millions in a float). A stream that starts from silence rings for the
// interpolator's width; that is not counted.
int backwards(const Placed &placed, size_t from, size_t to) {
    int count = 0;
    size_t sinceSilence = 0;
    for (size_t i = from + 1; i < to; ++i) {
        sinceSilence = placed.writes[i - 1] == 0 ? 0 : sinceSilence + 1;
        if (placed.writes[i] > 0 && sinceSilence > 32 &&
            placed.values[i] < placed.values[i - 1] - 2)
            ++count;
    }
    return count;
}

TEST(PageStreamFollowerOverMinutes, ADriftingJitteringPageClockIsFollowedWithoutAJump) {
    struct Case {
        const char *name;
        double drift;
        double jitterSeconds;
        bool numbered;
    };
    const Case cases[] = {
        {"0.2 % slow, 3 ms late", -0.002, 0.003, false},
        {"0.2 % fast, 3 ms late", 0.002, 0.003, false},
        {"0.15 % slow, 3 ms late", -0.0015, 0.003, false},
        {"0.15 % fast, 3 ms late", 0.0015, 0.003, false},
        {"0.17 % slow, smooth stamps", -0.0017, 0, false},
        {"a card 0.1 % slow, numbered, 3 ms late", -0.001, 0.003, true},
        {"a card 0.1 % fast, numbered, 3 ms late", 0.001, 0.003, true},
    };
    constexpr double seconds = 120;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PageStreamFollower follower;
        Placed placed(seconds + 1);
        DriftingPage page(c.drift, c.jitterSeconds, DriftingPage::Signal::tone, c.numbered);
        page.send(seconds, follower, placed);
        const size_t first = placed.first();
        const size_t end = placed.end();
        EXPECT_LT(first, size_t(0.01 * rate + lead));
        EXPECT_GT(end, size_t((seconds - 0.1) * rate));
        EXPECT_EQ(placed.holes(first, end), 0u);
        EXPECT_EQ(placed.rewritten, 0);
        EXPECT_EQ(discontinuities(span(placed.values, first, end)), 0);
        // The clock's drift is learnt.
        EXPECT_NEAR(follower.rate(), 1 + c.drift, 0.0001);

        // The same stamps again, for where each sample went.
        PageStreamFollower numbered;
        Placed numbers(seconds + 1);
        DriftingPage numberingPage(c.drift, c.jitterSeconds, DriftingPage::Signal::numbers,
                                   c.numbered);
        numberingPage.send(seconds, numbered, numbers);
        const std::vector<double> errors = stampErrors(numbers, numberingPage, first, end);
        // Well inside the 55 ms that would anchor it afresh while it learns the clock, within
        // a few milliseconds of its earliest stamps once it has.
        EXPECT_LT(largest(errors), 0.025 * rate);
        EXPECT_LT(largest(errors, 90 * 4), 0.004 * rate);
    }
}

// A busy page's clock falls behind in steps (its samples belong later for good, now and
// then), most often as the stream starts, while the loop is still learning the clock: the
// stream follows without a gap, gliding each step up over seconds with the pitch bent by no
// more than 0.35 % (six cents), never by the percent a wide loop bends it.
TEST(PageStreamFollower, APageClockThatFallsBehindInStepsBarelyBendsThePitch) {
    constexpr double seconds = 120;
    PageStreamFollower follower;
    Placed placed(seconds + 1);
    DriftingPage page(0, 0.001, DriftingPage::Signal::numbers);
    for (const auto &[at, step] :
         {std::pair{5.0, 0.02}, {12.0, 0.01}, {40.0, 0.01}, {60.0, 0.01}, {80.0, 0.02}}) {
        page.send(at, follower, placed);
        page.jump(step);
    }
    page.send(seconds, follower, placed);
    const size_t first = placed.first();
    const size_t end = placed.end();
    EXPECT_EQ(placed.holes(first, end), 0u);
    EXPECT_EQ(placed.rewritten, 0);
    // Page samples per timeline frame over each 100 ms.
    double bend = 0;
    const auto window = static_cast<size_t>(rate / 10);
    for (size_t i = first + window; i + window < end; i += window)
        bend = std::max(
            bend,
            std::fabs(double(placed.values[i + window] - placed.values[i]) / double(window) - 1));
    EXPECT_LT(bend, 0.0035);
}

// Stamps that agree with the sample count (no drift to see) place the page's samples as
// they came, bit for bit, the last sample included.
TEST(PageStreamFollower, StampsThatAgreeExactlyPlaceTheSamplesBitForBit) {
    PageStreamFollower follower;
    Placed placed(11);
    DriftingPage page(0, 0);
    page.send(10, follower, placed);
    EXPECT_EQ(follower.step(), 1.0);
    const size_t end = placed.end();
    ASSERT_EQ(end, lead + 118 * pageBlock);
    EXPECT_EQ(placed.notTheTone(lead, end), 0);
}

// A new stream (another call, another track) starts at its stamp with its clock unlearnt:
// what the last stream learnt of its page's clock does not bend the next one.
TEST(PageStreamFollower, AResetStreamStartsAfreshWithItsClockUnlearnt) {
    PageStreamFollower follower;
    Placed placed(19);
    DriftingPage drifting(0.005, 0.001);
    drifting.send(10, follower, placed);
    ASSERT_NE(follower.step(), 1.0);
    follower.reset();
    DriftingPage exact(0, 0);
    exact.jump(12);
    exact.send(18, follower, placed);
    EXPECT_EQ(follower.step(), 1.0);
    const size_t from = lead + 12 * static_cast<size_t>(rate);
    const size_t end = placed.end();
    ASSERT_EQ(end - from, 71 * pageBlock);
    EXPECT_EQ(placed.notTheTone(from, end), 0);
}

// After 30 s of a drifting stream its unnumbered stamps jump: where that leaves it beyond
// 55 ms off, the stream starts again at its stamp (ahead: a silent gap; behind: what
// overlaps is dropped), within it the stream glides over.
TEST(PageStreamFollowerOverMinutes, OnlyAJumpBeyond55msMovesTheStreamAtOnce) {
    struct Case {
        const char *name;
        double jumpSeconds;
        bool real; // taken at once
    };
    const Case cases[] = {
        {"200 ms ahead", 0.2, true}, {"200 ms back", -0.2, true},   {"60 ms ahead", 0.06, true},
        {"60 ms back", -0.06, true}, {"45 ms ahead", 0.045, false}, {"45 ms back", -0.045, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto signal : {DriftingPage::Signal::tone, DriftingPage::Signal::numbers}) {
            PageStreamFollower follower;
            Placed placed(100.5);
            DriftingPage page(-0.002, 0.001, signal);
            page.send(30, follower, placed);
            const size_t jumpedAt = placed.end();
            // Ahead, the gap runs from where the stream is to its new stamp.
            const auto silentFrames = static_cast<size_t>(
                c.real && c.jumpSeconds > 0 ? c.jumpSeconds * rate - follower.lastError() : 0);
            page.jump(c.jumpSeconds);
            page.send(100, follower, placed);
            const size_t end = placed.end();
            EXPECT_EQ(placed.rewritten, 0);
            // Give or take the stamps' jitter and the loop's error.
            EXPECT_NEAR(double(placed.holes(placed.first(), end)), double(silentFrames),
                        0.002 * rate);
            if (signal == DriftingPage::Signal::tone) {
                EXPECT_EQ(discontinuities(span(placed.values, jumpedAt + silentFrames + 200, end)),
                          0);
                continue;
            }
            EXPECT_EQ(backwards(placed, placed.first(), end), 0);
            // A real jump is taken at once; a smaller one is glided over, the stream pulled
            // towards its stamps at a few hundredths of a percent.
            const size_t settled = jumpedAt + static_cast<size_t>(0.1 * rate);
            const std::vector<double> errors = stampErrors(placed, page, settled, end);
            if (c.real) {
                EXPECT_LT(largest(errors), 0.003 * rate);
                continue;
            }
            EXPECT_LT(largest(errors), std::fabs(c.jumpSeconds) * rate + 0.008 * rate);
            EXPECT_LT(std::fabs(errors.back()),
                      std::fabs(c.jumpSeconds) * rate - 0.0002 * rate * 69);
        }
    }
}

// How far the page's numbered samples run from one per frame (its drift taken off), over
// each second from..to: the pitch bend, sorted.
std::vector<double> bends(const Placed &placed, size_t from, size_t to, double drift = 0) {
    std::vector<double> result;
    const auto second = static_cast<size_t>(rate);
    for (size_t i = from; i + second < to; i += second)
        result.push_back(std::fabs(double(placed.values[i + second] - placed.values[i]) /
                                       double(second) / (1 + drift) -
                                   1));
    std::sort(result.begin(), result.end());
    return result;
}

double median(const std::vector<double> &sorted) {
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
}

// A numbered stream's stamps step later and back (a busy page's clock held up, then caught
// up), its samples running on: the stream stays back to back, never further off where its
// samples belong than the step, and is pulled back after it at under 0.05 %.
TEST(PageStreamFollowerOverMinutes, ContinuousSamplesGlideOverAStepOfTheirStamps) {
    struct Case {
        const char *name;
        double stepSeconds;
        double holdSeconds;
    };
    const Case cases[] = {
        {"60 ms for 30 s", 0.06, 30},   {"120 ms for 30 s", 0.12, 30},
        {"250 ms for 30 s", 0.25, 30},  {"250 ms for 3 s", 0.25, 3},
        {"60 ms early for 30 s", -0.06, 30}, {"250 ms early for 30 s", -0.25, 30},
    };
    constexpr double seconds = 140;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PageStreamFollower follower;
        Placed placed(seconds + 1);
        DriftingPage page(0, 0.002, DriftingPage::Signal::numbers, true);
        page.send(20, follower, placed);
        page.stepStamps(c.stepSeconds);
        page.send(20 + c.holdSeconds, follower, placed);
        page.stepStamps(-c.stepSeconds);
        page.send(seconds, follower, placed);
        const size_t first = placed.first();
        const size_t end = placed.end();
        EXPECT_EQ(placed.holes(first, end), 0u);
        EXPECT_EQ(placed.rewritten, 0);
        EXPECT_EQ(backwards(placed, first, end), 0);
        // Off where the samples belong by no more than the step, and less at the end.
        const std::vector<double> errors = stampErrors(placed, page, first, end);
        const double worst = largest(errors);
        EXPECT_LT(worst, std::fabs(c.stepSeconds) * rate + 0.005 * rate);
        if (worst > 0.005 * rate) {
            EXPECT_LT(std::fabs(errors.back()), worst - 0.002 * rate);
        }
        const std::vector<double> bent = bends(placed, first + 5 * size_t(rate), end);
        EXPECT_LT(median(bent), 0.0005);
        EXPECT_LT(bent.back(), 0.001);
    }
}

// Samples the page lost leave a gap exactly as long (at the page's clock); what follows
// goes on in line.
TEST(PageStreamFollower, ARealLossLeavesAGapExactlyAsLong) {
    for (const double drift : {0.0, 0.001, -0.001}) {
        SCOPED_TRACE(drift);
        PageStreamFollower follower;
        Placed placed(61);
        DriftingPage page(drift, 0.002, DriftingPage::Signal::numbers, true);
        page.send(30, follower, placed);
        page.lose(0.08);
        page.send(60, follower, placed);
        const size_t first = placed.first();
        const size_t end = placed.end();
        EXPECT_NEAR(double(placed.holes(first, end)), 0.08 * rate, 2);
        EXPECT_NEAR(double(follower.gapFrames()), 0.08 * rate, 2);
        EXPECT_EQ(placed.rewritten, 0);
        EXPECT_EQ(backwards(placed, first, end), 0);
        EXPECT_LT(largest(stampErrors(placed, page, first + 40 * size_t(rate), end)),
                  0.003 * rate);
    }
}

// Half a minute into a stream, load comes: the page's stamps come later and later for a
// while (0.3 % of the time, for 15 s), then catch up at once, with bursts of up to 10 ms on
// top: no clock drifts, so the
// pitch stays put (median bend under 0.05 %, none above 0.1 % in any second), and the
// stream stays whole.
TEST(PageStreamFollower, StampsLaggingUnderLoadDoNotBendThePitch) {
    constexpr double seconds = 170; // numbers stay exact in a float
    for (const bool numbered : {true, false}) {
        SCOPED_TRACE(numbered ? "numbered" : "unnumbered");
        PageStreamFollower follower;
        Placed placed(seconds + 1);
        DriftingPage page(0, 0.01, DriftingPage::Signal::numbers, numbered);
        page.send(30, follower, placed);
        page.lag = [](double t) {
            const double within = std::fmod(t, 20);
            return within < 15 ? 0.003 * within : 0;
        };
        page.send(seconds, follower, placed);
        const size_t first = placed.first();
        const size_t end = placed.end();
        EXPECT_EQ(placed.holes(first, end), 0u);
        EXPECT_EQ(placed.rewritten, 0);
        EXPECT_EQ(backwards(placed, first, end), 0);
        const std::vector<double> bent = bends(placed, first, end);
        std::printf("pitch bend under lagging stamps: median %.4f %%, worst %.4f %%\n",
                    100 * median(bent), 100 * bent.back());
        EXPECT_LT(median(bent), 0.0005);
        EXPECT_LT(bent.back(), 0.001);
        EXPECT_NEAR(follower.rate(), 1, 0.0002);
    }
}

// One block stamped far off its stream costs at most that block: the stream neither moves
// there nor drops what follows. A numbered block's samples are in line whatever its stamp.
TEST(PageStreamFollower, AStrayStampCostsAtMostItsBlock) {
    struct Case {
        const char *name;
        double straySeconds;
        bool numbered;
    };
    const Case cases[] = {
        {"1 s ahead", 1, false},          {"1 s behind", -1, false},
        {"2.5 s ahead", 2.5, false},      {"1 s ahead, numbered", 1, true},
        {"1 s behind, numbered", -1, true}, {"2.5 s ahead, numbered", 2.5, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PageStreamFollower follower;
        Placed placed(40);
        DriftingPage page(0.0005, 0.002, DriftingPage::Signal::numbers, c.numbered);
        page.send(20, follower, placed);
        page.stray(c.straySeconds);
        page.send(35, follower, placed);
        const size_t first = placed.first();
        const size_t end = placed.end();
        EXPECT_GT(end, size_t(34.9 * rate));
        EXPECT_LE(placed.holes(first, end), c.numbered ? 0u : size_t(pageBlock));
        EXPECT_EQ(placed.rewritten, 0);
        EXPECT_EQ(backwards(placed, first, end), 0);
        EXPECT_LT(largest(stampErrors(placed, page, first + 20 * size_t(rate), end)),
                  0.003 * rate);
    }
}

// Every frame a stream writes, counted, and any written outside the window page audio may
// land in (3 s either side of now) or at or past the limit the ring sets.
struct Ledger {
    static constexpr int64_t base = origin - 60 * 48000;

    static void write(void *context, int64_t position, const float *, uint32_t count) {
        auto &ledger = *static_cast<Ledger *>(context);
        for (uint32_t i = 0; i < count; ++i) {
            const int64_t at = position + i - base;
            ASSERT_GE(at, 0);
            ASSERT_LT(at, static_cast<int64_t>(ledger.writes.size()));
            if (++ledger.writes[static_cast<size_t>(at)] > 1)
                ++ledger.twice;
            if (position + i < ledger.now - PageStreamFollower::windowFrames)
                ++ledger.stale;
            if (position + i >= ledger.now + PageStreamFollower::windowFrames ||
                (ledger.limit && position + i >= *ledger.limit))
                ++ledger.early;
            ledger.furthest = std::max(ledger.furthest, position + i + 1 - ledger.now);
        }
        if (ledger.check)
            ledger.check(position, count);
    }

    PageStreamFollower::Timing timing(std::optional<int64_t> frame) const {
        return {frame, now, limit, std::nullopt};
    }

    // Sees each write too.
    std::function<void(int64_t position, uint32_t count)> check;

    std::vector<uint8_t> writes = std::vector<uint8_t>(size_t(240 * 48000));
    int64_t now = origin;
    std::optional<int64_t> limit;
    int twice = 0;
    int stale = 0;
    int early = 0;
    int64_t furthest = INT64_MIN; // frames past now, the most any write reached
};

// A long stream judged as it is written, without keeping it: where the writes leave gaps
// or come back, what lands behind the program's read position (the standard 1 s delay
// unless told), and each whole second's first sample (the page numbers its samples modulo
// 2^20, which a float holds exactly).
struct Watch {
    static constexpr double modulo = 1 << 20;
    int64_t delayFrames = 48000;

    static void write(void *context, int64_t position, const float *samples, uint32_t count) {
        auto &watch = *static_cast<Watch *>(context);
        if (watch.end >= 0 && position > watch.end) {
            watch.gaps.push_back(position - watch.end);
        } else if (watch.end >= 0 && position < watch.end) {
            ++watch.back;
        }
        if (position < watch.now - watch.delayFrames)
            watch.behind += std::min<int64_t>(count, watch.now - watch.delayFrames - position);
        const int64_t second = static_cast<int64_t>(rate);
        for (int64_t at = (position + second - 1) / second * second; at < position + count;
             at += second)
            watch.seconds.push_back({at, samples[at - position], watch.stampStep});
        watch.end = std::max(watch.end, position + count);
    }

    struct Second {
        int64_t position;
        float value;
        double stampStep; // frames the stamps said later than the samples, as written
    };
    int64_t now = 0;
    double stampStep = 0;
    int64_t end = -1;
    std::vector<int64_t> gaps;
    int back = 0;
    int64_t behind = 0;
    std::vector<Second> seconds;
};

// A numbered page whose stamps step by stepSeconds every spacingSeconds (directions
// repeated: + later, - earlier; steps of them at most, 0: no end) while its samples run on,
// and which really loses what losses say (at, seconds) of its samples, sent for seconds;
// its clock runs 0.04 % fast and its stamps come up to 2 ms late. What the stream wrote,
// and each whole second's first sample against where the stamps put it and against the
// page's clock.
struct SteppedStamps {
    double stepSeconds;
    double spacingSeconds;
    const char *directions;
    size_t steps = 0;
    std::vector<std::pair<double, double>> losses = {};
    // The program delay, and the room it leaves the stream (none: the least, a glide).
    double delaySeconds = 1;
    int64_t room = 0;
};

struct Followed {
    Watch watch;
    int64_t shiftFrames = 0;
    double worstOffset = 0; // frames
    double worstBend = 0;   // once the clock is learnt (a minute), losses apart
    size_t judgedSeconds = 0; // seconds whose bend was judged
    size_t bentSeconds = 0;   // of them, bent by more than 0.01 %
};

Followed follow(const SteppedStamps &page, double seconds) {
    constexpr double drift = 0.0004;
    constexpr int64_t latency = 960; // a block reaches the application 20 ms after its end
    PageStreamFollower follower;
    follower.setRoom(page.room);
    Followed result;
    Watch &watch = result.watch;
    watch.delayFrames = std::llround(page.delaySeconds * rate);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> jitter(0, 0.002 * rate);
    std::vector<float> block(pageBlock);
    double stampStep = 0;
    int64_t sent = 0;
    size_t steps = 0;
    size_t losses = 0;
    double nextStep = page.spacingSeconds;
    const auto frameOf = [&](int64_t n) { return static_cast<double>(n) / (1 + drift); };
    while (frameOf(sent) < seconds * rate) {
        const double t = frameOf(sent) / rate;
        if (t >= nextStep && (page.steps == 0 || steps < page.steps)) {
            const char direction = page.directions[steps++ % std::strlen(page.directions)];
            stampStep += (direction == '+' ? 1 : -1) * page.stepSeconds * rate;
            nextStep += page.spacingSeconds;
        }
        if (losses < page.losses.size() && t >= page.losses[losses].first)
            sent += std::llround(page.losses[losses++].second * rate * (1 + drift));
        for (uint32_t i = 0; i < pageBlock; ++i)
            block[i] = static_cast<float>(std::fmod(double(sent + i), Watch::modulo));
        const auto stamp =
            std::llround(double(origin) + frameOf(sent) + stampStep + jitter(random));
        watch.now = origin + std::llround(frameOf(sent + pageBlock)) + latency;
        watch.stampStep = stampStep;
        follower.place(stamp, block.data(), pageBlock, &Watch::write, &watch,
                       {sent, watch.now, std::nullopt, std::nullopt});
        sent += pageBlock;
    }
    result.shiftFrames = follower.shiftFrames();
    int64_t previous = -1;
    for (const Watch::Second &second : watch.seconds) {
        // The sample number, whole: the one of its value nearest where it belongs.
        const double near = double(second.position - origin) * (1 + drift);
        const double wraps = std::round((near - second.value) / Watch::modulo);
        const auto n = static_cast<int64_t>(std::llround(wraps * Watch::modulo + second.value));
        const double offset =
            double(second.position) - (double(origin) + frameOf(n) + second.stampStep);
        result.worstOffset = std::max(result.worstOffset, std::fabs(offset));
        const double t = double(second.position - origin) / rate;
        const bool acrossLoss = std::any_of(page.losses.begin(), page.losses.end(),
                                            [&](const auto &loss) {
                                                return t > loss.first && t < loss.first + 2;
                                            });
        if (previous >= 0 && t > 60 && !acrossLoss) {
            const double perFrame = double(n - previous) / rate / (1 + drift);
            result.worstBend = std::max(result.worstBend, std::fabs(perFrame - 1));
            ++result.judgedSeconds;
            result.bentSeconds += std::fabs(perFrame - 1) > 0.0001 ? 1 : 0;
        }
        previous = n;
    }
    return result;
}

// Ten minutes of a numbered stream whose stamps step (a busy page) by 100 to 300 ms, up and
// down, every 5 to 30 s, its samples running on; among them the page really loses 80 ms
// and later 600 ms of its samples. The stream's whole offset from its stamps stays within
// the glide, nothing lands behind the program's read position, the only gaps are the
// losses, exactly as long, and once the page's clock is learnt the pitch is bent by no more
// than 0.05 %.
TEST(PageStreamFollowerOverMinutes, StepsOfTheStampsNeverAddUp) {
    const std::pair<const char *, SteppedStamps> cases[] = {
        {"100 ms every 5 s, up first", {0.1, 5, "+-"}},
        {"300 ms every 5 s, down first", {0.3, 5, "-+"}},
        {"100 ms every 7 s, twice each way", {0.1, 7, "++--"}},
        {"200 ms every 12 s, up first", {0.2, 12, "+-"}},
        {"300 ms every 22 s, up first", {0.3, 22, "+-"}},
        {"150 ms every 25 s, twice each way", {0.15, 25, "--++"}},
        {"250 ms every 30 s, down first", {0.25, 30, "-+"}},
    };
    constexpr double seconds = 600;
    for (auto [name, page] : cases) {
        SCOPED_TRACE(name);
        page.losses = {{200, 0.08}, {400, 0.6}};
        const Followed followed = follow(page, seconds);
        const Watch &watch = followed.watch;
        // The losses, exactly as long, and nothing else.
        ASSERT_EQ(watch.gaps.size(), 2u);
        EXPECT_NEAR(double(watch.gaps[0]), 0.08 * rate, 2);
        EXPECT_NEAR(double(watch.gaps[1]), 0.6 * rate, 2);
        EXPECT_EQ(followed.shiftFrames, 0);
        EXPECT_EQ(watch.back, 0);
        EXPECT_EQ(watch.behind, 0);
        EXPECT_GT(watch.seconds.size(), size_t(seconds - 4));
        std::printf("%s: offset from the stamps at most %.1f ms, pitch bent by %.4f %% at most\n",
                    name, followed.worstOffset / rate * 1000, 100 * followed.worstBend);
        EXPECT_LT(followed.worstOffset, PageStreamFollower::glideFrames + 0.01 * rate);
        EXPECT_LT(followed.worstBend, 0.0005);
    }
}

// Stamps that keep stepping one way from whole samples (what a page that loses time without
// counting it sends): the stream lies no further from them than the glide (but for the
// blocks that confirm a step beyond it), what lies beyond moves it at once, ahead as a gap
// no longer than a step (counted apart from losses), and nothing lands behind the
// program's read position where the stamps do not put it there themselves.
TEST(PageStreamFollowerOverMinutes, StampsSteppingOneWayStayWithinTheGlide) {
    const std::pair<const char *, SteppedStamps> cases[] = {
        {"4 steps of 200 ms 25 s apart", {0.2, 25, "+", 4}},
        {"10 steps of 100 ms 22 s apart", {0.1, 22, "+", 10}},
        {"16 steps of 200 ms 22 s apart", {0.2, 22, "+", 16}},
        {"8 steps of 200 ms 10 s apart, back", {0.2, 10, "-", 8}},
    };
    for (const auto &[name, page] : cases) {
        SCOPED_TRACE(name);
        const Followed followed = follow(page, page.spacingSeconds * double(page.steps + 1));
        const Watch &watch = followed.watch;
        EXPECT_EQ(watch.back, 0);
        int64_t gaps = 0;
        for (const int64_t gap : watch.gaps) {
            EXPECT_LE(gap, std::llround(page.stepSeconds * rate) + 2);
            gaps += gap;
        }
        // Give or take the rounding of each move.
        EXPECT_NEAR(double(gaps), double(followed.shiftFrames), 2.0 * double(watch.gaps.size()));
        EXPECT_LT(followed.worstOffset,
                  PageStreamFollower::glideFrames + (page.stepSeconds + 0.01) * rate);
        if (page.directions[0] == '+') {
            EXPECT_EQ(watch.behind, 0);
        }
    }
}

// A busy page's audio held back now and then by a few tens of milliseconds, its samples
// whole (as two 20-minute recordings on a loaded machine showed: 280 ms in all): no gap,
// and the pitch is left alone in most seconds of the show, bent at most within 0.05 %.
TEST(PageStreamFollowerOverMinutes, SamplesHeldBackNowAndThenLeaveThePitchAloneMostly) {
    const SteppedStamps page{0.023, 100, "+", 12};
    const Followed followed = follow(page, 1300);
    EXPECT_TRUE(followed.watch.gaps.empty());
    EXPECT_EQ(followed.shiftFrames, 0);
    EXPECT_EQ(followed.watch.back, 0);
    EXPECT_EQ(followed.watch.behind, 0);
    ASSERT_GT(followed.judgedSeconds, 1000u);
    std::printf("bent in %zu of %zu seconds, by %.4f %% at most\n", followed.bentSeconds,
                followed.judgedSeconds, 100 * followed.worstBend);
    EXPECT_LT(followed.bentSeconds, followed.judgedSeconds / 2);
    EXPECT_LT(followed.worstBend, 0.0005);
}

// A page's audio held back again and again under heavy load, its samples whole (as in a
// recording: 21 steps of 4 to 129 ms within four minutes, 1.3 s in all). With the room a
// 5 s delay leaves (2 s), the stream stays whole: no gap, nothing behind the read position,
// never further from its stamps than the room, the pitch bent within 0.05 %. With the
// 1 s delay's room (300 ms) what lies beyond is left as gaps, as long as the steps beyond.
// Steps that add up beyond the room leave gaps only for what lies beyond it.
TEST(PageStreamFollowerOverMinutes, SamplesHeldBackUseTheRoomTheDelayLeaves) {
    struct Case {
        const char *name;
        SteppedStamps page;
        double gapSeconds; // left as gaps, about
    };
    const Case cases[] = {
        {"1.3 s in steps, 5 s delay", {0.062, 11, "+", 21, {}, 5, 96000}, 0},
        {"1.3 s in steps, 1 s delay", {0.062, 11, "+", 21, {}, 1, 0}, 1.302 - 0.3},
        {"2.6 s in steps, 5 s delay", {0.124, 11, "+", 21, {}, 5, 96000}, 2.604 - 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Followed followed = follow(c.page, 11 * 24);
        const Watch &watch = followed.watch;
        int64_t gaps = 0;
        for (const int64_t gap : watch.gaps)
            gaps += gap;
        std::printf("%s: %.3f s left as gaps, offset from the stamps at most %.1f ms\n", c.name,
                    double(gaps) / rate, followed.worstOffset / rate * 1000);
        // The pull takes back a little of what lies beyond the room meanwhile.
        EXPECT_LE(double(gaps) / rate, c.gapSeconds + 0.01);
        EXPECT_GE(double(gaps) / rate, c.gapSeconds - 0.12);
        EXPECT_NEAR(double(gaps), double(followed.shiftFrames), 2.0 * double(watch.gaps.size()));
        EXPECT_EQ(watch.back, 0);
        EXPECT_EQ(watch.behind, 0);
        const double room = double(std::max(c.page.room, PageStreamFollower::glideFrames));
        EXPECT_LT(followed.worstOffset, room + (c.page.stepSeconds + 0.01) * rate);
        if (gaps == 0) {
            EXPECT_LT(followed.worstBend, 0.0005);
        }
    }
}

// A stream lying 1.8 s earlier than its stamps (within the room a 5 s delay leaves) whose
// next block comes 1.5 s late: in line it would land before the window, so the stream moves
// later only as far as the window asks, a gap of 0.385 s counted as held up (nothing
// dropped), not the 1.8 s of starting again at its stamp; the samples after it follow on.
TEST(PageStreamFollower, ABlockHeldUpDeepInTheRoomMovesTheStreamOnlyAsFarAsTheWindowAsks) {
    // On the host's clock, and on a page clock 0.04 % fast (the stream then reads through its
    // interpolator, which holds samples back as the stream moves).
    // Held up 1.5 s it lies wholly before the window in line; 1.146 s, partly. Either way
    // at its stamps it lands whole: the stream moves later as far as the window asks.
    struct Held {
        int64_t late;
        double gapSeconds;
    };
    std::vector<std::pair<Held, double>> cases;
    for (const Held held : {Held{72000, 0.385}, Held{55000, 1496.0 / rate}})
        for (const double drift : {0.0, 0.0004})
            cases.emplace_back(held, drift);
    for (const auto &[held, drift] : cases) {
        SCOPED_TRACE(testing::Message() << "page clock " << drift * 100 << " % fast, held "
                                        << held.late << " frames");
        PageStreamFollower follower;
        follower.setRoom(96000);
        Watch watch;
        watch.delayFrames = 5 * 48000;
        std::vector<float> block(pageBlock);
        int64_t sent = 0;
        int64_t step = 0;
        const auto send = [&](int64_t late) {
            for (uint32_t i = 0; i < pageBlock; ++i)
                block[i] = static_cast<float>(std::fmod(double(sent + i), Watch::modulo));
            const int64_t stamp = origin + std::llround(double(sent) / (1 + drift)) + step;
            watch.now = stamp + pageBlock + late;
            follower.place(stamp, block.data(), pageBlock, &Watch::write, &watch,
                           {sent, watch.now, std::nullopt, std::nullopt});
            sent += pageBlock;
        };
        // 18 steps of 100 ms, 2 s apart, glided over.
        for (int i = 0; i < 18; ++i) {
            for (int b = 0; b < 24; ++b)
                send(960);
            step += 4800;
        }
        for (int b = 0; b < 24; ++b)
            send(960);
        EXPECT_TRUE(watch.gaps.empty());
        EXPECT_EQ(follower.shiftFrames(), 0);
        send(held.late);
        for (int b = 0; b < 24; ++b)
            send(960);
        ASSERT_EQ(watch.gaps.size(), 1u);
        EXPECT_NEAR(double(watch.gaps[0]), double(follower.shiftFrames()), 2);
        // 1.8 s earlier, 1.5 s and a block late, the window 3 s: 0.385 s.
        EXPECT_NEAR(double(watch.gaps[0]), held.gapSeconds * rate, 0.02 * rate);
        EXPECT_EQ(watch.back, 0);
        // What the interpolator held as the stream moved came in time: it moves with it.
        const std::optional<PageStreamFollower::LateRun> late = follower.takeLateRun();
        EXPECT_FALSE(late) << (late ? late->frames : 0) << " frames that came in time dropped";
    }
}

// A page held up 3.3 s whose stamps went on 2.9 s meanwhile, beyond the room: the stream
// starts again at its stamps, and the gap it leaves is said as held up, nothing dropped.
TEST(PageStreamFollower, AStreamStartingAgainAfterAStallCountsItsGapAsHeldUp) {
    for (const double drift : {0.0, 0.0004}) {
        SCOPED_TRACE(testing::Message() << "page clock " << drift * 100 << " % fast");
        PageStreamFollower follower;
        follower.setRoom(96000);
        Watch watch;
        watch.delayFrames = 5 * 48000;
        std::vector<float> block(pageBlock, 0.25f);
        int64_t sent = 0;
        const auto send = [&](int64_t step, int64_t late) {
            const int64_t stamp = origin + std::llround(double(sent) / (1 + drift)) + step;
            watch.now = stamp + pageBlock + late;
            follower.place(stamp, block.data(), pageBlock, &Watch::write, &watch,
                           {sent, watch.now, std::nullopt, watch.now - 144000});
            sent += pageBlock;
        };
        for (int b = 0; b < 100; ++b)
            send(0, 960);
        ASSERT_TRUE(watch.gaps.empty());
        const int64_t stepped = std::llround(2.9 * rate);
        for (int b = 0; b < 24; ++b)
            send(stepped, b == 0 ? std::llround(0.3 * rate) : 960);
        // One gap, or two where what the interpolator held went out at the window's start.
        ASSERT_LE(watch.gaps.size(), 2u);
        int64_t gaps = 0;
        for (const int64_t gap : watch.gaps)
            gaps += gap;
        // The stream lay a little off its stamps as its clock was still being learnt.
        EXPECT_NEAR(double(gaps), double(stepped), 100);
        EXPECT_NEAR(double(follower.shiftFrames()), double(gaps), 20);
        EXPECT_FALSE(follower.takeLateRun());
    }
}

// A page on a machine too busy to run it in time, at random: its clock drifts, its blocks
// are held up now and then for 0.3 to 5.3 s (stamped as made, or as they came, as a page
// whose stamps went on with the hold-up: the application then takes them as made when they
// came), its stamps step either way by up to 0.8 s and now and then it loses up to half a
// second of its samples. However the stream moves, what it drops came after its turn on air
// (more than the window after its stamps): none of what came in time, not even the few
// samples the interpolator held as the stream waited. No frame is written twice or outside
// the window. The seeds are ones that found a fault, run as far as they needed.
TEST(PageStreamFollowerOverMinutes, NothingABusyPageSentInTimeIsDropped) {
    const std::pair<unsigned, int> seeds[] = {{0, 2000},  {1, 1500},  {8, 3200},
                                              {31, 1600}, {84, 3400}, {160, 15400},
                                              {379, 5900}};
    for (const auto &[seed, blocks] : seeds) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> uniform(0, 1);
        const double drift = (uniform(random) - 0.5) * 0.0008;
        const uint32_t block = uniform(random) < 0.5 ? 4096 : 960;
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", page clock " << drift * 100
                                        << " % fast, blocks of " << block);
        PageStreamFollower follower;
        follower.setRoom(96000); // a 5 s delay's
        Ledger ledger;
        ledger.writes.resize(size_t(600 * rate)); // the longest run, 8.5 minutes
        const std::vector<float> samples(block, 0.25f);
        const auto frameOf = [&](int64_t n) { return double(n) / (1 + drift); };
        int64_t sent = 0;
        double stampStep = 0;
        double heldUntil = -1; // the page frame a hold-up ends
        bool stampedAsCame = false;
        int dropped = 0;
        for (int k = 0; k < blocks && dropped < 3; ++k) {
            if (heldUntil < frameOf(sent)) {
                const double roll = uniform(random);
                if (roll < 0.004) {
                    heldUntil = frameOf(sent) + (0.3 + uniform(random) * 5) * rate;
                    stampedAsCame = static_cast<int>(uniform(random) * 3) == 1;
                } else if (roll < 0.008) {
                    stampStep += (uniform(random) - 0.5) * 2 * 0.8 * rate;
                } else if (roll < 0.009) {
                    sent += static_cast<int64_t>(uniform(random) * 0.5 * rate);
                }
            }
            const double made = frameOf(sent);
            int64_t stamp = std::llround(double(origin) + made + stampStep + uniform(random) * 96);
            int64_t now = origin + std::llround(frameOf(sent + block)) + 960 +
                          static_cast<int64_t>(uniform(random) * 2000);
            if (heldUntil >= made) {
                now = std::max(now, origin + static_cast<int64_t>(heldUntil));
                if (stampedAsCame)
                    stamp = now - block;
            }
            ledger.now = std::max(ledger.now, now);
            // As the application does: a block stamped after it came was made by then.
            stamp = std::min(stamp, ledger.now - int64_t(block));
            follower.place(stamp, samples.data(), block, &Ledger::write, &ledger,
                           {sent, ledger.now, std::nullopt, ledger.now - 144000});
            if (const auto late = follower.takeLateRun();
                late && late->came < PageStreamFollower::windowFrames - int64_t(block)) {
                ADD_FAILURE() << late->frames << " frames dropped at "
                              << double(late->at - origin) / rate << " s, though they came "
                              << double(late->came) / rate << " s after their stamps";
                ++dropped;
            }
            sent += block;
        }
        EXPECT_EQ(ledger.twice, 0);
        EXPECT_EQ(ledger.stale, 0);
        EXPECT_EQ(ledger.early, 0);
    }
}

// Unnumbered blocks whose stamps each step back by just under the 55 ms that takes one out
// of line: the stream stays within its bound of each block's stamp (never adding the steps
// up), so each stamp costs at most its own block; nothing is written twice or too old.
TEST(PageStreamFollower, UnnumberedStepsJustInsideTheToleranceNeverAddUp) {
    Ledger ledger;
    PageStreamFollower follower;
    const std::vector<float> samples(pageBlock, 0.25f);
    struct Bounds {
        int64_t from;
        int64_t to;
        int outside = 0;
        int64_t written = 0;
    };
    for (int k = 0; k < 300; ++k) {
        const int64_t stamp = origin + k * int64_t(pageBlock) - k * 2639;
        ledger.now = origin + (k + 1) * int64_t(pageBlock) + 2400;
        Bounds bounds{stamp - 2 * PageStreamFollower::toleranceFrames - int64_t(pageBlock),
                      stamp + int64_t(pageBlock) + 2 * PageStreamFollower::toleranceFrames};
        ledger.check = [&bounds](int64_t position, uint32_t count) {
            if (position < bounds.from || position + count > bounds.to)
                ++bounds.outside;
            bounds.written += count;
        };
        follower.place(stamp, samples.data(), pageBlock, &Ledger::write, &ledger,
                       ledger.timing(std::nullopt));
        EXPECT_EQ(bounds.outside, 0) << "block " << k;
        EXPECT_LE(bounds.written, 2 * int64_t(pageBlock)) << "block " << k;
    }
    EXPECT_EQ(ledger.twice, 0);
    EXPECT_EQ(ledger.stale, 0);
}

// What the ring holds ahead of the render with the longest program delay (32 s less 30 s).
constexpr int64_t ringRoomAt30sFrames = 1536000 - 30 * 48000;

// What fuzzing found: a stream that jumps back twice within the first jump's overlap, a
// drifting stream's held samples written with a block that comes seconds later, and an
// unnumbered stream whose stamps run 6 % slow, placed past them, seconds ahead of now. No
// frame is written twice, none outside the window and none past the ring's limit, whatever
// the blocks and stamps.
TEST(PageStreamFollower, NoFrameIsWrittenTwiceOrOutsideTheWindow) {
    struct Block {
        int64_t stamp;
        uint32_t count;
        std::optional<int64_t> frame;
        int64_t nowAfterStamp = 0;
    };
    struct Case {
        const char *name;
        std::vector<Block> blocks;
        std::optional<int64_t> room = std::nullopt; // the ring's limit, from now
    };
    const int64_t s = origin;
    std::vector<Block> drifting;
    for (int i = 0; i < 40; ++i)
        drifting.push_back({s + std::llround(i * 4096 / 1.002), 4096, std::nullopt});
    std::vector<Block> late = drifting;
    late.push_back({s + std::llround(40 * 4096 / 1.002) + 231840, 4096, std::nullopt, 2400});
    std::vector<Block> lateNumbered = drifting;
    for (int i = 0; i < 40; ++i)
        lateNumbered[size_t(i)].frame = i * 4096;
    lateNumbered.push_back(
        {s + std::llround(40 * 4096 / 1.002) + 231840, 4096, int64_t(40 * 4096), 2400});
    // Stamps 6 % slow and 2.9 s ahead of now (a page sending its audio faster than its
    // clock says): the stream runs ahead of them, seconds ahead of now.
    std::vector<Block> slowAhead;
    for (int i = 0; i < 200; ++i)
        slowAhead.push_back(
            {s + std::llround(i * 4096 * 0.94), 4096, std::nullopt, -int64_t(2.9 * 48000)});
    const Case cases[] = {
        {"back twice within the first jump's overlap",
         {{s, 128, std::nullopt},
          {s + 128 - 2641, 128, std::nullopt},
          {s + 256 - 2641, 128, std::nullopt},
          {s + 384 - 2641 - 3000, 15534, std::nullopt},
          {s + 384 - 2641 - 3000 + 15534, 4096, std::nullopt}}},
        {"a drifting stream's next block 4.83 s later", late},
        {"a drifting numbered stream's next block 4.83 s later", lateNumbered},
        {"stamps 6 % slow, 2.9 s ahead of now", slowAhead},
        {"stamps 6 % slow, 2.9 s ahead of now, 30 s delay", slowAhead, ringRoomAt30sFrames},
    };
    const std::vector<float> samples(48000, 0.25f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PageStreamFollower follower;
        Ledger ledger;
        ledger.now = 0;
        for (const Block &block : c.blocks) {
            ledger.now = std::max(ledger.now, block.stamp + block.nowAfterStamp);
            if (c.room)
                ledger.limit = ledger.now + *c.room;
            follower.place(block.stamp, samples.data(), block.count, &Ledger::write, &ledger,
                           ledger.timing(block.frame));
        }
        EXPECT_EQ(ledger.twice, 0);
        EXPECT_EQ(ledger.stale, 0);
        EXPECT_EQ(ledger.early, 0) << "a write reached " << double(ledger.furthest) / rate
                                   << " s past now";
    }

    // And at random: stamps in line, a little off, 55 ms off, a second off; blocks of any
    // size, some numbered, counts that skip or go back; now with the stamps or up to 2.9 s
    // behind them, and the ring's limit as a 1, 5 or 30 s delay leaves it.
    std::mt19937 random(7);
    const int64_t offs[] = {0, 0, 0, 7, -11, 2641, -2641, -3000, 48000, -48000, 120000};
    const int64_t delays[] = {48000, 240000, 1440000};
    for (int run = 0; run < 80; ++run) {
        SCOPED_TRACE(run);
        PageStreamFollower follower;
        Ledger ledger;
        int64_t stamp = origin;
        int64_t frame = 0;
        const bool numbered = run % 2 == 1;
        // The first 40 runs as fuzzing first found them; then stamps ahead of now.
        const bool ahead = run >= 40;
        const int64_t room = 1536000 - delays[size_t(run) % std::size(delays)];
        if (ahead)
            ledger.now = 0;
        for (int i = 0; i < 300; ++i) {
            const auto count = static_cast<uint32_t>(1 + random() % 6000);
            stamp += offs[random() % std::size(offs)];
            if (numbered && random() % 10 == 0)
                frame += static_cast<int64_t>(random() % 9000) - 3000;
            const int64_t lag = ahead ? -static_cast<int64_t>(random() % 139200)
                                      : static_cast<int64_t>(random() % 9600);
            ledger.now = std::max(ledger.now, stamp + lag);
            ledger.limit = ledger.now + room;
            std::optional<int64_t> index;
            if (numbered)
                index = std::max<int64_t>(frame, 0);
            follower.place(stamp, samples.data(), count, &Ledger::write, &ledger,
                           ledger.timing(index));
            stamp += count;
            frame += count;
        }
        EXPECT_EQ(ledger.twice, 0);
        EXPECT_EQ(ledger.stale, 0);
        EXPECT_EQ(ledger.early, 0) << "a write reached " << double(ledger.furthest) / rate
                                   << " s past now";
    }
}

// A page's block index is a whole number from 0 to 2^53; anything else is no index.
TEST(PageStreamFollower, ABlockIndexIsAWholeNumberAPageCanCount) {
    const struct {
        double value;
        std::optional<int64_t> index;
    } cases[] = {
        {0, 0},
        {4096, 4096},
        {9007199254740992.0, 9007199254740992},
        {-1, std::nullopt},
        {1.5, std::nullopt},
        {1.8e19, std::nullopt},
        {std::nan(""), std::nullopt},
        {INFINITY, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PageStreamFollower::sampleIndex(c.value), c.index) << c.value;
}

} // namespace
