#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The sample type shared by every channel of a buffer.
enum class PCMCommonFormat { otherFormat, float32, float64, int16, int32 };

// Layout of linear PCM audio: rate, channels and whether channels share one plane.
struct PCMFormat {
    PCMCommonFormat commonFormat = PCMCommonFormat::float32;
    double sampleRate = 0;
    int channelCount = 0;
    bool interleaved = false;

    bool operator==(const PCMFormat &) const = default;

    // Bytes of one sample of one channel; 0 for an unknown sample type.
    int bytesPerSample() const;
};

// A block of captured or converted audio: frameCapacity frames of storage, of which the
// first frameLength hold samples. Interleaved audio lives in one plane (channel samples
// side by side); otherwise each channel has a plane of its own.
class PCMBuffer {
public:
    // Storage for frameCapacity frames, zeroed; frameLength starts at 0. A format with no
    // channels or an unknown sample type has no planes; so has a size too large to address,
    // which also leaves the capacity at 0.
    PCMBuffer(const PCMFormat &format, std::uint32_t frameCapacity);

    const PCMFormat &format() const { return m_format; }
    std::uint32_t frameCapacity() const { return m_frameCapacity; }
    std::uint32_t frameLength() const { return m_frameLength; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    // 1 for interleaved audio, else one plane per channel; 0 without storage.
    int planeCount() const;
    // Samples from one frame to the next within a plane.
    int stride() const;

    // The samples of a plane; null when the plane does not exist.
    std::byte *planeData(int plane);
    const std::byte *planeData(int plane) const;
    // The same for 32-bit float audio; null for any other sample type.
    float *floatChannelData(int plane);
    const float *floatChannelData(int plane) const;

private:
    std::size_t planeBytes() const;

    PCMFormat m_format;
    std::uint32_t m_frameCapacity = 0;
    std::uint32_t m_frameLength = 0;
    bool m_unsized = false;
    std::vector<std::byte> m_storage;
};
