// A page's audio clock drifts from the host clock and its stamps jitter: the page's blocks
// are resampled onto the timeline so that the stream follows its stamps without a gap, an
// overlap or a jump, and only a real discontinuity moves it at once.
#include "Services/PageStreamFollower.h"

#include "ToneChecks.h"

#include <cmath>
#include <gtest/gtest.h>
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

// A page whose audio clock runs drift (relative) off the host clock, sending 4,096-sample
// blocks stamped with the timeline frame of their first sample, give or take jitter. Its
// samples are a tone, or for telling where each one went, their own page sample numbers.
class DriftingPage {
public:
    enum class Signal { tone, numbers };

    DriftingPage(double drift, double jitterSeconds, Signal signal = Signal::tone)
        : m_drift(drift), m_jitter(-jitterSeconds, jitterSeconds), m_signal(signal) {}

    // Sends blocks until the page's samples cover seconds of host time.
    void send(double seconds, PageStreamFollower &follower, Placed &placed) {
        std::vector<float> block(pageBlock);
        while (frameOf(static_cast<double>(m_sent)) < seconds * rate) {
            for (uint32_t i = 0; i < pageBlock; ++i) {
                const auto n = static_cast<double>(m_sent + i);
                block[i] = m_signal == Signal::tone ? tone(n) : static_cast<float>(n);
            }
            const double stamp = static_cast<double>(origin) +
                                 frameOf(static_cast<double>(m_sent)) + m_jitter(m_random) * rate;
            follower.place(std::llround(stamp), block.data(), pageBlock, &Placed::write, &placed);
            m_sent += pageBlock;
        }
    }
    // From now on the page's samples belong seconds later (a stall, a track change).
    void jump(double seconds) { m_shift += seconds * rate; }
    // The page sample that belongs at placed frame index, by the stamps as they are now.
    double sampleAt(size_t index) const {
        return (static_cast<double>(index) - lead - m_shift) * (1 + m_drift);
    }

private:
    // Frames from origin where page sample n belongs.
    double frameOf(double n) const { return n / (1 + m_drift) + m_shift; }

    double m_drift;
    std::uniform_real_distribution<double> m_jitter;
    Signal m_signal;
    std::mt19937 m_random{31};
    int64_t m_sent = 0;
    double m_shift = 0;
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

TEST(PageStreamFollower, ADriftingJitteringPageClockIsFollowedWithoutAJump) {
    struct Case {
        const char *name;
        double drift;
        double jitterSeconds;
    };
    const Case cases[] = {
        {"0.2 % slow, 3 ms jitter", -0.002, 0.003}, {"0.2 % fast, 3 ms jitter", 0.002, 0.003},
        {"0.5 % slow, 3 ms jitter", -0.005, 0.003}, {"0.5 % fast, 3 ms jitter", 0.005, 0.003},
        {"0.17 % slow, smooth stamps", -0.0017, 0},
    };
    constexpr double seconds = 120;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PageStreamFollower follower;
        Placed placed(seconds + 1);
        DriftingPage page(c.drift, c.jitterSeconds);
        page.send(seconds, follower, placed);
        const size_t first = placed.first();
        const size_t end = placed.end();
        EXPECT_LT(first, size_t(0.01 * rate + lead));
        EXPECT_GT(end, size_t((seconds - 0.1) * rate));
        EXPECT_EQ(placed.holes(first, end), 0u);
        EXPECT_EQ(placed.rewritten, 0);
        EXPECT_EQ(discontinuities(span(placed.values, first, end)), 0);

        // The same stamps again, for where each sample went.
        PageStreamFollower numbered;
        Placed numbers(seconds + 1);
        DriftingPage numberingPage(c.drift, c.jitterSeconds, DriftingPage::Signal::numbers);
        numberingPage.send(seconds, numbered, numbers);
        const std::vector<double> errors = stampErrors(numbers, numberingPage, first, end);
        // Well inside the 55 ms that would anchor it afresh while it learns the clock, within
        // a couple of milliseconds once it has.
        EXPECT_LT(largest(errors), 0.025 * rate);
        EXPECT_LT(largest(errors, 90 * 4), 0.002 * rate);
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

// After 30 s of a drifting stream its stamps jump: where that leaves it beyond 55 ms off,
// the stream starts again at its stamp (ahead: a silent gap; behind: what overlaps is
// dropped), within it the loop glides over.
TEST(PageStreamFollower, OnlyAJumpBeyond55msMovesTheStreamAtOnce) {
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
            // A real jump is taken at once, a smaller one glided over within tens of seconds.
            const size_t settled = jumpedAt + static_cast<size_t>((c.real ? 0.1 : 60) * rate);
            EXPECT_LT(largest(stampErrors(placed, page, settled, end)), 0.003 * rate);
        }
    }
}

} // namespace
