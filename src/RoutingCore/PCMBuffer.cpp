/*
 * Works out the byte layout of a PCM buffer from its format and allocates one zeroed block split
 * into equal planes. The constructor sizes each plane as frames × stride × bytes per sample and
 * the block as that times planeCount. If that size overflows, it marks the buffer unsized with
 * zero capacity, so planeCount is 0 and every plane accessor returns null. planeData offsets into
 * the block by plane index; floatChannelData reinterprets that pointer only for float32.
 */
#include "PCMBuffer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

// Any value not listed, otherFormat included, falls out of the switch to 0, which planeCount
// treats as having no storage.
int PCMFormat::bytesPerSample() const {
    switch (commonFormat) {
    case PCMCommonFormat::float32:
    case PCMCommonFormat::int32:
        return 4;
    case PCMCommonFormat::float64:
        return 8;
    case PCMCommonFormat::int16:
        return 2;
    case PCMCommonFormat::otherFormat:
        break;
    }
    return 0;
}

PCMBuffer::PCMBuffer(const PCMFormat &format, std::uint32_t frameCapacity)
    : m_format(format), m_frameCapacity(frameCapacity) {
    // Clamping to 0 keeps the size_t casts below from turning a negative count into a huge size,
    // and makes planeCount 0.
    m_format.channelCount = std::max(m_format.channelCount, 0);
    // Checked, so a size past the address range gives no storage instead of a short one.
    std::size_t plane = 0;
    std::size_t total = 0;
    // For example, 48000 frames of stereo float32: interleaved gives 48000 × 2 × 4 = 384000 bytes
    // in 1 plane; non-interleaved gives 192000 bytes × 2 planes, the same total.
    if (__builtin_mul_overflow(static_cast<std::size_t>(m_frameCapacity),
                               static_cast<std::size_t>(stride()), &plane) ||
        __builtin_mul_overflow(plane, static_cast<std::size_t>(m_format.bytesPerSample()),
                               &plane) ||
        __builtin_mul_overflow(plane, static_cast<std::size_t>(planeCount()), &total) ||
        total > static_cast<std::size_t>(PTRDIFF_MAX)) {
        // The zero capacity keeps setFrameLength at 0, and m_unsized makes planeCount 0 so no
        // plane pointer is handed out.
        m_frameCapacity = 0;
        m_unsized = true;
        return;
    }
    m_storage.resize(total);
}

void PCMBuffer::setFrameLength(std::uint32_t frames) {
    m_frameLength = std::min(frames, m_frameCapacity);
}

int PCMBuffer::planeCount() const {
    if (m_unsized || m_format.channelCount < 1 || m_format.bytesPerSample() == 0) {
        return 0;
    }
    return m_format.interleaved ? 1 : m_format.channelCount;
}

int PCMBuffer::stride() const {
    return m_format.interleaved ? std::max(m_format.channelCount, 1) : 1;
}

// Unchecked, which holds because the constructor either proved this product fits or set the
// capacity to 0.
std::size_t PCMBuffer::planeBytes() const {
    return static_cast<std::size_t>(m_frameCapacity) * static_cast<std::size_t>(stride()) *
           static_cast<std::size_t>(m_format.bytesPerSample());
}

std::byte *PCMBuffer::planeData(int plane) {
    // Delegates to the const overload so the bounds check lives in one place.
    return const_cast<std::byte *>(std::as_const(*this).planeData(plane));
}

const std::byte *PCMBuffer::planeData(int plane) const {
    if (plane < 0 || plane >= planeCount()) {
        return nullptr;
    }
    // For example, plane 1 of the non-interleaved stereo buffer above starts at byte 192000.
    return m_storage.data() + planeBytes() * static_cast<std::size_t>(plane);
}

float *PCMBuffer::floatChannelData(int plane) {
    return const_cast<float *>(std::as_const(*this).floatChannelData(plane));
}

const float *PCMBuffer::floatChannelData(int plane) const {
    if (m_format.commonFormat != PCMCommonFormat::float32) {
        return nullptr;
    }
    return reinterpret_cast<const float *>(planeData(plane));
}
