#include "Platform/Camera/PipeWireCameraBuffer.h"

#include <algorithm>
#include <array>
#include <climits>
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

int64_t defaultStride(CameraPixelFormat format, int64_t width) {
    switch (format) {
    case CameraPixelFormat::yuyv:
        return width * 2;
    case CameraPixelFormat::bgrx:
    case CameraPixelFormat::rgbx:
        return width * 4;
    default:
        return width;
    }
}

// A compressed picture larger than this is no camera's frame.
constexpr uint64_t kMaxCompressedBytes = 64u << 20;

// Rows of a plane as the conversion reads them: `rows` rows `stride` apart from `from`, of
// which `readBytes` each are read (at least `rowBytes` lie in each row).
struct PlaneRows {
    const uint8_t *from = nullptr;
    uint64_t available = 0; // bytes of the block from `from` on
    int64_t stride = 0;
    int64_t rowBytes = 0;
    int64_t readBytes = 0;
    int64_t rows = 0;

    bool held() const {
        return rows > 0 && readBytes > 0 && stride >= rowBytes && stride <= INT32_MAX &&
               uint64_t(stride) * uint64_t(rows - 1) + uint64_t(readBytes) <= available;
    }
    uint64_t copiedBytes() const { return uint64_t(readBytes) * uint64_t(rows); }
};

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
    const int64_t w = width, h = height;
    const int64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const bool nv12 = format == CameraPixelFormat::nv12;
    const bool planar = nv12 || format == CameraPixelFormat::i420;
    // Planar cameras may send each plane in a block of its own (NV12: Y, UV; I420: Y, U, V).
    const uint32_t blockCount = planar && buffer.n_datas >= 2 ? (nv12 ? 2 : 3) : 1;
    std::array<Block, 3> blocks{};
    for (uint32_t i = 0; i < blockCount; ++i) {
        const std::optional<Block> block = usableBlock(buffer, i);
        if (!block)
            return false;
        blocks[i] = *block;
    }
    picture.pixelFormat = format;
    picture.width = width;
    picture.height = height;

    if (format == CameraPixelFormat::mjpeg) {
        // Its size is the compressed picture's; a claim past any picture's is no frame.
        const uint64_t size = blocks[0].chunk.size;
        if (size > std::min(kMaxCompressedBytes, uint64_t(w) * uint64_t(h) * 4 + 65536))
            return false;
        copy.assign(blocks[0].data, blocks[0].data + size);
        picture.data = copy.data();
        picture.size = copy.size();
        return true;
    }

    // Only the rows the conversion reads are copied, packed, whatever size the chunk claims.
    const auto strideOf = [&](uint32_t i, int64_t fallback) {
        return blocks[i].chunk.stride > 0 ? int64_t(blocks[i].chunk.stride) : fallback;
    };
    std::array<PlaneRows, 3> planes{};
    uint32_t planeCount = 1;
    const int64_t stride = strideOf(0, defaultStride(format, w));
    const uint64_t firstBlock = blocks[0].chunk.size;
    switch (format) {
    case CameraPixelFormat::yuyv:
        // Read in whole macropixels (two pixels, four bytes), also for an odd width.
        planes[0] = {blocks[0].data, firstBlock, stride, w * 2, cw * 4, h};
        break;
    case CameraPixelFormat::bgrx:
    case CameraPixelFormat::rgbx:
        planes[0] = {blocks[0].data, firstBlock, stride, w * 4, w * 4, h};
        break;
    case CameraPixelFormat::nv12:
    case CameraPixelFormat::i420: {
        planeCount = nv12 ? 2 : 3;
        planes[0] = {blocks[0].data, firstBlock, stride, w, w, h};
        const int64_t chromaRow = nv12 ? 2 * cw : cw;
        if (blockCount > 1) {
            for (uint32_t i = 1; i < planeCount; ++i)
                planes[i] = {blocks[i].data,
                             blocks[i].chunk.size,
                             strideOf(i, chromaRow),
                             chromaRow,
                             chromaRow,
                             ch};
        } else {
            // Behind the whole luma plane: NV12's UV at the luma's stride, I420's U and V at
            // half of it (rounded up).
            const int64_t chromaStride = nv12 ? stride : (stride + 1) / 2;
            uint64_t at = uint64_t(stride) * uint64_t(h);
            for (uint32_t i = 1; i < planeCount; ++i) {
                if (at > firstBlock)
                    return false;
                planes[i] = {blocks[0].data + at, firstBlock - at, chromaStride,
                             chromaRow,           chromaRow,       ch};
                at += uint64_t(chromaStride) * uint64_t(ch);
            }
        }
        break;
    }
    default:
        return false;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < planeCount; ++i) {
        if (!planes[i].held())
            return false;
        total += planes[i].copiedBytes();
    }
    copy.resize(std::size_t(total));
    std::array<CameraPlane, 3> copied{};
    uint8_t *to = copy.data();
    for (uint32_t i = 0; i < planeCount; ++i) {
        const PlaneRows &p = planes[i];
        copied[i] = {to, std::size_t(p.copiedBytes()), int(p.readBytes)};
        for (int64_t y = 0; y < p.rows; ++y) {
            std::memcpy(to, p.from + uint64_t(y) * uint64_t(p.stride), std::size_t(p.readBytes));
            to += p.readBytes;
        }
    }
    picture.data = copied[0].data;
    picture.size = copied[0].size;
    picture.stride = copied[0].stride;
    if (planeCount > 1) {
        picture.planes[0] = copied[1];
        picture.planes[1] = copied[2];
        picture.separatePlanes = int(planeCount) - 1;
    }
    return true;
}

} // namespace PipeWireCameraBuffer
