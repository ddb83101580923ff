/*
 * Pure layout arithmetic for burnt-in captions: font and box sizes from the frame size, which
 * blocks to draw at a time, greedy two-line pagination and a balanced line split. All text
 * measuring goes through the caller's TextWidth callback, so the rules hold for any font.
 * Pagination feeds pageAt, and a page's word texts feed balancedLines.
 */
#include "Services/VideoCaptionLayout.h"

#include <algorithm>
#include <cmath>

namespace VideoCaptionLayout {

namespace {

// An empty block ends at 0, so it is current only until 0.25 seconds.
double lastEnd(const CaptionBlock &block) {
    return block.words.isEmpty() ? 0 : block.words.last().end;
}

QString joined(const QStringList &texts, qsizetype from, qsizetype to) {
    return texts.mid(from, to - from).join(QLatin1Char(' '));
}

} // namespace

// The third bound keeps one box inside the frame. At height 200 it is (172 − 50) / 2.5 = 48.8; at
// 720 it is 227.7, so the cap of 128 applies. The floor of 8 wins even when a box would not fit.
double captionFontSize(double requested, double frameHeight) {
    return std::max(8.0, std::min({requested, 128.0, (0.86 * frameHeight - 50) / 2.5}));
}

// 60% of the caption size, held between 5 and 24: caption 30 gives 18, caption 50 gives 24.
double labelFontSize(double captionSize) {
    return std::max(5.0, std::min(24.0, 0.6 * captionSize));
}

// A 1280-pixel frame gives 0.9 × 1280 − 32 = 1120.
double textWidth(double frameWidth) {
    return std::max(boxWidthFactor * frameWidth - 2 * textInsetLeft, 1.0);
}

// Label size 18 gives ceil(23.4) + 4 = 28.
double labelHeight(double labelSize) {
    return std::ceil(1.3 * labelSize) + 4;
}

double textHeight(double captionSize, int lines) {
    return captionSize * lines * lineHeightFactor + 4;
}

// Caption 40, two lines and label 24 give 104 + 18 + 36 = 158.
double boxHeight(double captionSize, int lines, double labelSize, bool hasLabel) {
    return textHeight(captionSize, lines) + 2 * textInsetBottom +
           (hasLabel ? labelHeight(labelSize) : 0);
}

QList<CaptionBlock> shownBlocks(const QList<CaptionBlock> &blocks, double at) {
    QList<CaptionBlock> ordered = blocks;
    const auto current = [at](const CaptionBlock &block) {
        return at <= lastEnd(block) + currentGraceSeconds;
    };
    // The stable sort keeps the input order among blocks equal in both keys, and only the first
    // two are kept.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const CaptionBlock &a, const CaptionBlock &b) {
                         if (current(a) != current(b))
                             return current(a);
                         return lastEnd(a) > lastEnd(b);
                     });
    return ordered.mid(0, maximumBlocks);
}

QList<QList<TranscriptWord>> pages(const QList<TranscriptWord> &words, const TextWidth &width,
                                   double textWidth) {
    QList<QList<TranscriptWord>> result;
    QList<TranscriptWord> page;
    QStringList line;
    int lineNumber = 1;
    for (const TranscriptWord &word : words) {
        if (line.isEmpty() ||
            width((line + QStringList{word.text}).join(QLatin1Char(' '))) <= textWidth) {
            line.append(word.text);
            page.append(word);
            continue;
        }
        if (lineNumber == 1) {
            lineNumber = 2;
        } else {
            result.append(page);
            page.clear();
            lineNumber = 1;
        }
        line = QStringList{word.text};
        page.append(word);
    }
    if (!page.isEmpty())
        result.append(page);
    return result;
}

// Empty pages are skipped; a time before every page begins shows the first page.
QList<TranscriptWord> pageAt(const QList<QList<TranscriptWord>> &pages, double at) {
    for (auto page = pages.crbegin(); page != pages.crend(); ++page) {
        if (!page->isEmpty() && page->first().start <= at)
            return *page;
    }
    return pages.isEmpty() ? QList<TranscriptWord>{} : pages.first();
}

QStringList balancedLines(const QStringList &texts, const TextWidth &width, double textWidth) {
    const QString full = texts.join(QLatin1Char(' '));
    if (texts.size() < 2 || width(full) <= textWidth)
        return {full};
    QStringList best{full};
    double bestScore = 0;
    bool found = false;
    // The score is the width difference; a comma at the end of line one cuts it to 80%, so 40
    // becomes 32. The strict < keeps the earliest split among equal scores. When no split fits
    // both lines, the one full line is returned.
    for (qsizetype split = 1; split < texts.size(); ++split) {
        const QString first = joined(texts, 0, split);
        const QString second = joined(texts, split, texts.size());
        const double firstWidth = width(first);
        const double secondWidth = width(second);
        if (firstWidth > textWidth || secondWidth > textWidth)
            continue;
        double score = std::abs(firstWidth - secondWidth);
        if (first.endsWith(QLatin1Char(',')))
            score *= commaBonus;
        if (!found || score < bestScore) {
            found = true;
            bestScore = score;
            best = {first, second};
        }
    }
    return best;
}

} // namespace VideoCaptionLayout
