#include "Platform/Camera/PipeWireCameraBuffer.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <spa/buffer/buffer.h>
#include <sys/stat.h>

namespace PipeWireCameraBuffer {

namespace {

// The chunk lies in the producer's memory: each field is read once.
spa_chunk readOnce(const spa_chunk &shared) {
    const volatile spa_chunk &chunk = shared;
    spa_chunk out{};
    out.offset = chunk.offset;
    out.size = chunk.size;
    out.stride = chunk.stride;
    out.flags = chunk.flags;
    return out;
}

bool fileHolds(const spa_data &d, bool mustBeSealed) {
    struct stat st {};
    if (d.fd < 0 || ::fstat(int(d.fd), &st) != 0 || st.st_size < 0)
        return false;
    if (mustBeSealed) {
        const int seals = ::fcntl(int(d.fd), F_GET_SEALS);
        if (seals < 0 || (seals & F_SEAL_SHRINK) == 0)
            return false;
    }
    return uint64_t(st.st_size) >= uint64_t(d.mapoffset) + uint64_t(d.maxsize);
}

struct Block {
    const uint8_t *data = nullptr;
    spa_chunk chunk{};
};

std::optional<Block> usableBlock(const spa_buffer &buffer, uint32_t index) {
    if (index >= buffer.n_datas)
        return std::nullopt;
    const spa_data &d = buffer.datas[index];
    if (!d.data || !d.chunk)
        return std::nullopt;
    const spa_chunk chunk = readOnce(*d.chunk);
    if (chunk.size == 0 || chunk.offset >= d.maxsize || chunk.size > d.maxsize - chunk.offset)
        return std::nullopt;
    return Block{static_cast<const uint8_t *>(d.data) + chunk.offset, chunk};
}

int64_t defaultStride(CameraPixelFormat format, int width) {
    switch (format) {
    case CameraPixelFormat::yuyv:
        return int64_t(width) * 2;
    case CameraPixelFormat::bgrx:
    case CameraPixelFormat::rgbx:
        return int64_t(width) * 4;
    default:
        return width;
    }
}

} // namespace

bool isBacked(const spa_buffer &buffer) {
    for (uint32_t i = 0; i < buffer.n_datas; ++i) {
        const spa_data &d = buffer.datas[i];
        if (!d.data)
            continue; // never read
        switch (d.type) {
        case SPA_DATA_MemPtr:
            break;
        case SPA_DATA_MemFd:
            if (!fileHolds(d, true))
                return false;
            break;
        case SPA_DATA_DmaBuf:
            if (!fileHolds(d, false))
                return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

bool copyPicture(const spa_buffer &buffer, CameraPixelFormat format, int width, int height,
                 std::vector<uint8_t> &copy, RawCameraPicture &picture) {
    picture = RawCameraPicture{};
    if (width <= 0 || height <= 0)
        return false;
    const bool nv12 = format == CameraPixelFormat::nv12;
    const bool planar = nv12 || format == CameraPixelFormat::i420;
    // Planar cameras may send each plane in a block of its own (NV12: Y, UV; I420: Y, U, V).
    const uint32_t planes = planar && buffer.n_datas >= 2 ? (nv12 ? 2 : 3) : 1;
    std::array<Block, 3> blocks{};
    std::size_t total = 0;
    for (uint32_t i = 0; i < planes; ++i) {
        const std::optional<Block> block = usableBlock(buffer, i);
        if (!block)
            return false;
        blocks[i] = *block;
        total += block->chunk.size;
    }
    copy.resize(total);
    std::size_t at = 0;
    for (uint32_t i = 0; i < planes; ++i) {
        std::memcpy(copy.data() + at, blocks[i].data, blocks[i].chunk.size);
        blocks[i].data = copy.data() + at;
        at += blocks[i].chunk.size;
    }
    const int64_t stride =
        blocks[0].chunk.stride > 0 ? blocks[0].chunk.stride : defaultStride(format, width);
    if (stride > INT32_MAX)
        return false;
    picture.pixelFormat = format;
    picture.width = width;
    picture.height = height;
    picture.data = blocks[0].data;
    picture.size = blocks[0].chunk.size;
    picture.stride = int(stride);
    if (planes > 1) {
        const int chromaWidth = (width + 1) / 2;
        for (uint32_t i = 1; i < planes; ++i)
            picture.planes[i - 1] = {blocks[i].data, blocks[i].chunk.size,
                                     blocks[i].chunk.stride > 0
                                         ? blocks[i].chunk.stride
                                         : (nv12 ? 2 * chromaWidth : chromaWidth)};
        picture.separatePlanes = int(planes) - 1;
    }
    return true;
}

} // namespace PipeWireCameraBuffer
