#include "Services/JpegCodec.h"

#include <bit>
#include <turbojpeg.h>

static_assert(std::endian::native == std::endian::little,
              "Format_ARGB32_Premultiplied is BGRA in memory only on little-endian machines");

namespace {

// A TurboJPEG handle is not thread-safe; every thread gets its own and frees it on exit.
// A failed call can leave a handle mid-stream (a failed header read is never reset by
// TurboJPEG), so every failure renews it: one bad frame must not stop the next ones.
class Handle {
public:
    using Make = tjhandle (*)();
    explicit Handle(Make make) : m_make(make), m_handle(make()) {}
    ~Handle() {
        if (m_handle)
            tjDestroy(m_handle);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    tjhandle get() const { return m_handle; }
    void renew() {
        if (m_handle)
            tjDestroy(m_handle);
        m_handle = m_make();
    }

private:
    Make m_make;
    tjhandle m_handle;
};

Handle &decoder() {
    thread_local Handle handle(tjInitDecompress);
    return handle;
}

Handle &encoder() {
    thread_local Handle handle(tjInitCompress);
    return handle;
}

bool withinLimits(int width, int height) {
    return width > 0 && height > 0 && width <= JpegCodec::maximumSide &&
           height <= JpegCodec::maximumSide;
}

const unsigned char *bytesOf(QByteArrayView data) {
    return reinterpret_cast<const unsigned char *>(data.data());
}

enum class Outcome { decoded, warned, failed };

Outcome decodeInto(QImage &image, QByteArrayView jpeg) {
    Handle &handle = decoder();
    if (!handle.get())
        return Outcome::failed;
    // The scan limit keeps a crafted progressive file from costing minutes of work.
    const int result =
        tjDecompress2(handle.get(), bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()),
                      image.bits(), image.width(), static_cast<int>(image.bytesPerLine()),
                      image.height(), TJPF_BGRA, TJFLAG_LIMITSCANS);
    if (result == 0)
        return Outcome::decoded;
    const bool warning = tjGetErrorCode(handle.get()) == TJERR_WARNING;
    handle.renew();
    return warning ? Outcome::warned : Outcome::failed;
}

} // namespace

namespace JpegCodec {

std::optional<QSize> pictureSize(QByteArrayView jpeg) {
    Handle &handle = decoder();
    if (!handle.get() || jpeg.isEmpty())
        return std::nullopt;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    const int result =
        tjDecompressHeader3(handle.get(), bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()),
                            &width, &height, &subsampling, &colorspace);
    // A stream of tables alone reads without error but declares no picture.
    if (result != 0 || width <= 0 || height <= 0) {
        handle.renew();
        return std::nullopt;
    }
    return QSize(width, height);
}

QImage decode(QByteArrayView jpeg, std::optional<QSize> expectedSize) {
    const std::optional<QSize> size = pictureSize(jpeg);
    if (!size || !withinLimits(size->width(), size->height()))
        return {};
    if (expectedSize && *expectedSize != *size)
        return {};
    QImage image(*size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    // A warning (a truncated stream, stray bytes) may still leave a whole picture, but past
    // a first warning TurboJPEG reports a fatal error as a warning too, with rows never
    // written: such a decode runs over opaque black, so unwritten memory stays off air. A
    // camera that warns on every frame gets the black first instead of a second decode.
    thread_local bool lastWarned = false;
    if (lastWarned)
        image.fill(0xFF000000u);
    Outcome outcome = decodeInto(image, jpeg);
    if (outcome == Outcome::warned && !lastWarned) {
        image.fill(0xFF000000u);
        outcome = decodeInto(image, jpeg);
    }
    lastWarned = outcome == Outcome::warned;
    if (outcome == Outcome::failed)
        return {};
    return image;
}

QByteArray encode(const QImage &image, int quality) {
    if (image.isNull() || !withinLimits(image.width(), image.height()))
        return {};
    Handle &handle = encoder();
    if (!handle.get())
        return {};
    QImage source = image;
    if (source.format() != QImage::Format_ARGB32_Premultiplied &&
        source.format() != QImage::Format_ARGB32 && source.format() != QImage::Format_RGB32)
        source = source.convertToFormat(QImage::Format_RGB32);
    unsigned char *output = nullptr;
    unsigned long outputSize = 0;
    const int result = tjCompress2(handle.get(), source.constBits(), source.width(),
                                   static_cast<int>(source.bytesPerLine()), source.height(),
                                   TJPF_BGRA, &output, &outputSize, TJSAMP_420, quality, 0);
    QByteArray jpeg;
    if (result == 0 && output)
        jpeg =
            QByteArray(reinterpret_cast<const char *>(output), static_cast<qsizetype>(outputSize));
    tjFree(output);
    if (result != 0)
        handle.renew();
    return jpeg;
}

} // namespace JpegCodec
