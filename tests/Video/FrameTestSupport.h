/*
 * Builds test frames and counts how a processed frame differs from its source, for tests of
 * pixelation and overlays. detailedFrame colours every pixel from its coordinates so that any
 * block averaging alters neighbours, and plainFrame fills one colour. changesAgainst walks both
 * images row by row and splits the differing pixels by an area predicate, which inRects builds
 * from a list of rectangles.
 */
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QtGlobal>
#include <functional>

// A frame in which neighbouring pixels differ, so any pixelation shows.
inline QImage detailedFrame(int width = 640, int height = 480) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(x % 256, y % 256, (x * 7 + y * 13) % 256);
    }
    return image;
}

inline QImage plainFrame(int width, int height, QColor colour = Qt::white) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

// Pixels of `result` that differ from `original`, inside and outside an area.
struct PixelChanges {
    int inside = 0;
    int insideTotal = 0;
    int outside = 0;
};

// Both images are read as 32-bit pixels over the original's width and height, so the result needs
// at least that size and a 32-bit format.
inline PixelChanges changesAgainst(const QImage &original, const QImage &result,
                                   const std::function<bool(int x, int y)> &inArea) {
    PixelChanges changes;
    for (int y = 0; y < original.height(); ++y) {
        const auto *before = reinterpret_cast<const QRgb *>(original.constScanLine(y));
        const auto *after = reinterpret_cast<const QRgb *>(result.constScanLine(y));
        for (int x = 0; x < original.width(); ++x) {
            const bool changed = before[x] != after[x];
            if (inArea(x, y)) {
                ++changes.insideTotal;
                changes.inside += changed ? 1 : 0;
            } else {
                changes.outside += changed ? 1 : 0;
            }
        }
    }
    return changes;
}

inline std::function<bool(int, int)> inRects(QList<QRect> rects) {
    return [rects](int x, int y) {
        for (const QRect &rect : rects) {
            if (rect.contains(x, y))
                return true;
        }
        return false;
    };
}
