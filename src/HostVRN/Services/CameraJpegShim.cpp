/*
 * Wraps TurboJPEG. decode reads the header, accepts only sizes from 1 to 4096 on each side that
 * also match the expected size when one is given, and decompresses into a BGRA ARGB32
 * premultiplied image. encode converts the image to that format and compresses it with 4:2:0
 * subsampling. Each call makes and destroys its own handle, and a failure yields a null image or
 * an empty array.
 */
#include "Services/CameraJpegShim.h"
#include <turbojpeg.h>
QImage JpegCodec::decode(QByteArrayView jpeg, std::optional<QSize> expected) {
    tjhandle h = tjInitDecompress();
    int w = 0, hh = 0, ss = 0, cs = 0;
    QImage out;
    auto *data = reinterpret_cast<const unsigned char *>(jpeg.data());
    // A camera MJPEG picture whose header size differs from its stated size gives a null image,
    // which CameraCapture::convert drops.
    if (tjDecompressHeader3(h, data, (unsigned long)jpeg.size(), &w, &hh, &ss, &cs) == 0 && w > 0 && hh > 0 && w <= 4096 && hh <= 4096 && (!expected || *expected == QSize(w, hh))) {
        QImage img(w, hh, QImage::Format_ARGB32_Premultiplied);
        if (tjDecompress2(h, data, (unsigned long)jpeg.size(), img.bits(), w, int(img.bytesPerLine()), hh, TJPF_BGRA, 0) == 0)
            out = img;
    }
    tjDestroy(h);
    return out;
}
QByteArray JpegCodec::encode(const QImage &image, int quality) {
    QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    tjhandle h = tjInitCompress();
    unsigned char *buf = nullptr; unsigned long len = 0;
    QByteArray out;
    // The buffer is allocated by TurboJPEG and copied into the QByteArray before tjFree releases
    // it.
    if (tjCompress2(h, src.constBits(), src.width(), int(src.bytesPerLine()), src.height(), TJPF_BGRA, &buf, &len, TJSAMP_420, quality, 0) == 0)
        out = QByteArray(reinterpret_cast<const char *>(buf), qsizetype(len));
    tjFree(buf);
    tjDestroy(h);
    return out;
}
