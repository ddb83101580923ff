/*
 * Burns caption boxes into a copy of a video frame. render converts the frame to premultiplied
 * ARGB and sets it to 72 dpi. It then derives the caption and label sizes through
 * VideoCaptionLayout and picks the blocks shown at time `at`. It walks those blocks from last to
 * first, stacking boxes upward from the frame's lower edge. Each box is a translucent rounded
 * rectangle holding the current page as balanced, centred lines, with the speaker's name above
 * them. All text uses the Inter faces, which are registered from resources once.
 */
#include "Services/VideoCaptionRenderer.h"

#include "Services/VideoCaptionLayout.h"

#include <QColor>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>

namespace {

// 72 dots per inch: text sizes in points come out as the same number of pixels.
constexpr int dotsPerMetreAt72Dpi = 2835;

// The family the shipped faces register under (both faces share it).
const QString &interFamily() {
    // Runs once, on first use; the family comes from the last face that registered, and stays
    // "Inter" when neither file yields a family.
    static const QString family = [] {
        QString name = QStringLiteral("Inter");
        for (const char *file :
             {":/HostVRN/fonts/Inter-SemiBold.otf", ":/HostVRN/fonts/Inter-Medium.otf"}) {
            const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty())
                name = families.first();
        }
        return name;
    }();
    return family;
}

QFont interFont(double pointSize, QFont::Weight weight) {
    QFont font(interFamily());
    font.setWeight(weight);
    font.setPointSizeF(pointSize);
    // Hinting would move widths with the size; layout needs the plain advances.
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Text wider than the box is cut with a trailing ellipsis, then centred: a box at left 100, width
// 400, with 300 of text, starts at x = 150.
void drawLine(QPainter &painter, const QFontMetricsF &metrics, const QString &text,
              const QRectF &lineBox, double baseline) {
    const QString shown = metrics.elidedText(text, Qt::ElideRight, lineBox.width());
    const double x = lineBox.left() + (lineBox.width() - metrics.horizontalAdvance(shown)) / 2;
    painter.drawText(QPointF(x, baseline), shown);
}

} // namespace

namespace VideoCaptionRenderer {

QFont captionFont(double pointSize) {
    return interFont(pointSize, QFont::DemiBold);
}

QFont labelFont(double pointSize) {
    return interFont(pointSize, QFont::Medium);
}

QImage render(const QList<CaptionBlock> &blocks, const QImage &frame, double fontSize, double at) {
    using namespace VideoCaptionLayout;
    // With nothing to draw, or no frame, the input goes back unchanged.
    if (blocks.isEmpty() || frame.isNull())
        return frame;
    QImage canvas = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // A failed conversion also falls back to the untouched frame.
    if (canvas.isNull())
        return frame;
    canvas.setDotsPerMeterX(dotsPerMetreAt72Dpi);
    canvas.setDotsPerMeterY(dotsPerMetreAt72Dpi);

    const double width = canvas.width();
    const double height = canvas.height();
    const double c = captionFontSize(fontSize, height);
    const double s = labelFontSize(c);
    const QFont caption = captionFont(c);
    const QFont label = labelFont(s);
    const QFontMetricsF captionMetrics(caption, &canvas);
    const QFontMetricsF labelMetrics(label, &canvas);
    // Pages and line breaks are all measured with the caption metrics; the closure refers to
    // locals, so it is valid only during this call.
    const TextWidth measure = [&](const QString &text) {
        return captionMetrics.horizontalAdvance(text);
    };
    const double tw = textWidth(width);

    QPainter painter(&canvas);
    if (!painter.isActive())
        return frame;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    const QList<CaptionBlock> shown = shownBlocks(blocks, at);
    // Bottom-up: the second block sits lowest, the first above it.
    double y = firstBoxBottomFactor * height;
    // Reverse order so the last shown block gets the lowest box.
    for (auto block = shown.crbegin(); block != shown.crend(); ++block) {
        const QList<QList<TranscriptWord>> blockPages = pages(block->words, measure, tw);
        // A block with no pages draws nothing and leaves y where it was.
        if (blockPages.isEmpty())
            continue;
        QStringList texts;
        for (const TranscriptWord &word : pageAt(blockPages, at))
            texts.append(word.text);
        const QStringList lines = balancedLines(texts, measure, tw);
        const bool hasLabel = !block->speaker.isEmpty();
        const double box = boxHeight(c, int(lines.size()), s, hasLabel);
        // A box reaching above the allowed top is skipped without advancing y, so an earlier,
        // shorter block may still fit in the same place.
        if (y + box > highestBoxTopFactor * height)
            continue;

        // Frame coordinates grow downwards; y is measured up from the lower edge.
        const double boxBottom = height - y;
        const QRectF boxRect(boxLeftFactor * width, boxBottom - box, boxWidthFactor * width, box);
        QPainterPath path;
        path.addRoundedRect(boxRect, cornerRadius, cornerRadius);
        painter.fillPath(path, QColor::fromRgbF(0, 0, 0, boxAlpha));

        const double left = boxRect.left() + textInsetLeft;
        const double textBottom = boxBottom - textInsetBottom;
        // The text block is placed from the bottom inset upward, so its height decides where the
        // first line and the label fall.
        const double textTop = textBottom - textHeight(c, int(lines.size()));
        const double lineHeight = c * lineHeightFactor;
        painter.setFont(caption);
        painter.setPen(Qt::white);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // A fixed line height puts the extra room above the glyphs.
            const QRectF lineBox(left, textTop + double(i) * lineHeight, tw, lineHeight);
            drawLine(painter, captionMetrics, lines[i], lineBox,
                     lineBox.bottom() - captionMetrics.descent());
        }
        if (hasLabel) {
            // The label sits labelGap above the first caption line, with its baseline one ascent
            // below the label box's top.
            const double labelBottom = textTop - labelGap;
            const QRectF labelBox(left, labelBottom - labelHeight(s), tw, labelHeight(s));
            painter.setFont(label);
            painter.setPen(QColor::fromRgbF(1, 1, 1, labelAlpha));
            drawLine(painter, labelMetrics, block->speaker, labelBox,
                     labelBox.top() + labelMetrics.ascent());
        }
        // The next, higher box starts one gap above this one.
        y += box + boxGap;
    }
    // Ends painting before the canvas is handed back.
    painter.end();
    return canvas;
}

} // namespace VideoCaptionRenderer
