#pragma once

#include "PCMBuffer.h"

#include <memory>
#include <optional>

struct soxr;

// Turns each microphone buffer, whatever its rate and channel count, into mono 32-bit
// float at the target rate (48 kHz for the media timeline). One per capture stream; the
// resampler keeps its state from one buffer to the next, so consecutive buffers join
// without clicks. Called from the capture thread only; allocates per call.
class MicrophonePCMConverter {
public:
    // None unless the input is 32-bit float with at least one channel and both rates are
    // finite and above 0.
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

    const PCMFormat &monoFormat() const { return m_monoFormat; }
    const PCMFormat &outputFormat() const { return m_outputFormat; }

private:
    MicrophonePCMConverter(const PCMFormat &monoFormat, const PCMFormat &outputFormat,
                           soxr *converter);

    PCMFormat m_monoFormat;
    PCMFormat m_outputFormat;
    soxr *m_converter;
};
