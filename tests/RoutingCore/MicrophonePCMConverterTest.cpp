/*
 * Exercises MicrophonePCMConverter and the PCMBuffer storage it reads and writes. create accepts
 * only float32 input with channels and plausible rates, and returns null otherwise. The
 * converter's mono format keeps the input rate, and its output is mono at the target rate. convert
 * and convertInto take channel 0 of each capture buffer and resample it, keeping filter state
 * between calls. That is why each test feeds buffers in order from one converter and builds every
 * signal from absolute frame numbers. PCMBuffer sizes its planes from the format and frame count,
 * and it gives no storage when that size cannot be allocated.
 */
#include "MicrophonePCMConverter.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <vector>

namespace {

// The fields are, in order: common format, sample rate, channel count and interleaved flag.
PCMFormat floatFormat(double rate, int channels, bool interleaved) {
    return {PCMCommonFormat::float32, rate, channels, interleaved};
}

// A buffer whose channel c at absolute frame n holds signal(c, n).
template <typename Signal>
PCMBuffer makeBuffer(const PCMFormat &format, std::uint32_t frames, std::uint64_t firstFrame,
                     Signal signal) {
    PCMBuffer buffer(format, frames);
    // A buffer made with only a capacity has frame length 0, and
    // BuffersWithoutFloatSamplesConvertToNothing shows that such a buffer converts to nothing.
    buffer.setFrameLength(frames);
    for (int c = 0; c < format.channelCount; ++c) {
        // Interleaved data lives entirely in plane 0, with channel c of frame i at i * stride + c.
        // Planar data gives each channel its own plane, indexed by i * stride alone.
        float *plane = buffer.floatChannelData(format.interleaved ? 0 : c);
        const int stride = buffer.stride();
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Computing from firstFrame + i makes consecutive buffers continue one waveform, so
            // any seam in the output comes from the converter.
            plane[i * stride + (format.interleaved ? c : 0)] = signal(c, firstFrame + i);
        }
    }
    return buffer;
}

std::vector<float> samples(const PCMBuffer &buffer) {
    const float *data = buffer.floatChannelData(0);
    // Only plane 0 is read, for frameLength samples, because converter output is always mono and
    // non-interleaved.
    return {data, data + buffer.frameLength()};
}

float sine(double rate, double hz, std::uint64_t n) {
    // The 0.5 amplitude gives an RMS of 0.5/√2 ≈ 0.354, the value the stereo test expects.
    return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * double(n) / rate));
}

} // namespace

TEST(MicrophonePCMConverter, MakesAConverterOnlyForFloatInputWithChannelsAndRates) {
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        PCMFormat input;
        double rate;
        bool made;
    };
    // Inputs must be float32 with at least one channel and a finite input rate. The boundary cases
    // accept 1,000 Hz and 1,000,000 Hz and reject 999.9 Hz and 1,000,000.1 Hz. Target rates of 0,
    // NaN, 1 and 2,000,000 are rejected as well.
    const Case cases[] = {
        {floatFormat(44'100, 2, true), 48'000, true},
        {floatFormat(48'000, 1, false), 48'000, true},
        {floatFormat(16'000, 6, false), 48'000, true},
        {{PCMCommonFormat::int16, 48'000, 1, false}, 48'000, false},
        {{PCMCommonFormat::float64, 48'000, 1, false}, 48'000, false},
        {floatFormat(48'000, 0, false), 48'000, false},
        {floatFormat(48'000, -1, false), 48'000, false},
        {floatFormat(0, 1, false), 48'000, false},
        {floatFormat(notANumber, 1, false), 48'000, false},
        {floatFormat(inf, 1, false), 48'000, false},
        {floatFormat(48'000, 1, false), 0, false},
        {floatFormat(48'000, 1, false), notANumber, false},
        // Rates a capture device can have, 1 kHz to 1 MHz, and just beyond.
        {floatFormat(1, 8, true), 48'000, false},
        {floatFormat(999.9, 1, false), 48'000, false},
        {floatFormat(1'000, 8, true), 48'000, true},
        {floatFormat(1'000'000, 2, true), 48'000, true},
        {floatFormat(1'000'000.1, 1, false), 48'000, false},
        {floatFormat(-48'000, 1, false), 48'000, false},
        {floatFormat(48'000, 1, false), 1, false},
        {floatFormat(48'000, 1, false), 2'000'000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.input.sampleRate << " channels "
                                        << c.input.channelCount << " target " << c.rate);
        const auto converter = MicrophonePCMConverter::create(c.input, c.rate);
        EXPECT_EQ(converter != nullptr, c.made);
        if (converter) {
            // The mono format keeps the input rate and drops to one planar channel; the output
            // changes only the rate.
            EXPECT_EQ(converter->monoFormat(), floatFormat(c.input.sampleRate, 1, false));
            EXPECT_EQ(converter->outputFormat(), floatFormat(c.rate, 1, false));
        }
    }
}

TEST(MicrophonePCMConverter, StereoAt44kTakesTheLeftChannelAtFullFrameCounts) {
    const PCMFormat format = floatFormat(44'100, 2, true);
    auto converter = MicrophonePCMConverter::create(format, 48'000);
    ASSERT_TRUE(converter);
    // Left: a 1 kHz tone; right: a loud constant that must not leak into the output.
    const auto signal = [](int channel, std::uint64_t n) {
        return channel == 0 ? sine(44'100, 1000, n) : 0.9f;
    };
    std::vector<float> all;
    for (int k = 0; k < 50; ++k) {
        // 441 frames at 44.1 kHz is 10 ms, which is 480 frames at 48 kHz. Each output buffer has
        // room for 512.
        const auto out = converter->convert(makeBuffer(format, 441, k * 441ull, signal));
        ASSERT_TRUE(out) << "buffer " << k;
        EXPECT_EQ(out->frameCapacity(), 512u);
        EXPECT_EQ(out->format(), floatFormat(48'000, 1, false));
        // The first buffer is short by the resampler's look-ahead; the rest are whole.
        if (k == 0) {
            EXPECT_GT(out->frameLength(), 160u);
            EXPECT_LT(out->frameLength(), 480u);
        } else {
            EXPECT_EQ(out->frameLength(), 480u) << "buffer " << k;
        }
        const auto s = samples(*out);
        all.insert(all.end(), s.begin(), s.end());
    }
    double sum = 0;
    double squares = 0;
    // 4,800 output frames is the first 100 ms.
    const std::size_t from = 4800; // past the start-up
    for (std::size_t i = from; i < all.size(); ++i) {
        sum += all[i];
        squares += double(all[i]) * all[i];
    }
    const double count = double(all.size() - from);
    // A mean near zero shows that the right channel's constant 0.9 did not leak in. If it had
    // mixed in, the mean would shift by a large fraction of 0.9.
    EXPECT_NEAR(sum / count, 0.0, 0.01);
    EXPECT_NEAR(std::sqrt(squares / count), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(MicrophonePCMConverter, OutputIsAlignedWithTheInput) {
    // An impulse at input frame 1000 (44.1 kHz) lands at output frame 1088 (48 kHz).
    const PCMFormat format = floatFormat(44'100, 1, false);
    auto converter = MicrophonePCMConverter::create(format, 48'000);
    ASSERT_TRUE(converter);
    std::vector<float> all;
    for (int k = 0; k < 10; ++k) {
        const auto out = converter->convert(
            makeBuffer(format, 441, k * 441ull, [](int, std::uint64_t n) { return n == 1000; }));
        ASSERT_TRUE(out);
        const auto s = samples(*out);
        all.insert(all.end(), s.begin(), s.end());
    }
    std::size_t peak = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Searching by magnitude keeps the resampler's negative ringing around the impulse from
        // being missed if it were larger.
        if (std::fabs(all[i]) > std::fabs(all[peak])) {
            peak = i;
        }
    }
    // 1000 × 48,000 / 44,100 ≈ 1088.4, so the peak at 1088 shows no added delay from the
    // look-ahead.
    EXPECT_EQ(peak, 1088u);
}

TEST(MicrophonePCMConverter, NonInterleavedInputUsesTheFirstPlane) {
    const PCMFormat format = floatFormat(48'000, 2, false);
    auto converter = MicrophonePCMConverter::create(format, 48'000);
    ASSERT_TRUE(converter);
    const auto signal = [](int channel, std::uint64_t n) {
        // A constant -1 in the second plane would be obvious if the converter read the wrong
        // plane.
        return channel == 0 ? float(n % 97) / 97.0f : -1.0f;
    };
    const PCMBuffer input = makeBuffer(format, 480, 0, signal);
    const auto out = converter->convert(input);
    ASSERT_TRUE(out);
    // Equal rates pass through sample for sample, from the first buffer on.
    ASSERT_EQ(out->frameLength(), 480u);
    // The comparison is exact, so at equal rates the converter must not filter or alter any
    // sample.
    EXPECT_EQ(samples(*out),
              std::vector<float>(input.floatChannelData(0), input.floatChannelData(0) + 480));
}

TEST(MicrophonePCMConverter, KeepsItsStateFromBufferToBuffer) {
    // The same audio converted in 10 ms pieces and in one piece gives the same samples:
    // no restart, gap or click at the joins.
    const PCMFormat format = floatFormat(44'100, 1, false);
    const auto signal = [](int, std::uint64_t n) { return sine(44'100, 440, n); };
    auto pieces = MicrophonePCMConverter::create(format, 48'000);
    auto whole = MicrophonePCMConverter::create(format, 48'000);
    ASSERT_TRUE(pieces && whole);
    std::vector<float> joined;
    // Forty buffers of 441 frames total 17,640 frames, the same audio as the single buffer
    // converted below.
    for (int k = 0; k < 40; ++k) {
        const auto out = pieces->convert(makeBuffer(format, 441, k * 441ull, signal));
        ASSERT_TRUE(out);
        const auto s = samples(*out);
        joined.insert(joined.end(), s.begin(), s.end());
    }
    const auto once = whole->convert(makeBuffer(format, 40 * 441, 0, signal));
    ASSERT_TRUE(once);
    const auto reference = samples(*once);
    // The single pass may give up to two frames fewer than the joined pieces. Only the frames both
    // runs produced are compared.
    ASSERT_GE(reference.size(), joined.size() - 2);
    for (std::size_t i = 0; i < std::min(joined.size(), reference.size()); ++i) {
        ASSERT_NEAR(joined[i], reference[i], 1e-5) << "frame " << i;
    }
}

TEST(MicrophonePCMConverter, ConvertingIntoTheCallersStorageGivesTheSameSamples) {
    // The capture callback's form: interleaved samples in, into a buffer it made at start.
    struct Case {
        double rate;
        int channels;
    };
    const Case cases[] = {{44'100, 2}, {48'000, 2}, {16'000, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        const PCMFormat format = floatFormat(c.rate, c.channels, true);
        const auto signal = [&](int channel, std::uint64_t n) {
            return channel == 0 ? sine(c.rate, 440, n) : 0.9f;
        };
        auto allocating = MicrophonePCMConverter::create(format, 48'000);
        auto inPlace = MicrophonePCMConverter::create(format, 48'000);
        ASSERT_TRUE(allocating && inPlace);
        // Each buffer holds 10 ms: 441, 480 or 160 frames for the three rates.
        const auto frames = static_cast<std::uint32_t>(c.rate / 100);
        // Storage is sized once, before the loop, from outputCapacityFor and reused for every
        // buffer, as the capture callback would use it.
        std::vector<float> storage(inPlace->outputCapacityFor(frames));
        for (int k = 0; k < 20; ++k) {
            const PCMBuffer input = makeBuffer(format, frames, k * std::uint64_t(frames), signal);
            // None: the resampler yielded nothing yet.
            const auto expected = allocating->convert(input);
            const std::uint32_t made =
                inPlace->convertInto(input.floatChannelData(0), frames, std::uint32_t(c.channels),
                                     storage.data(), std::uint32_t(storage.size()));
            // When convert yields nothing, convertInto must write zero frames.
            EXPECT_EQ(std::vector<float>(storage.begin(), storage.begin() + made),
                      expected ? samples(*expected) : std::vector<float>());
        }
    }
}

TEST(MicrophonePCMConverter, KeepsFrameCountsAcrossRatesAndBufferSizes) {
    struct Case {
        double rate;
        std::uint32_t frames;
    };
    const Case cases[] = {{8'000, 80},     {16'000, 160}, {22'050, 220}, {32'000, 512},
                          {44'100, 1024},  {88'200, 882}, {96'000, 960}, {96'000, 128},
                          {192'000, 1920}, {48'000, 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames");
        const PCMFormat format = floatFormat(c.rate, 1, false);
        auto converter = MicrophonePCMConverter::create(format, 48'000);
        ASSERT_TRUE(converter);
        // share is the expected output per buffer. For example, 220 frames at 22,050 Hz give
        // 48,000 × 220 / 22,050 ≈ 478.9 frames.
        const double share = 48'000.0 * c.frames / c.rate;
        double in = 0;
        double out = 0;
        for (int k = 0; k < 300; ++k) {
            const auto converted = converter->convert(
                makeBuffer(format, c.frames, k * std::uint64_t(c.frames),
                           [&](int, std::uint64_t n) { return sine(c.rate, 300, n); }));
            in += c.frames;
            const double produced = converted ? converted->frameLength() : 0;
            out += produced;
            // The first ten buffers are skipped while the filter's look-ahead fills; after that,
            // each buffer must stay within one frame of its share.
            if (k >= 10) {
                ASSERT_TRUE(converted);
                EXPECT_LE(std::fabs(produced - share), 1.0) << "buffer " << k;
            }
        }
        // What is still held back is the filter's look-ahead: a fixed number of input
        // frames, well inside the 50 ms after which the microphone tap resynchronises.
        const double heldBack = in * 48'000 / c.rate - out;
        EXPECT_GE(heldBack, -1.0);
        EXPECT_LT(heldBack, 48'000 * 0.035);
    }
}

TEST(MicrophonePCMConverter, BuffersWithoutFloatSamplesConvertToNothing) {
    auto converter = MicrophonePCMConverter::create(floatFormat(48'000, 1, false), 48'000);
    ASSERT_TRUE(converter);
    // This buffer has capacity for 480 frames but frame length 0.
    EXPECT_FALSE(converter->convert(PCMBuffer(floatFormat(48'000, 1, false), 480)));
    PCMBuffer integers({PCMCommonFormat::int16, 48'000, 1, false}, 480);
    integers.setFrameLength(480);
    EXPECT_FALSE(converter->convert(integers));
    PCMBuffer noChannels(floatFormat(48'000, 0, false), 480);
    noChannels.setFrameLength(480);
    EXPECT_FALSE(converter->convert(noChannels));
    // Still converts normally afterwards.
    PCMBuffer good(floatFormat(48'000, 1, false), 480);
    good.setFrameLength(480);
    const auto out = converter->convert(good);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frameLength(), 480u);
}

TEST(PCMBuffer, SizesPastTheAddressRangeGiveNoStorage) {
    constexpr int maxChannels = std::numeric_limits<int>::max();
    constexpr std::uint32_t maxFrames = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        PCMFormat format;
        std::uint32_t frames;
        int planes;
    };
    const Case cases[] = {
        {floatFormat(48'000, 2, true), 480, 1},
        {floatFormat(48'000, 3, false), 480, 3},
        {{PCMCommonFormat::int16, 48'000, 1, false}, 1, 1},
        // Bytes wrap to exactly 0.
        {{PCMCommonFormat::float64, 48'000, 1 << 30, true}, 1u << 31, 0},
        {floatFormat(48'000, maxChannels, true), maxFrames, 0},
        {floatFormat(48'000, maxChannels, false), maxFrames, 0},
        // Fits in 64 bits but not in any vector.
        {{PCMCommonFormat::float64, 48'000, 1 << 29, true}, 1u << 31, 0},
    };
    auto converter = MicrophonePCMConverter::create(floatFormat(48'000, 1, false), 48'000);
    ASSERT_TRUE(converter);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.format.channelCount << " channels, " << c.frames << " frames");
        PCMBuffer buffer(c.format, c.frames);
        buffer.setFrameLength(c.frames);
        EXPECT_EQ(buffer.planeCount(), c.planes);
        for (int plane = 0; plane < c.planes; ++plane) {
            EXPECT_NE(buffer.planeData(plane), nullptr);
        }
        if (c.planes == 0) {
            // A buffer without storage reports zero capacity even after setFrameLength. It gives
            // null plane pointers and converts to nothing.
            EXPECT_EQ(buffer.frameCapacity(), 0u);
            EXPECT_EQ(buffer.frameLength(), 0u);
            EXPECT_EQ(buffer.planeData(0), nullptr);
            EXPECT_EQ(buffer.floatChannelData(0), nullptr);
            EXPECT_FALSE(converter->convert(buffer));
        }
    }
}

TEST(MicrophonePCMConverter, ABadSampleDoesNotSpoilLaterBuffers) {
    const PCMFormat format = floatFormat(44'100, 1, false);
    auto converter = MicrophonePCMConverter::create(format, 48'000);
    ASSERT_TRUE(converter);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (int k = 0; k < 10; ++k) {
        const auto out =
            converter->convert(makeBuffer(format, 441, k * 441ull, [&](int, std::uint64_t n) {
                // In buffer 3 only, frames 0 to 2 are NaN, +inf and -inf; n % 441 is the frame's
                // index within its buffer.
                return k == 3 && n % 441 < 3 ? bad[n % 441] : sine(44'100, 500, n);
            }));
        ASSERT_TRUE(out);
        for (float s : samples(*out)) {
            // Every output sample must be finite, including those from buffer 3 and all later
            // buffers, so the bad input must not stay in the resampler's history.
            ASSERT_TRUE(std::isfinite(s)) << "buffer " << k;
        }
    }
}
