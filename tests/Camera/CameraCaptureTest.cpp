/*
 * Exercises CameraCapture against an in-memory camera system: which delivered pictures become
 * frames, how each frame's time is chosen, how YUYV, MJPEG, NV12 and I420 pictures are converted,
 * how a format is chosen, and how start, runtime failure, release, source listing and capture
 * sizes behave. The fixture builds a capture whose frame and failure callbacks append to its two
 * vectors, and starts it on its single camera with no size. A test hands a picture to
 * system->deliver, runs deliverPending so queued work can reach the callback, then checks frames.
 * Most tests end by stopping the capture.
 */
#include "Services/CameraCapture.h"

#include "Platform/Camera/InMemoryCameraSystem.h"
#include "RunTask.h"
#include "Services/CameraError.h"
#include "Services/JpegCodec.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace {

// Without a range, the rate is a fixed 30 per second, given as equal minimum and maximum; the
// trailing field stays 0.
CameraFormat yuyv(int w, int h, double minRate = 30, double maxRate = 30) {
    return {CameraPixelFormat::yuyv, w, h, minRate, maxRate, 0};
}

// Arguments come in id, name, formats, identifier order, but the returned aggregate stores the
// identifier before the formats.
CameraDeviceInfo camera(QString id, QString name, std::vector<CameraFormat> formats = {},
                        QString deviceIdentifier = {}) {
    return {std::move(id), std::move(name), std::move(deviceIdentifier), std::move(formats)};
}

// A grey YUYV picture of the given size.
struct YuyvPicture {
    // YUYV takes two bytes per pixel, so 64 × 48 gives 6144 bytes and a stride of 128; with every
    // byte 0x80, luma sits mid-range and both chroma values are neutral, which gives grey.
    YuyvPicture(int w, int h) : bytes(std::size_t(w) * h * 2, 0x80) {
        picture.pixelFormat = CameraPixelFormat::yuyv;
        picture.width = w;
        picture.height = h;
        picture.stride = w * 2;
        // The picture only points into bytes, so it and every copy returned by at are usable only
        // while this object lives.
        picture.data = bytes.data();
        picture.size = bytes.size();
    }
    // Returns a copy with the given arrival and optional camera stamp and leaves the stored
    // picture untouched, so one object can be delivered many times.
    RawCameraPicture at(double arrival, std::optional<double> stamp = std::nullopt) const {
        RawCameraPicture p = picture;
        p.arrival = arrival;
        p.stamp = stamp;
        return p;
    }
    std::vector<uint8_t> bytes;
    RawCameraPicture picture;
};

// An NV12 or I420 picture of one colour whose rows carry padding of zeros, with its
// colour planes in blocks of their own (as planar cameras send them) or behind the luma.
struct PlanarPicture {
    // Luma rows are w + 16 bytes, w of colour followed by 16 zeros, so a converter that ignored
    // the stride would read padding into the picture.
    PlanarPicture(CameraPixelFormat format, int w, int h, bool separate, int y, int u, int v)
        : luma(std::size_t(w + 16) * h, 0) {
        const bool nv12 = format == CameraPixelFormat::nv12;
        // Chroma is halved both ways, rounding up for odd sizes: 64 × 48 gives 32 × 24 samples per
        // plane, and 63 × 47 gives the same.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // NV12 interleaves U and V in one plane, two bytes per sample, so its stride equals the
        // luma stride; each I420 plane gets cw + 8, which is 40 bytes for a width of 64.
        const int cStride = nv12 ? w + 16 : cw + 8;
        for (int row = 0; row < h; ++row)
            std::fill_n(luma.begin() + std::ptrdiff_t(row) * (w + 16), w, uint8_t(y));
        // NV12 builds one chroma plane, I420 builds two, U first and V second.
        for (int plane = 0; plane < (nv12 ? 1 : 2); ++plane) {
            chroma[plane].assign(std::size_t(cStride) * ch, 0);
            for (int row = 0; row < ch; ++row)
                for (int x = 0; x < cw; ++x) {
                    uint8_t *at = chroma[plane].data() + std::ptrdiff_t(row) * cStride;
                    if (nv12) {
                        at[2 * x] = uint8_t(u);
                        at[2 * x + 1] = uint8_t(v);
                    } else {
                        at[x] = uint8_t(plane == 0 ? u : v);
                    }
                }
        }
        picture.pixelFormat = format;
        picture.width = w;
        picture.height = h;
        picture.stride = w + 16;
        // Separate layout: luma stays in data and each chroma block is described by its own
        // pointer, size and stride.
        if (separate) {
            picture.data = luma.data();
            picture.size = luma.size();
            picture.separatePlanes = nv12 ? 1 : 2;
            for (int plane = 0; plane < picture.separatePlanes; ++plane)
                picture.planes[plane] = {chroma[plane].data(), chroma[plane].size(), cStride};
        } else {
            // One block: only the plane strides that block layout implies can be used.
            joined = luma;
            // NV12 chroma rows already use the luma stride, so the plane is appended unchanged.
            if (nv12) {
                joined.insert(joined.end(), chroma[0].begin(), chroma[0].end());
            } else {
                for (int plane = 0; plane < 2; ++plane)
                    for (int row = 0; row < ch; ++row) {
                        const auto from = chroma[plane].begin() + std::ptrdiff_t(row) * cStride;
                        joined.insert(joined.end(), from, from + cw);
                        // Each I420 row is padded out to half the luma stride, rounded up; for w =
                        // 64 that is 40 bytes, 32 samples plus 8 zeros.
                        joined.insert(joined.end(), std::size_t((w + 16 + 1) / 2 - cw), 0);
                    }
            }
            // Pointers are taken only after the last insert, because growing the vector can move
            // its storage.
            picture.data = joined.data();
            picture.size = joined.size();
        }
    }
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma[2];
    std::vector<uint8_t> joined;
    RawCameraPicture picture;
};

// Each test starts with one camera, cam, offering 640 × 480 and 1280 × 720 YUYV at 30 per second.
class CameraCaptureTest : public testing::Test {
protected:
    CameraCaptureTest() {
        system->setCameras({camera("cam", "Camera", {yuyv(640, 480), yuyv(1280, 720)})});
    }
    // Returns a started capture whose callbacks record into frames and failures; the lambdas
    // capture this, so the capture must not outlive the fixture.
    std::unique_ptr<CameraCapture> startCapture() {
        auto capture = std::make_unique<CameraCapture>(
            system, [this](const CapturedVideoFrame &f) { frames.push_back(f); },
            [this](const QString &text) { failures.push_back(text); });
        runTask(capture->start("cam", std::nullopt));
        return capture;
    }
    // Converted frames reach the callback through the Qt event loop, so a check of frames must
    // come after a call to this.
    void deliverPending() { QCoreApplication::processEvents(); }

    std::shared_ptr<InMemoryCameraSystem> system = std::make_shared<InMemoryCameraSystem>();
    std::vector<CapturedVideoFrame> frames;
    std::vector<QString> failures;
};

TEST_F(CameraCaptureTest, SpacingAndOneFrameInFlight) {
    auto capture = startCapture();
    const YuyvPicture picture(64, 48);
    ASSERT_TRUE(system->deliver(picture.at(10.0))); // the first is always accepted
    system->deliver(picture.at(10.5));              // still in flight: dropped
    deliverPending();
    ASSERT_EQ(frames.size(), 1u);
    system->deliver(picture.at(10.030)); // 30 ms after the last accepted: dropped
    deliverPending();
    EXPECT_EQ(frames.size(), 1u);
    // 32 ms after 10.0 is accepted, so the minimum gap lies between 30 and 32 ms; the gap is
    // measured from the last accepted arrival, not from the dropped 10.5.
    system->deliver(picture.at(10.032));
    deliverPending();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].image.size(), QSize(64, 48));
    EXPECT_TRUE(frames[1].jpeg.startsWith("\xff\xd8"));
    runTask(capture->stop());
}

TEST_F(CameraCaptureTest, DroppedPictureStillCountsForSpacing) {
    auto capture = startCapture();
    YuyvPicture broken(64, 48);
    broken.picture.size = 10; // too short to convert
    system->deliver(broken.at(20.0));
    deliverPending();
    EXPECT_TRUE(frames.empty());
    const YuyvPicture good(64, 48);
    // 20 ms after the broken picture, dropped: its failed conversion at 20.0 still set the time
    // the spacing is measured from.
    system->deliver(good.at(20.02));
    deliverPending();
    EXPECT_TRUE(frames.empty());
    // 40 ms after it, accepted.
    system->deliver(good.at(20.04));
    deliverPending();
    EXPECT_EQ(frames.size(), 1u);
    runTask(capture->stop());
}

TEST_F(CameraCaptureTest, BufferTimeCountsOnlyWithinOneSecondBeforeArrival) {
    auto capture = startCapture();
    const YuyvPicture picture(16, 16);
    // A stamp 0.5 s before arrival is kept; a stamp 1.1 s before or 0.2 s after arrival gives way
    // to the arrival 100, as no stamp does.
    struct Case {
        std::optional<double> stamp;
        double expected;
    } cases[] = {{99.5, 99.5}, {98.9, 100}, {100.2, 100}, {std::nullopt, 100}};
    double arrival = 100;
    for (const Case &c : cases) {
        // Each case arrives one second later and shifts its stamp and expected time by that
        // offset, so spacing never drops a picture and times keep rising: the third case arrives
        // at 102 with stamp 102.2 and expects 102.
        const double offset = arrival - 100;
        system->deliver(picture.at(arrival, c.stamp ? std::optional(*c.stamp + offset) : c.stamp));
        deliverPending();
        ASSERT_FALSE(frames.empty());
        EXPECT_DOUBLE_EQ(frames.back().time, c.expected + offset);
        arrival += 1;
    }
    runTask(capture->stop());
}

// Cameras often send MJPEG without its Huffman tables (the standard ones are meant).
QByteArray withoutHuffmanTables(const QByteArray &jpeg) {
    // Keeps the two start-of-image bytes, then walks the marker segments from offset 2, copying
    // each one except DHT (0xC4); the loop needs four bytes for a marker and its length and ends
    // when fewer remain.
    QByteArray out = jpeg.left(2);
    for (qsizetype i = 2; i + 4 <= jpeg.size();) {
        const auto marker = uint8_t(jpeg[i + 1]);
        if (marker == 0xDA) { // start of scan: the rest is entropy-coded data
            out += jpeg.mid(i);
            break;
        }
        // The big-endian length counts its own two bytes but not the marker, so a length of 67
        // spans 69 bytes from the marker.
        const int length = (uint8_t(jpeg[i + 2]) << 8) | uint8_t(jpeg[i + 3]);
        if (marker != 0xC4)
            out += jpeg.mid(i, 2 + length);
        i += 2 + length;
    }
    return out;
}

TEST_F(CameraCaptureTest, MjpegPicturesAreDecodedWithOrWithoutHuffmanTables) {
    QImage source(64, 48, QImage::Format_ARGB32_Premultiplied);
    source.fill(QColor(200, 40, 40));
    const QByteArray jpeg = JpegCodec::encode(source);
    const QByteArray bare = withoutHuffmanTables(jpeg);
    // The stripped copy must be shorter, which proves the encoder wrote tables for the helper to
    // remove.
    ASSERT_LT(bare.size(), jpeg.size());
    // A full JPEG and one without tables must both decode; its first 40 bytes alone must not.
    struct Case {
        QByteArray bytes;
        bool decodes;
    } cases[] = {{jpeg, true}, {bare, true}, {jpeg.left(40), false}};
    for (const Case &c : cases) {
        RawCameraPicture picture;
        picture.pixelFormat = CameraPixelFormat::mjpeg;
        picture.width = 64;
        picture.height = 48;
        // The picture borrows the bytes of c.bytes, which live as long as the cases array.
        picture.data = reinterpret_cast<const uint8_t *>(c.bytes.constData());
        picture.size = std::size_t(c.bytes.size());
        // convert is called directly with arrival 1.0, so spacing and delivery play no part.
        const auto frame = CameraCapture::convert(picture, 1.0);
        ASSERT_EQ(frame.has_value(), c.decodes);
        if (frame) {
            // Lossy coding can shift the red channel a little, hence the tolerance of 6.
            EXPECT_NEAR(qRed(frame->image.pixel(32, 24)), 200, 6);
        }
    }
}

TEST_F(CameraCaptureTest, PlanarPicturesArriveInTheirColour) {
    auto capture = startCapture();
    // Y 150, U 80, V 180 is an orange of R 239, G 132, B 59 (BT.601, limited range).
    struct Case {
        CameraPixelFormat format;
        bool separate;
        int separatePlanes; // planes the camera sent apart (-1: as built)
        bool arrives;
    } cases[] = {
        {CameraPixelFormat::nv12, true, -1, true},  {CameraPixelFormat::i420, true, -1, true},
        {CameraPixelFormat::nv12, false, -1, true}, {CameraPixelFormat::i420, false, -1, true},
        {CameraPixelFormat::i420, true, 1, false},
    };
    // Arrivals one second apart keep the spacing from dropping any case.
    double arrival = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.format) << " separate " << c.separate);
        PlanarPicture planar(c.format, 64, 48, c.separate, 150, 80, 180);
        // The last case says only one plane came apart although two I420 planes were built; the
        // picture is still accepted from the camera but must yield no frame.
        if (c.separatePlanes >= 0)
            planar.picture.separatePlanes = c.separatePlanes;
        RawCameraPicture picture = planar.picture;
        picture.arrival = arrival;
        arrival += 1;
        const std::size_t before = frames.size();
        // deliver must succeed even for the case that yields no frame, so that drop happens in
        // conversion.
        ASSERT_TRUE(system->deliver(picture));
        deliverPending();
        ASSERT_EQ(frames.size(), before + (c.arrives ? 1 : 0));
        if (!c.arrives)
            continue;
        // Two corners and the centre: the last column and row border the padding, so a wrong
        // stride or plane offset shows there.
        for (const QPoint at : {QPoint(0, 0), QPoint(32, 24), QPoint(63, 47)}) {
            const QRgb pixel = frames.back().image.pixel(at);
            EXPECT_NEAR(qRed(pixel), 239, 4);
            EXPECT_NEAR(qGreen(pixel), 132, 4);
            EXPECT_NEAR(qBlue(pixel), 59, 4);
        }
    }
    runTask(capture->stop());
}

TEST_F(CameraCaptureTest, FrameTimesNeverGoBackAfterAStall) {
    auto capture = startCapture();
    const YuyvPicture picture(16, 16);
    struct Case {
        double arrival;
        std::optional<double> stamp;
        double expected;
    } cases[] = {
        {40.0, 39.99, 39.99},
        {41.5, 40.0, 41.5},   // stalled: the stamp is too old, the arrival stands in
        {41.6, 41.2, 41.5},   // an own stamp older than the frame before: held at it
        {41.7, 41.69, 41.69}, // and on from there
    };
    // Arrivals 0.1 s or more apart keep spacing out of play, so every case yields a frame and only
    // the stamp rules decide its time.
    for (const Case &c : cases) {
        system->deliver(picture.at(c.arrival, c.stamp));
        deliverPending();
        ASSERT_FALSE(frames.empty());
        EXPECT_DOUBLE_EQ(frames.back().time, c.expected) << c.arrival;
    }
    EXPECT_EQ(frames.size(), std::size(cases));
    runTask(capture->stop());
}

TEST_F(CameraCaptureTest, ChoosesFormatsAsAsked) {
    const std::vector<CameraFormat> formats{yuyv(1280, 720, 5, 10), yuyv(1280, 720, 15, 30),
                                            yuyv(800, 600, 5, 10)};
    // Of the two 1280 × 720 formats, the one reaching 30 per second is chosen, with 30 as its
    // rate.
    EXPECT_EQ(CameraCapture::chooseFormat(formats, CameraCaptureSize{1280, 720}).first, formats[1]);
    EXPECT_EQ(CameraCapture::chooseFormat(formats, CameraCaptureSize{1280, 720}).second, 30);
    // No 640 × 480 offered: the camera's own first format at its own rate.
    const auto fallback = CameraCapture::chooseFormat(formats, std::nullopt);
    EXPECT_EQ(fallback.first, formats[0]);
    EXPECT_EQ(fallback.second, 0);
    // With no size asked, 640 × 480 is chosen even when listed second.
    EXPECT_EQ(
        CameraCapture::chooseFormat({yuyv(1024, 768), yuyv(640, 480)}, std::nullopt).first.width,
        640);
    try {
        CameraCapture::chooseFormat(formats, CameraCaptureSize{640, 480});
        FAIL();
    } catch (const CameraError &e) {
        EXPECT_EQ(e.message(), "The selected capture size is unavailable.");
    }
    try {
        // A camera offering only a pixel format outside the known ones throws instead of yielding
        // a choice.
        CameraCapture::chooseFormat({{CameraPixelFormat::other, 640, 480, 30, 30, 0}},
                                    std::nullopt);
        FAIL();
    } catch (const CameraError &e) {
        EXPECT_EQ(e.message(), "This camera cannot be captured.");
    }
}

TEST_F(CameraCaptureTest, StartFailures) {
    // Built with null callbacks, since these starts never deliver a picture.
    auto capture = std::make_unique<CameraCapture>(system, nullptr, nullptr);
    try {
        runTask(capture->start("unplugged", std::nullopt));
        FAIL();
    } catch (const CameraError &e) {
        EXPECT_EQ(e.message(), "The selected camera is unavailable.");
    }
    // Opening now fails, yet the open is still tried with the chosen format; the single opened
    // entry belongs to this start, as the unplugged camera never got as far as opening.
    system->setOpenFailure(QStringLiteral("The camera did not start."));
    EXPECT_THROW(runTask(capture->start("cam", CameraCaptureSize{1280, 720})), CameraError);
    ASSERT_EQ(system->opened().size(), 1u);
    EXPECT_EQ(system->opened()[0].format.width, 1280);
    EXPECT_EQ(system->opened()[0].rate, 30);
}

TEST_F(CameraCaptureTest, RuntimeFailureIsReported) {
    auto capture = startCapture();
    // The failure reaches the callback during fail itself, without running the event loop, and is
    // reported once.
    system->fail();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Camera capture stopped. Check the camera and start preview again.");
    // Stopping after the failure still leaves the system not streaming.
    runTask(capture->stop());
    EXPECT_FALSE(system->streaming());
}

// A released capture leaves no stream behind, whether it was stopped or not: a stream kept
// elsewhere (in a finished start's future, say) would outlive its camera system.
TEST_F(CameraCaptureTest, ReleasedCaptureLeavesNoStream) {
    // Both paths run on the same fixture, each with a fresh capture, and liveStreams must fall
    // back to zero on release.
    for (bool stopFirst : {true, false}) {
        auto capture = startCapture();
        EXPECT_EQ(system->liveStreams(), 1);
        if (stopFirst)
            runTask(capture->stop());
        capture.reset();
        EXPECT_EQ(system->liveStreams(), 0) << "stopped first: " << stopFirst;
        EXPECT_FALSE(system->streaming());
    }
}

TEST_F(CameraCaptureTest, SourcesLeaveOutOurOwnCamera) {
    system->setCameras({
        camera("usb", "USB Camera"),
        camera("com.varnow.host.camera", "Something"),
        camera("x", "Other name", {}, "4B7C4058-A637-45B1-B931-B69085379A11"),
        camera("y", "Varnow Camera"),
        camera("z", "Varnow Camera (Virtual)"),
        camera("w", "Varnow Camera (Virtual) 2"),
    });
    // Only usb and w are expected: one id, one device identifier and two exact names are left out,
    // while a name with a trailing suffix is kept.
    const auto sources = CameraCapture::sources(*system);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0], (CameraSource{"usb", "USB Camera"}));
    EXPECT_EQ(sources[1].id, "w");
}

TEST_F(CameraCaptureTest, CaptureSizesSortedAndDistinct) {
    system->setCameras({
        camera("a", "A", {yuyv(1280, 720), yuyv(640, 480), yuyv(1280, 720), yuyv(1920, 1080)}),
        camera("b", "B", {yuyv(1280, 960), yuyv(1280, 720), yuyv(0, 720)}),
    });
    using S = CameraCaptureSize;
    // Sizes come sorted by width and then height, with duplicates merged and the zero-width format
    // left out; an unknown camera id gives an empty list.
    EXPECT_EQ(CameraCapture::captureSizes(*system, "a"),
              (std::vector<S>{{640, 480}, {1280, 720}, {1920, 1080}}));
    EXPECT_EQ(CameraCapture::captureSizes(*system, "b"),
              (std::vector<S>{{1280, 720}, {1280, 960}}));
    EXPECT_TRUE(CameraCapture::captureSizes(*system, "none").empty());
}

} // namespace
