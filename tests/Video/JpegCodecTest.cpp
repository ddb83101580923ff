/*
 * Tests the JPEG codec's encode, decode and pictureSize through round trips, defaults, size
 * limits, bad input and concurrent use. Forged streams come from byte edits of encoder output: the
 * helpers find a marker as 0xFF followed by the marker byte, then patch fields at fixed offsets
 * after it. Other damaged streams are read from files in a directory fixed at build time. After
 * each bad frame, a good frame must still decode on the same thread.
 */
#include "Services/JpegCodec.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

QImage testPicture(int width = 64, int height = 48) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(30, 90, 200));
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, QColor(240, 200, 20));
    return image;
}

// The offsets of the frame header's height and width (SOF0, the baseline marker).
qsizetype startOfFrame(const QByteArray &jpeg) {
    // Stops 9 bytes short of the end so the height and width bytes at offsets 5 to 8 exist, and
    // returns -1 when no baseline header is found.
    for (qsizetype i = 0; i + 9 < jpeg.size(); ++i) {
        if (uchar(jpeg[i]) == 0xFF && uchar(jpeg[i + 1]) == 0xC0)
            return i;
    }
    return -1;
}

// Rewrites the declared size without adding a byte of picture data.
QByteArray declaringSize(QByteArray jpeg, int width, int height) {
    const qsizetype sof = startOfFrame(jpeg);
    // Sizes are 16-bit big-endian: a height of 4097 writes 0x10 then 0x01, and 65000 writes 0xFD
    // then 0xE8.
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xFF);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xFF);
    return jpeg;
}

// Compares the colour channels only and ignores alpha; the tolerance of 12 leaves room for the
// rounding of lossy compression.
bool near(QRgb a, QRgb b, int tolerance = 12) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

} // namespace

TEST(JpegCodecTest, ARoundTripKeepsSizeAndColoursInTheCameraFormat) {
    const QImage picture = testPicture();
    const QByteArray jpeg = JpegCodec::encode(picture);
    ASSERT_FALSE(jpeg.isEmpty());
    EXPECT_EQ(JpegCodec::pictureSize(jpeg), QSize(64, 48));

    const QImage decoded = JpegCodec::decode(jpeg);
    ASSERT_FALSE(decoded.isNull());
    EXPECT_EQ(decoded.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(decoded.size(), QSize(64, 48));
    // The top-left quarter was painted yellow and the rest blue, so (8,8) samples one colour and
    // (50,40) the other.
    EXPECT_TRUE(near(decoded.pixel(8, 8), qRgb(240, 200, 20)));
    EXPECT_TRUE(near(decoded.pixel(50, 40), qRgb(30, 90, 200)));
    EXPECT_EQ(qAlpha(decoded.pixel(50, 40)), 255);
    // In memory: blue, green, red, alpha.
    const uchar *bgra = decoded.constScanLine(40) + 50 * 4;
    // The expected pixel is qRgb(30, 90, 200), so byte 0 should hold 200 (blue) and byte 2 should
    // hold 30 (red).
    EXPECT_NEAR(bgra[0], 200, 12);
    EXPECT_NEAR(bgra[2], 30, 12);
    EXPECT_EQ(bgra[3], 255);
}

TEST(JpegCodecTest, OtherPixelFormatsAreEncodedToo) {
    const QImage rgb = testPicture().convertToFormat(QImage::Format_RGB888);
    const QImage decoded = JpegCodec::decode(JpegCodec::encode(rgb));
    ASSERT_FALSE(decoded.isNull());
    EXPECT_TRUE(near(decoded.pixel(8, 8), qRgb(240, 200, 20)));
}

TEST(JpegCodecTest, QualityNinetyIsTheDefault) {
    const QImage picture = testPicture(256, 256);
    // Identical bytes with no quality and with 90 show the default, and a smaller result at 30
    // shows that the argument takes effect.
    EXPECT_EQ(JpegCodec::encode(picture), JpegCodec::encode(picture, 90));
    EXPECT_LT(JpegCodec::encode(picture, 30).size(), JpegCodec::encode(picture).size());
}

TEST(JpegCodecTest, BadBytesAreAFailedDecode) {
    const QByteArray jpeg = JpegCodec::encode(testPicture());
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"not a JPEG", QByteArray("hello, this is not a picture")},
        {"header only", jpeg.left(20)},
        {"start marker alone", QByteArray("\xFF\xD8", 2)},
    };
    // Each bad input must give a null image rather than a partial one; SCOPED_TRACE names the case
    // that fails.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(JpegCodec::decode(c.bytes).isNull());
    }
}

TEST(JpegCodecTest, PicturesOverTheSideLimitAreRefusedFromTheHeader) {
    const QByteArray small = JpegCodec::encode(testPicture(16, 16));
    const struct {
        int width;
        int height;
        bool decodes;
    } cases[] = {{4096, 16, true}, {4097, 16, false}, {16, 4097, false}, {65000, 65000, false}};
    // 4096 decodes and 4097 on either side does not, so the limit applies to each side separately
    // and is read from the forged header, whatever the 16 x 16 data holds.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // The header claims the size; the bytes hold a 16 x 16 picture.
        const QByteArray forged = declaringSize(small, c.width, c.height);
        // pictureSize reports what the header says, even above the limit; only decoding refuses.
        EXPECT_EQ(JpegCodec::pictureSize(forged), QSize(c.width, c.height));
        const QImage decoded = JpegCodec::decode(forged);
        EXPECT_EQ(!decoded.isNull(), c.decodes);
    }
    // Encoding refuses an oversized image or a null image by returning empty bytes.
    EXPECT_TRUE(JpegCodec::encode(QImage(4097, 8, QImage::Format_RGB32)).isEmpty());
    EXPECT_TRUE(JpegCodec::encode(QImage()).isEmpty());
}

TEST(JpegCodecTest, AnExpectedSizeMustMatch) {
    const QByteArray jpeg = JpegCodec::encode(testPicture(64, 48));
    EXPECT_FALSE(JpegCodec::decode(jpeg, QSize(64, 48)).isNull());
    // The swapped size 48 x 64 is refused even though the stream itself is sound.
    EXPECT_TRUE(JpegCodec::decode(jpeg, QSize(48, 64)).isNull());
}

TEST(JpegCodecTest, ThreadsDecodeAndEncodeAtOnce) {
    const QByteArray jpeg = JpegCodec::encode(testPicture(320, 240));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads each decode and re-encode 20 times; the atomic counter lets every thread add
    // its failures without a race.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                const QImage decoded = JpegCodec::decode(jpeg);
                if (decoded.isNull() || JpegCodec::encode(decoded).isEmpty())
                    ++failures;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

namespace {

QByteArray badFrame(const char *name) {
    QFile file(QStringLiteral(HOSTVRN_BAD_FRAMES_DIR "/") + QLatin1String(name));
    // A missing file gives empty bytes, which each test rejects with ASSERT_FALSE before it uses
    // them.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qsizetype markerAt(const QByteArray &jpeg, uchar marker) {
    // Returns the first match, so in a stream with two frame headers the first one is found.
    for (qsizetype i = 0; i + 4 < jpeg.size(); ++i) {
        if (uchar(jpeg[i]) == 0xFF && uchar(jpeg[i + 1]) == marker)
            return i;
    }
    return -1;
}

QByteArray withByte(QByteArray jpeg, uchar marker, int offset, uchar value) {
    // The offset counts from the 0xFF byte: 1 is the marker byte itself, and 4 is the first byte
    // after the two-byte length.
    jpeg[markerAt(jpeg, marker) + offset] = char(value);
    return jpeg;
}

// The frame header twice, as some broken streams carry it.
QByteArray withSecondFrameHeader(const QByteArray &jpeg) {
    const qsizetype sof = markerAt(jpeg, 0xC0);
    // The length field counts itself but not the marker, so a length of 17 copies 19 bytes, which
    // are placed directly after the original segment.
    const int length = (uchar(jpeg[sof + 2]) << 8) | uchar(jpeg[sof + 3]);
    QByteArray twice = jpeg;
    twice.insert(sof + 2 + length, jpeg.mid(sof, 2 + length));
    return twice;
}

} // namespace

// Each of these once left the thread's decoder unable to read any later frame.
TEST(JpegCodecTest, TheNextGoodFrameDecodesAfterAnyBadOne) {
    const QByteArray good = JpegCodec::encode(testPicture());
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"frame header declaring 0 x 0 (12 bytes)", badFrame("header-state.jpg")},
        {"0 x 0 in a whole picture", declaringSize(good, 0, 0)},
        {"quantisation table index out of range", withByte(good, 0xDB, 4, 0x05)},
        {"Huffman table index out of range", withByte(good, 0xC4, 4, 0x05)},
        {"12-bit precision", withByte(good, 0xC0, 4, 12)},
        {"lossless frame", withByte(good, 0xC0, 1, 0xC3)},
        {"a second frame header", withSecondFrameHeader(good)},
        {"tables only", badFrame("tables-only.jpg")},
    };
    // All on one thread: the decoder is kept per thread.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty case would pass the null check without testing anything, so a missing file
        // fails here instead.
        ASSERT_FALSE(c.bytes.isEmpty());
        EXPECT_TRUE(JpegCodec::decode(c.bytes).isNull());
        // The good frame's size and pixels are checked after every bad frame, which shows that the
        // bad frame left no state behind.
        EXPECT_EQ(JpegCodec::pictureSize(good), QSize(64, 48));
        const QImage decoded = JpegCodec::decode(good);
        ASSERT_FALSE(decoded.isNull());
        EXPECT_TRUE(near(decoded.pixel(8, 8), qRgb(240, 200, 20)));
    }
}

TEST(JpegCodecTest, AStreamWithoutAFrameHeaderHasNoSize) {
    // A 0 x 0 frame header gives no size, the same as a stream with no header at all.
    EXPECT_EQ(JpegCodec::pictureSize(badFrame("tables-only.jpg")), std::nullopt);
    EXPECT_EQ(JpegCodec::pictureSize(badFrame("header-state.jpg")), std::nullopt);
}

// Whatever a damaged stream does to the decoder, no pixel leaves it unwritten: every
// decoded pixel is opaque, and fresh or reused memory is not.
TEST(JpegCodecTest, DamagedStreamsComeBackFullyWrittenOrNotAtAll) {
    const QByteArray baseline = JpegCodec::encode(testPicture(640, 480));
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"damaged progressive 1024 x 768", badFrame("unwritten-pixels.jpg")},
        {"truncated baseline", baseline.left(baseline.size() / 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        // Three rounds give the allocator three chances to hand the freed block to the decoder's
        // image; any pixel still holding the fill has alpha 0x5A instead of 255.
        for (int round = 0; round < 3; ++round) {
            // Leaves a freed block of the same size with transparent bytes behind.
            {
                QImage garbage(1024, 768, QImage::Format_ARGB32_Premultiplied);
                garbage.fill(0x5A5A5A5Au);
            }
            const QImage decoded = JpegCodec::decode(c.bytes);
            // A refused stream is acceptable; only an image that is returned must be complete.
            if (decoded.isNull())
                continue;
            int unwritten = 0;
            for (int y = 0; y < decoded.height(); ++y) {
                const auto *line = reinterpret_cast<const QRgb *>(decoded.constScanLine(y));
                for (int x = 0; x < decoded.width(); ++x)
                    unwritten += qAlpha(line[x]) != 255;
            }
            EXPECT_EQ(unwritten, 0);
        }
    }
}
