#include "Services/ProgramVideoRenderer.h"

#include "Models/ProgramMediaEngine.h"
#include "Services/VideoCaptionRenderer.h"

#include <QColor>
#include <QPainter>
#include <QRect>
#include <QRectF>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using ProgramVideoRenderer::blockSize;
using ProgramVideoRenderer::Regions;

// Usable regions as whole-pixel rectangles inside the frame. A region edge between pixels
// takes the whole pixel, so no censored pixel stays visible.
QList<QRect> frameRectangles(const Regions &regions, const QSize &size) {
    const QRectF bounds(0, 0, size.width(), size.height());
    QList<QRect> rectangles;
    for (const QList<double> &region : regions) {
        if (region.size() != 4 ||
            !std::all_of(region.cbegin(), region.cend(), [](double v) { return std::isfinite(v); }))
            continue;
        if (!(region[2] > 0) || !(region[3] > 0))
            continue;
        const QRectF inside = QRectF(region[0], region[1], region[2], region[3]) & bounds;
        if (inside.isEmpty())
            continue;
        const QRect pixels = inside.toAlignedRect() & bounds.toRect();
        if (!pixels.isEmpty())
            rectangles.append(pixels);
    }
    return rectangles;
}

// The block averages of a frame, worked out only for the blocks a region touches. The
// grid is anchored at the top-left corner; a block cut by the frame's edge averages the
// part inside it. Premultiplied values average correctly as they stand.
class BlockColours {
public:
    explicit BlockColours(const QImage &source)
        : m_source(source), m_columns((source.width() + blockSize - 1) / blockSize),
          m_rows((source.height() + blockSize - 1) / blockSize),
          m_colours(std::size_t(m_columns) * std::size_t(m_rows)) {}

    uint32_t at(int column, int row) {
        std::optional<uint32_t> &colour = m_colours[std::size_t(row) * m_columns + column];
        if (!colour)
            colour = average(column, row);
        return *colour;
    }

private:
    uint32_t average(int column, int row) const {
        const int left = column * blockSize;
        const int top = row * blockSize;
        const int right = std::min(left + blockSize, m_source.width());
        const int bottom = std::min(top + blockSize, m_source.height());
        uint64_t sums[4] = {0, 0, 0, 0};
        for (int y = top; y < bottom; ++y) {
            const auto *line = reinterpret_cast<const uint32_t *>(m_source.constScanLine(y));
            for (int x = left; x < right; ++x) {
                const uint32_t pixel = line[x];
                sums[0] += pixel & 0xFF;
                sums[1] += (pixel >> 8) & 0xFF;
                sums[2] += (pixel >> 16) & 0xFF;
                sums[3] += pixel >> 24;
            }
        }
        const uint64_t count = uint64_t(right - left) * uint64_t(bottom - top);
        uint32_t colour = 0;
        for (int channel = 0; channel < 4; ++channel)
            colour |= uint32_t((sums[channel] + count / 2) / count) << (8 * channel);
        return colour;
    }

    const QImage &m_source;
    int m_columns;
    int m_rows;
    std::vector<std::optional<uint32_t>> m_colours;
};

// Paints each rectangle of the target with the block colours of the source beneath it;
// false when the source cannot be read as premultiplied 32-bit pixels.
bool pixelateInto(QImage &target, const QImage &frame, const QList<QRect> &rectangles) {
    const QImage source = frame.format() == QImage::Format_ARGB32_Premultiplied
                              ? frame
                              : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (source.isNull())
        return false;
    BlockColours blocks(source);
    for (const QRect &rect : rectangles) {
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            auto *line = reinterpret_cast<uint32_t *>(target.scanLine(y));
            const int row = y / blockSize;
            for (int x = rect.left(); x <= rect.right();) {
                const int column = x / blockSize;
                const int runEnd = std::min((column + 1) * blockSize, rect.right() + 1);
                std::fill(line + x, line + runEnd, blocks.at(column, row));
                x = runEnd;
            }
        }
    }
    return true;
}

// The frame with the regions pixelated; the frame itself when no region is usable; a
// null image when no copy can be made. Where the pixelation cannot be drawn the regions
// go opaque black, so a censored region is never shown as it is.
QImage pixelateCallers(const QImage &frame, const Regions &regions) {
    if (regions.isEmpty())
        return frame;
    const QList<QRect> rectangles = frameRectangles(regions, frame.size());
    if (rectangles.isEmpty())
        return frame;
    QImage target = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (target.isNull() || target.bits() == nullptr)
        return {};
    if (!pixelateInto(target, frame, rectangles)) {
        QPainter painter(&target);
        for (const QRect &rect : rectangles)
            painter.fillRect(rect, Qt::black);
    }
    return target;
}

} // namespace

namespace ProgramVideoRenderer {

QImage render(const QImage &frame, double at, const Regions &regions, const Regions &hostRegions,
              const ParticipantRegions &participantRegions, const ProgramMediaEngine &program) {
    Regions censored;
    if (program.censorsHostVideo(at)) {
        // Outside a video call the frame shows only the host.
        censored += program.videoCallOpen()
                        ? hostRegions
                        : Regions{{0, 0, double(frame.width()), double(frame.height())}};
    }
    if (program.censorsVideo(at))
        censored += regions;
    for (const QString &id : program.censoredParticipants(at))
        censored += participantRegions.value(id);

    QImage result = censored.isEmpty() ? frame : pixelateCallers(frame, censored);
    if (result.isNull())
        return {};
    const ProgramTranscriptionLink *transcription = program.transcription();
    if (transcription && transcription->videoCaptionsActive()) {
        result =
            VideoCaptionRenderer::render(transcription->captionBlocks(at, false), std::move(result),
                                         double(transcription->storedCaptionFontSize()), at);
    }
    return result;
}

} // namespace ProgramVideoRenderer
