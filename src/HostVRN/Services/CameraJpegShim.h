#pragma once
// Temporary stand-in until the shared codec lands; same interface.
#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QSize>
#include <optional>
namespace JpegCodec {
QImage decode(QByteArrayView jpeg, std::optional<QSize> expectedSize = std::nullopt);
QByteArray encode(const QImage &image, int quality = 90);
}
