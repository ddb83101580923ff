#include "Services/JpegCodec.h"

#include <bit>
#include <turbojpeg.h>

static_assert(std::endian::native == std::endian::little,
              "Format_ARGB32_Premultiplied is BGRA in memory only on little-endian machines");

namespace {

// A TurboJPEG handle is not thread-safe; every thread gets its own and frees it on exit.
class Handle {
public:
    explicit Handle(tjhandle handle) : m_handle(handle) {}
    ~Handle() {
        if (m_handle)
            tjDestroy(m_handle);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    tjhandle get() const { return m_handle; }

private:
    tjhandle m_handle;
};

tjhandle decoder() {
    thread_local Handle handle(tjInitDecompress());
    return handle.get();
}

tjhandle encoder() {
    thread_local Handle handle(tjInitCompress());
    return handle.get();
}

bool withinLimits(int width, int height) {
    return width > 0 && height > 0 && width <= JpegCodec::maximumSide &&
           height <= JpegCodec::maximumSide;
}

const unsigned char *bytesOf(QByteArrayView data) {
    return reinterpret_cast<const unsigned char *>(data.data());
}

} // namespace

namespace JpegCodec {

std::optional<QSize> pictureSize(QByteArrayView jpeg) {
    tjhandle handle = decoder();
    if (!handle || jpeg.isEmpty())
        return std::nullopt;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle, bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()), &width,
                            &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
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
    // The scan limit keeps a crafted progressive file from costing minutes of work.
    const int result =
        tjDecompress2(decoder(), bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()),
                      image.bits(), size->width(), static_cast<int>(image.bytesPerLine()),
                      size->height(), TJPF_BGRA, TJFLAG_LIMITSCANS);
    // A warning (for instance a truncated stream) still leaves a whole picture behind.
    if (result != 0 && tjGetErrorCode(decoder()) != TJERR_WARNING)
        return {};
    return image;
}

QByteArray encode(const QImage &image, int quality) {
    if (image.isNull() || !withinLimits(image.width(), image.height()))
        return {};
    tjhandle handle = encoder();
    if (!handle)
        return {};
    QImage source = image;
    if (source.format() != QImage::Format_ARGB32_Premultiplied &&
        source.format() != QImage::Format_ARGB32 && source.format() != QImage::Format_RGB32)
        source = source.convertToFormat(QImage::Format_RGB32);
    unsigned char *output = nullptr;
    unsigned long outputSize = 0;
    const int result = tjCompress2(handle, source.constBits(), source.width(),
                                   static_cast<int>(source.bytesPerLine()), source.height(),
                                   TJPF_BGRA, &output, &outputSize, TJSAMP_420, quality, 0);
    QByteArray jpeg;
    if (result == 0 && output)
        jpeg =
            QByteArray(reinterpret_cast<const char *>(output), static_cast<qsizetype>(outputSize));
    tjFree(output);
    return jpeg;
}

} // namespace JpegCodec
