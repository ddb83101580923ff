#include "MicrophonePCMConverter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <soxr.h>

namespace {

// Rates a capture device can have. Far outside them the resampler's set-up runs for ever
// (1 Hz to 48 kHz) or its storage grows past reason.
bool usableRate(double rate) {
    return rate >= 1'000 && rate <= 1'000'000;
}

soxr_t makeResampler(double inputRate, double outputRate) {
    // The variable-rate engine filters sample by sample, so every buffer yields its full
    // share of output; the block engine would hold whole blocks back and answer some
    // 10 ms buffers with nothing. Equal rates use the block engine, which then copies
    // the samples through unchanged and without delay.
    const unsigned long flags = inputRate == outputRate ? 0 : SOXR_VR;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, flags);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    if (error != nullptr) {
        soxr_delete(resampler);
        return nullptr;
    }
    return resampler;
}

} // namespace

std::unique_ptr<MicrophonePCMConverter> MicrophonePCMConverter::create(const PCMFormat &inputFormat,
                                                                       double sampleRate) {
    if (inputFormat.commonFormat != PCMCommonFormat::float32 || inputFormat.channelCount < 1 ||
        !usableRate(inputFormat.sampleRate) || !usableRate(sampleRate)) {
        return nullptr;
    }
    const PCMFormat monoFormat{PCMCommonFormat::float32, inputFormat.sampleRate, 1, false};
    const PCMFormat outputFormat{PCMCommonFormat::float32, sampleRate, 1, false};
    soxr_t resampler = makeResampler(monoFormat.sampleRate, outputFormat.sampleRate);
    if (resampler == nullptr) {
        return nullptr;
    }
    std::unique_ptr<MicrophonePCMConverter> converter(
        new MicrophonePCMConverter(monoFormat, outputFormat, resampler));
    if (monoFormat.sampleRate != outputFormat.sampleRate && !converter->prime()) {
        return nullptr;
    }
    return converter;
}

// The resampler makes its storage as it first needs it: through its first fraction of a
// second, and again whenever a buffer finds its queues fuller than before (how full they
// are depends on the lengths of the buffers before it, and they only grow). A second of
// silence in the largest pieces a call takes, then runs of short pieces each ending in a
// largest one, make all of it here, before the stream runs, so the capture thread never
// allocates. The silence is then owed as output, and the first calls drop it.
bool MicrophonePCMConverter::prime() {
    const auto second =
        static_cast<std::uint32_t>(std::clamp(std::round(m_monoFormat.sampleRate), 1.0, 1e6));
    std::vector<std::uint32_t> pieces;
    for (std::uint32_t done = 0; done < second;) {
        pieces.push_back(std::min(second - done, maxInputFrames));
        done += pieces.back();
    }
    for (const std::uint32_t shortPiece : {1u, 2u, 3u, 7u, 13u, 64u, 80u, 160u, 256u, 333u, 441u,
                                           480u, 512u, 1000u, 1024u, 2047u, 2048u, 4095u}) {
        for (std::uint32_t done = 0; done < 2 * maxInputFrames; done += shortPiece)
            pieces.push_back(shortPiece);
        pieces.insert(pieces.end(), 2, maxInputFrames);
    }
    std::vector<float> silence(maxInputFrames, 0.0f);
    std::vector<float> output(outputCapacityFor(maxInputFrames));
    double fed = 0;
    double produced = 0;
    for (const std::uint32_t piece : pieces) {
        produced += convertInto(silence.data(), piece, 1, output.data(),
                                static_cast<std::uint32_t>(output.size()));
        fed += piece;
    }
    // The input's share of output, of which what has not come yet comes first.
    const double owed =
        std::round(fed * m_outputFormat.sampleRate / m_monoFormat.sampleRate) - produced;
    if (!(owed >= 0) || owed > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    m_skip = static_cast<std::uint32_t>(owed);
    return true;
}

MicrophonePCMConverter::MicrophonePCMConverter(const PCMFormat &monoFormat,
                                               const PCMFormat &outputFormat, soxr *converter)
    : m_monoFormat(monoFormat), m_outputFormat(outputFormat), m_converter(converter),
      m_mono(maxInputFrames) {}

MicrophonePCMConverter::~MicrophonePCMConverter() {
    soxr_delete(m_converter);
}

std::uint32_t MicrophonePCMConverter::outputCapacityFor(std::uint32_t frames) const noexcept {
    const double capacity =
        std::ceil(m_outputFormat.sampleRate * frames / m_monoFormat.sampleRate) + 32;
    return capacity <= std::numeric_limits<std::uint32_t>::max()
               ? static_cast<std::uint32_t>(capacity)
               : std::numeric_limits<std::uint32_t>::max();
}

std::optional<PCMBuffer> MicrophonePCMConverter::convert(const PCMBuffer &buffer) {
    const std::uint32_t frames = buffer.frameLength();
    const float *input = buffer.floatChannelData(0);
    if (frames == 0 || input == nullptr) {
        return std::nullopt;
    }
    // Room for each piece that convertInto() takes.
    double capacity = 0;
    for (std::uint32_t piece = 0; piece < frames; piece += maxInputFrames) {
        capacity += outputCapacityFor(std::min(frames - piece, maxInputFrames));
    }
    if (!(capacity <= std::numeric_limits<std::uint32_t>::max())) {
        return std::nullopt;
    }
    PCMBuffer output(m_outputFormat, static_cast<std::uint32_t>(capacity));
    const auto stride = static_cast<std::uint32_t>(buffer.stride());
    float *out = output.floatChannelData(0);
    std::uint32_t produced = 0;
    for (std::uint32_t consumed = 0; consumed < frames;) {
        const std::uint32_t piece = std::min(frames - consumed, maxInputFrames);
        const std::uint32_t room = output.frameCapacity() - produced;
        if (outputCapacityFor(piece) > room) {
            return std::nullopt;
        }
        const std::uint32_t made = convertInto(input + static_cast<std::size_t>(consumed) * stride,
                                               piece, stride, out + produced, room);
        produced += made;
        consumed += piece;
    }
    if (produced == 0) {
        return std::nullopt;
    }
    output.setFrameLength(produced);
    return output;
}

std::uint32_t MicrophonePCMConverter::convertInto(const float *input, std::uint32_t frames,
                                                  std::uint32_t stride, float *output,
                                                  std::uint32_t capacity) noexcept {
    if (frames == 0 || input == nullptr || output == nullptr || stride == 0 ||
        frames > maxInputFrames) {
        return 0;
    }
    float *monoSamples = m_mono.data();
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float sample = input[static_cast<std::size_t>(i) * stride];
        // The resampler remembers its input: one bad sample would spoil the buffers after it.
        monoSamples[i] = std::isfinite(sample) ? sample : 0.0f;
    }
    if (m_monoFormat.sampleRate == m_outputFormat.sampleRate) {
        // Nothing to resample: the samples go through as they are, without delay.
        const std::uint32_t count = std::min(frames, capacity);
        std::copy_n(monoSamples, count, output);
        return count;
    }

    // The stream is never ended, so the resampler carries its state to the next buffer.
    // It takes only as much input as the output has room for; feed it until all is used.
    std::size_t consumed = 0;
    std::size_t produced = 0;
    while (consumed < frames) {
        std::size_t inputDone = 0;
        std::size_t outputDone = 0;
        const soxr_error_t error =
            soxr_process(m_converter, monoSamples + consumed, frames - consumed, &inputDone,
                         output + produced, capacity - produced, &outputDone);
        if (error != nullptr) {
            return 0;
        }
        consumed += inputDone;
        produced += outputDone;
        if (inputDone == 0 && outputDone == 0) {
            break;
        }
    }
    if (m_skip > 0) {
        // The priming's silence, still coming out ahead of the stream.
        const std::size_t skipped = std::min<std::size_t>(m_skip, produced);
        std::copy(output + skipped, output + produced, output);
        produced -= skipped;
        m_skip -= static_cast<std::uint32_t>(skipped);
    }
    return static_cast<std::uint32_t>(produced);
}
