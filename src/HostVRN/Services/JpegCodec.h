#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QSize>
#include <optional>

// The one JPEG codec of the application (camera capture, program video, preview), over
// TurboJPEG. Any thread may call it; each thread keeps its own decoder and encoder.
//
// Pictures are QImage::Format_ARGB32_Premultiplied: BGRA in memory, the virtual camera's
// layout, so frames pass to it without conversion.
namespace JpegCodec {

// Neither side of a decoded picture may exceed this: a JPEG can declare a picture far
// larger than its bytes, and decoding it blindly would allocate that much.
inline constexpr int maximumSide = 4096;
inline constexpr int defaultQuality = 90;

// The picture size its header declares, or none when the bytes are not a JPEG.
std::optional<QSize> pictureSize(QByteArrayView jpeg);

// The decoded picture (opaque, premultiplied BGRA); a null image when the bytes are not a
// decodable JPEG, a side exceeds maximumSide, or the size differs from the expected one.
// The header is read and checked before any pixel memory is taken.
QImage decode(QByteArrayView jpeg, std::optional<QSize> expectedSize = std::nullopt);

// The picture as a baseline JPEG (4:2:0); empty for a null image, a side over
// maximumSide, or an encoder failure. Alpha is dropped.
QByteArray encode(const QImage &image, int quality = defaultQuality);

} // namespace JpegCodec
