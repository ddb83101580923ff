#pragma once

#include "PCMBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct soxr;

// Turns each microphone buffer, whatever its rate and channel count, into mono 32-bit
// float at the target rate (48 kHz for the media timeline). One per capture stream; the
// resampler keeps its state from one buffer to the next, so consecutive buffers join
// without clicks. Called from the capture thread only; convert() allocates per call,
// convertInto() never does (the resampler's storage is all made at creation).
class MicrophonePCMConverter {
public:
    // None unless the input is 32-bit float with at least one channel and both rates are
    // from 1 kHz to 1 MHz.
    static std::unique_ptr<MicrophonePCMConverter> create(const PCMFormat &inputFormat,
                                                          double sampleRate);
    ~MicrophonePCMConverter();
    MicrophonePCMConverter(const MicrophonePCMConverter &) = delete;
    MicrophonePCMConverter &operator=(const MicrophonePCMConverter &) = delete;

    // The first channel of buffer at the target rate; none when the buffer is empty or
    // holds no float samples, or when the resampler yields nothing. The output is aligned
    // with the input: the resampler's look-ahead makes the first buffer shorter instead
    // of adding leading silence, and every later one has its full share of frames.
    std::optional<PCMBuffer> convert(const PCMBuffer &buffer);

    // The most input frames one convertInto() call takes.
    static constexpr std::uint32_t maxInputFrames = 4096;
    // The output room convertInto() needs for frames of input.
    std::uint32_t outputCapacityFor(std::uint32_t frames) const noexcept;
    // The same as convert() into the caller's storage, for a real-time callback: no
    // allocation, no lock. input holds frames (at most maxInputFrames) frames of stride
    // interleaved samples; output has room for outputCapacityFor(frames). Returns the
    // frames written, 0 when the resampler yields nothing or fails.
    std::uint32_t convertInto(const float *input, std::uint32_t frames, std::uint32_t stride,
                              float *output, std::uint32_t capacity) noexcept;

    const PCMFormat &monoFormat() const { return m_monoFormat; }
    const PCMFormat &outputFormat() const { return m_outputFormat; }

private:
    MicrophonePCMConverter(const PCMFormat &monoFormat, const PCMFormat &outputFormat,
                           soxr *converter);
    bool prime();

    PCMFormat m_monoFormat;
    PCMFormat m_outputFormat;
    soxr *m_converter;
    std::vector<float> m_mono; // maxInputFrames, made once
    std::uint32_t m_skip = 0;  // output frames of the priming still to drop
};
