#pragma once

#include "CaptionTranscript.h"
#include "TranscriptWord.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// The layout rules of burnt-in captions, apart from any font: sizes, which blocks show,
// how words fall into two-line pages and how a page splits into lines. Sizes are pixels
// of the frame (the captions are drawn at 72 dpi, so a point is a pixel).
namespace VideoCaptionLayout {

// The width of a text drawn in the caption font.
using TextWidth = std::function<double(const QString &)>;

inline constexpr int maximumBlocks = 2;
inline constexpr double lineHeightFactor = 1.25;
inline constexpr double boxWidthFactor = 0.9;
inline constexpr double boxLeftFactor = 0.05;
inline constexpr double firstBoxBottomFactor = 0.06;
inline constexpr double highestBoxTopFactor = 0.97;
inline constexpr double boxGap = 8;
inline constexpr double textInsetLeft = 16;
inline constexpr double textInsetBottom = 9;
inline constexpr double labelGap = 2;
inline constexpr double cornerRadius = 8;
inline constexpr double boxAlpha = 0.84;
inline constexpr double labelAlpha = 0.8;
// A block stays current this long after its last word ends.
inline constexpr double currentGraceSeconds = 0.25;
// A first line ending in a comma reads naturally, so its split counts as more even.
inline constexpr double commaBonus = 0.8;

// The caption size for a request on a frame of the given height: 8 to 128, and small
// enough that one box fits in the frame.
double captionFontSize(double requested, double frameHeight);
double labelFontSize(double captionSize);
double textWidth(double frameWidth);
double labelHeight(double labelSize);
double textHeight(double captionSize, int lines);
double boxHeight(double captionSize, int lines, double labelSize, bool hasLabel);

// The blocks to draw, first the one that sits highest: current blocks before the others,
// then the later-ending first; at most two.
QList<CaptionBlock> shownBlocks(const QList<CaptionBlock> &blocks, double at);

// Greedy two-line pages of a block's words; a word wider than the text width still gets
// a line of its own.
QList<QList<TranscriptWord>> pages(const QList<TranscriptWord> &words, const TextWidth &width,
                                   double textWidth);

// The page on screen at a time: the last one begun by then, else the first.
QList<TranscriptWord> pageAt(const QList<QList<TranscriptWord>> &pages, double at);

// One line when the page fits, else the most even split into two fitting lines (the
// earliest among equals), else the one line the drawing truncates.
QStringList balancedLines(const QStringList &texts, const TextWidth &width, double textWidth);

} // namespace VideoCaptionLayout
