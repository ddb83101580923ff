// A PipeWire camera's buffers as a hostile producer fills them, around the code that turns them
// into pictures: sizes that lie, files shorter than they claim, blocks that go missing and
// frames rewritten while they are read. Every picture's bytes end where an unreadable page
// begins, so a read past them kills the test.
#include "Platform/Camera/PipeWireCameraBuffer.h"
#include "Services/CameraCapture.h"
#include "Services/JpegCodec.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <spa/buffer/buffer.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Bytes whose end touches an unreadable page.
class GuardedBytes {
public:
    GuardedBytes(std::size_t size, uint8_t fill) {
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        m_length = (size + page - 1) / page * page + page;
        void *base =
            ::mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            throw std::runtime_error("mmap");
        m_base = static_cast<uint8_t *>(base);
        ::mprotect(m_base + m_length - page, page, PROT_NONE);
        data = m_base + m_length - page - size;
        std::memset(data, fill, size);
    }
    ~GuardedBytes() { ::munmap(m_base, m_length); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    uint8_t *data = nullptr;

private:
    uint8_t *m_base = nullptr;
    std::size_t m_length = 0;
};

// A memfd of `size` bytes mapped for `mapped` bytes, as PipeWire maps what a producer claims.
class SharedBlock {
public:
    SharedBlock(std::size_t size, std::size_t mapped, bool sealed) : mapped(mapped) {
        fd = ::memfd_create("camera-buffer-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0)
            throw std::runtime_error("memfd");
        if (sealed && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            throw std::runtime_error("seal");
        void *at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED)
            throw std::runtime_error("mmap");
        data = static_cast<uint8_t *>(at);
    }
    ~SharedBlock() {
        ::munmap(data, mapped);
        ::close(fd);
    }
    SharedBlock(const SharedBlock &) = delete;
    SharedBlock &operator=(const SharedBlock &) = delete;

    int fd = -1;
    std::size_t mapped;
    uint8_t *data = nullptr;
};

// A buffer of up to three blocks as pw_stream hands it over.
struct Buffer {
    void add(uint32_t type, int fd, void *data, uint32_t maxsize, spa_chunk chunk,
             uint32_t mapoffset = 0) {
        const std::size_t i = buffer.n_datas++;
        chunks[i] = chunk;
        datas[i] = spa_data{type, 0, int64_t(fd), mapoffset, maxsize, data, &chunks[i]};
    }
    spa_chunk chunks[3]{};
    spa_data datas[3]{};
    spa_buffer buffer{0, 0, nullptr, datas};
};

std::optional<CapturedVideoFrame> convert(const RawCameraPicture &picture) {
    return CameraCapture::convert(picture, 1.0);
}

// Each picture's size checked in the units its conversion reads, in 64 bits.
TEST(CameraBufferTest, PicturesThatDoNotHoldWhatTheConversionReadsAreRefused) {
    struct Case {
        const char *what;
        CameraPixelFormat format;
        int width, height, stride;
        std::size_t size;
        bool converts;
    } cases[] = {
        // Odd widths are read in whole macropixels (four bytes for two pixels).
        {"yuyv 7x28 one byte short", CameraPixelFormat::yuyv, 7, 28, 16, 447, false},
        {"yuyv 7x28", CameraPixelFormat::yuyv, 7, 28, 16, 448, true},
        {"yuyv 1x4097 one byte short", CameraPixelFormat::yuyv, 1, 4097, 4, 16387, false},
        {"yuyv 1x4096", CameraPixelFormat::yuyv, 1, 4096, 4, 16384, true},
        {"yuyv 1x4096 one byte short", CameraPixelFormat::yuyv, 1, 4096, 4, 16383, false},
        {"yuyv 8x8 short", CameraPixelFormat::yuyv, 8, 8, 16, 127, false},
        {"yuyv 8x8", CameraPixelFormat::yuyv, 8, 8, 16, 128, true},
        {"yuyv stride under a row", CameraPixelFormat::yuyv, 8, 8, 15, 4096, false},
        {"bgrx 5x5 short", CameraPixelFormat::bgrx, 5, 5, 20, 99, false},
        {"bgrx 5x5", CameraPixelFormat::bgrx, 5, 5, 20, 100, true},
        // One block: Y, then U and V at half the stride (rounded up).
        {"i420 11x10", CameraPixelFormat::i420, 11, 10, 11, 110 + 30 + 30, true},
        {"i420 11x10 short", CameraPixelFormat::i420, 11, 10, 11, 110 + 30 + 29, false},
        {"i420 11x10 stride INT_MAX", CameraPixelFormat::i420, 11, 10, INT_MAX, 170, false},
        {"i420 11x10 stride INT_MAX - 1", CameraPixelFormat::i420, 11, 10, INT_MAX - 1, 170, false},
        {"nv12 11x10", CameraPixelFormat::nv12, 11, 10, 12, 120 + 60, true},
        {"nv12 11x10 short", CameraPixelFormat::nv12, 11, 10, 12, 120 + 59, false},
        {"nv12 11x10 stride INT_MAX", CameraPixelFormat::nv12, 11, 10, INT_MAX, 180, false},
        {"nv12 negative stride", CameraPixelFormat::nv12, 11, 10, -12, 180, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBytes bytes(c.size, 0x80);
        RawCameraPicture picture;
        picture.pixelFormat = c.format;
        picture.width = c.width;
        picture.height = c.height;
        picture.stride = c.stride;
        picture.data = bytes.data;
        picture.size = c.size;
        const auto frame = convert(picture);
        ASSERT_EQ(frame.has_value(), c.converts);
        if (frame) {
            EXPECT_EQ(frame->image.size(), QSize(c.width, c.height));
        }
    }
}

// Planes in blocks of their own: each block must hold its rows at its own stride.
TEST(CameraBufferTest, SeparatePlanesThatDoNotHoldTheirRowsAreRefused) {
    struct Case {
        const char *what;
        CameraPixelFormat format;
        int chromaStride;
        std::size_t chromaSize;
        bool converts;
    } cases[] = {
        {"i420", CameraPixelFormat::i420, 6, 30, true},
        {"i420 short", CameraPixelFormat::i420, 6, 29, false},
        {"i420 stride under a row", CameraPixelFormat::i420, 5, 4096, false},
        {"i420 stride INT_MAX", CameraPixelFormat::i420, INT_MAX, 30, false},
        {"nv12", CameraPixelFormat::nv12, 12, 60, true},
        {"nv12 short", CameraPixelFormat::nv12, 12, 59, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBytes luma(110, 0x80), first(c.chromaSize, 0x80), second(c.chromaSize, 0x80);
        RawCameraPicture picture;
        picture.pixelFormat = c.format;
        picture.width = 11;
        picture.height = 10;
        picture.stride = 11;
        picture.data = luma.data;
        picture.size = 110;
        picture.separatePlanes = c.format == CameraPixelFormat::nv12 ? 1 : 2;
        picture.planes[0] = {first.data, c.chromaSize, c.chromaStride};
        picture.planes[1] = {second.data, c.chromaSize, c.chromaStride};
        EXPECT_EQ(convert(picture).has_value(), c.converts);
    }
}

// PipeWire maps what the producer claims; past the end of its file the mapping kills the
// reading thread. Such a buffer is never read, and only a file that cannot shrink is taken.
TEST(CameraBufferTest, BlocksTheirFileDoesNotBackAreNeverRead) {
    constexpr uint32_t claimed = 640 * 480 * 2; // YUYV 640 x 480
    struct Case {
        const char *what;
        std::size_t fileSize;
        bool sealed;
        uint32_t mapoffset;
        bool backed;
    } cases[] = {
        {"4096-byte file claiming a picture", 4096, true, 0, false},
        {"file as large as it claims", claimed, true, 0, true},
        {"file that could shrink", claimed, false, 0, false},
        {"mapped from an offset within", claimed + 4096, true, 4096, true},
        {"mapped from an offset past", claimed + 4096, true, 8192, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SharedBlock block(c.fileSize, claimed + c.mapoffset, c.sealed);
        Buffer buffer;
        buffer.add(SPA_DATA_MemFd, block.fd, block.data + c.mapoffset, claimed,
                   {0, claimed, 1280, 0}, c.mapoffset);
        EXPECT_EQ(PipeWireCameraBuffer::isBacked(buffer.buffer), c.backed);
        if (!c.backed)
            continue;
        std::vector<uint8_t> copy;
        RawCameraPicture picture;
        ASSERT_TRUE(PipeWireCameraBuffer::copyPicture(buffer.buffer, CameraPixelFormat::yuyv, 640,
                                                      480, copy, picture));
        const auto frame = convert(picture);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->image.size(), QSize(640, 480));
    }
    // Memory of this process needs no file; other kinds of block are not read.
    std::vector<uint8_t> own(claimed);
    Buffer mine;
    mine.add(SPA_DATA_MemPtr, -1, own.data(), claimed, {0, claimed, 1280, 0});
    EXPECT_TRUE(PipeWireCameraBuffer::isBacked(mine.buffer));
    Buffer unknown;
    unknown.add(SPA_DATA_Invalid + 100, -1, own.data(), claimed, {0, claimed, 1280, 0});
    EXPECT_FALSE(PipeWireCameraBuffer::isBacked(unknown.buffer));
}

// The producer rewrites its frame once the picture was taken (here: between taking it and
// decoding it, where a second read of the shared memory would happen): the picture decoded is
// the one taken, whole.
TEST(CameraBufferTest, AFrameRewrittenWhileItIsReadLeavesThePictureWhole) {
    QImage wide(640, 480, QImage::Format_ARGB32_Premultiplied);
    wide.fill(QColor(200, 40, 40));
    QImage narrow(320, 480, QImage::Format_ARGB32_Premultiplied);
    narrow.fill(QColor(40, 40, 200));
    const QByteArray first = JpegCodec::encode(wide), second = JpegCodec::encode(narrow);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    struct Case {
        const char *what;
        CameraPixelFormat format;
        QByteArray taken, rewritten;
    } cases[] = {
        {"mjpeg", CameraPixelFormat::mjpeg, first, second},
        {"yuyv", CameraPixelFormat::yuyv, QByteArray(640 * 480 * 2, char(0xb0)),
         QByteArray(640 * 480 * 2, char(0x10))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t size = uint32_t(std::max(c.taken.size(), c.rewritten.size()));
        SharedBlock block(size, size, true);
        std::memcpy(block.data, c.taken.constData(), std::size_t(c.taken.size()));
        Buffer buffer;
        buffer.add(
            SPA_DATA_MemFd, block.fd, block.data, size,
            {0, uint32_t(c.taken.size()), c.format == CameraPixelFormat::yuyv ? 1280 : 0, 0});
        ASSERT_TRUE(PipeWireCameraBuffer::isBacked(buffer.buffer));
        std::vector<uint8_t> copy;
        RawCameraPicture picture;
        ASSERT_TRUE(
            PipeWireCameraBuffer::copyPicture(buffer.buffer, c.format, 640, 480, copy, picture));
        // The producer's next frame, and its chunk, land in the same block.
        std::memcpy(block.data, c.rewritten.constData(), std::size_t(c.rewritten.size()));
        buffer.chunks[0].size = uint32_t(c.rewritten.size());
        const auto frame = convert(picture);
        ASSERT_TRUE(frame.has_value());
        const QColor left = frame->image.pixelColor(10, 240),
                     right = frame->image.pixelColor(600, 240);
        EXPECT_EQ(left, right);
        if (c.format == CameraPixelFormat::mjpeg)
            EXPECT_NEAR(left.red(), 200, 8);
        else
            EXPECT_GT(left.red(), 150);
    }
}

// A planar picture that says its planes come apart but lacks one, or has one outside its
// mapping, is dropped: its colour is never taken from the luma's block.
TEST(CameraBufferTest, AMissingOrOutOfRangePlaneBlockDropsThePicture) {
    std::vector<uint8_t> luma(110, 150), u(30, 80), v(30, 180);
    struct Case {
        const char *what;
        int blocks;
        bool vMissing;
        uint32_t vOffset;
        bool taken;
    } cases[] = {
        {"all three", 3, false, 0, true},
        {"two of three", 2, false, 0, false},
        {"third without memory", 3, true, 0, false},
        {"third's chunk past its block", 3, false, 31, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Buffer buffer;
        buffer.add(SPA_DATA_MemPtr, -1, luma.data(), 110, {0, 110, 11, 0});
        buffer.add(SPA_DATA_MemPtr, -1, u.data(), 30, {0, 30, 6, 0});
        if (c.blocks == 3)
            buffer.add(SPA_DATA_MemPtr, -1, c.vMissing ? nullptr : v.data(), 30,
                       {c.vOffset, 30, 6, 0});
        std::vector<uint8_t> copy;
        RawCameraPicture picture;
        ASSERT_EQ(PipeWireCameraBuffer::copyPicture(buffer.buffer, CameraPixelFormat::i420, 11, 10,
                                                    copy, picture),
                  c.taken);
        if (!c.taken)
            continue;
        const auto frame = convert(picture);
        ASSERT_TRUE(frame.has_value());
        // Y 150, U 80, V 180: an orange of R 239, G 132, B 59.
        EXPECT_NEAR(qRed(frame->image.pixel(5, 5)), 239, 4);
        EXPECT_NEAR(qBlue(frame->image.pixel(5, 5)), 59, 4);
    }
}

} // namespace

namespace {

// A chunk may claim far more than its picture: only what the conversion reads is copied, so
// a 16 MiB claim on a 320 x 240 picture costs the picture, not the claim.
TEST(CameraBufferTest, OnlyWhatTheConversionReadsIsCopiedWhateverTheChunkClaims) {
    constexpr uint32_t claim = 16u << 20;
    constexpr int w = 320, h = 240;
    struct Case {
        const char *what;
        CameraPixelFormat format;
        int blocks;
        int32_t stride; // of the first block; 0: the format's own
        std::size_t read;
    } cases[] = {
        {"yuyv", CameraPixelFormat::yuyv, 1, 0, w * h * 2},
        {"yuyv, rows far apart", CameraPixelFormat::yuyv, 1, 65536, w * h * 2},
        {"bgrx", CameraPixelFormat::bgrx, 1, 0, w * h * 4},
        {"nv12 in one block", CameraPixelFormat::nv12, 1, 0, w * h * 3 / 2},
        {"nv12 in two blocks", CameraPixelFormat::nv12, 2, 0, w * h * 3 / 2},
        {"i420 in one block", CameraPixelFormat::i420, 1, 0, w * h * 3 / 2},
        {"i420 in three blocks", CameraPixelFormat::i420, 3, 0, w * h * 3 / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<SharedBlock>> files;
        Buffer buffer;
        for (int i = 0; i < c.blocks; ++i) {
            files.push_back(std::make_unique<SharedBlock>(claim, claim, true));
            std::memset(files.back()->data, i == 0 ? 0x80 : 0x70, claim);
            buffer.add(SPA_DATA_MemFd, files.back()->fd, files.back()->data, claim,
                       {0, claim, i == 0 ? c.stride : 0, 0});
        }
        ASSERT_TRUE(PipeWireCameraBuffer::isBacked(buffer.buffer));
        std::vector<uint8_t> copy;
        RawCameraPicture picture;
        ASSERT_TRUE(
            PipeWireCameraBuffer::copyPicture(buffer.buffer, c.format, w, h, copy, picture));
        EXPECT_EQ(copy.size(), c.read);
        const auto frame = convert(picture);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->image.size(), QSize(w, h));
    }
}

// MJPEG is copied as far as its compressed size; a claim no picture of its size could need
// is no frame. Sizes no int holds are worked out without overflow.
TEST(CameraBufferTest, ClaimsNoPictureCouldFillAreDropped) {
    QImage image(64, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(200, 40, 40));
    const QByteArray jpeg = JpegCodec::encode(image);
    ASSERT_FALSE(jpeg.isEmpty());
    constexpr uint32_t claim = 16u << 20;
    SharedBlock block(claim, claim, true);
    std::memcpy(block.data, jpeg.constData(), std::size_t(jpeg.size()));
    for (const uint32_t size : {uint32_t(jpeg.size()), claim}) {
        Buffer buffer;
        buffer.add(SPA_DATA_MemFd, block.fd, block.data, claim, {0, size, 0, 0});
        std::vector<uint8_t> copy;
        RawCameraPicture picture;
        const bool taken = PipeWireCameraBuffer::copyPicture(
            buffer.buffer, CameraPixelFormat::mjpeg, 64, 48, copy, picture);
        EXPECT_EQ(taken, size == uint32_t(jpeg.size())) << size;
        if (taken) {
            EXPECT_EQ(copy.size(), std::size_t(jpeg.size()));
            EXPECT_TRUE(convert(picture).has_value());
        }
    }
    for (const CameraPixelFormat format : {CameraPixelFormat::i420, CameraPixelFormat::nv12,
                                           CameraPixelFormat::yuyv, CameraPixelFormat::bgrx}) {
        Buffer buffer;
        buffer.add(SPA_DATA_MemFd, block.fd, block.data, claim, {0, claim, 0, 0});
        std::vector<uint8_t> copy;
        RawCameraPicture picture;
        EXPECT_FALSE(
            PipeWireCameraBuffer::copyPicture(buffer.buffer, format, INT_MAX, 2, copy, picture));
        EXPECT_TRUE(copy.empty());
    }
}

} // namespace
