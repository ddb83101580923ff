#include "Services/VideoCaptionRenderer.h"

#include "FrameTestSupport.h"
#include "Services/VideoCaptionLayout.h"

#include <QFile>
#include <QFontInfo>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

// Ten pixels a character: layout tests need no font.
double tenPerCharacter(const QString &text) {
    return 10.0 * double(text.size());
}

QList<TranscriptWord> wordsOf(const QString &text, double start = 0, double step = 0.5) {
    QList<TranscriptWord> words;
    for (const QString &word : text.split(QLatin1Char(' '))) {
        words.append({word, start, start + step * 0.8});
        start += step;
    }
    return words;
}

QStringList textsOf(const QList<TranscriptWord> &words) {
    QStringList texts;
    for (const TranscriptWord &word : words)
        texts.append(word.text);
    return texts;
}

// A box's edges measured on one column of a white frame, in pixels up from the lower edge,
// read from the box's partly covered rows so that fractions of a pixel show.
struct BoxEdges {
    double bottom;
    double top;
};

QList<BoxEdges> boxesOnColumn(const QImage &image, int x) {
    const auto coverage = [&](int y) {
        return (255.0 - qRed(image.pixel(x, y))) / (255.0 * VideoCaptionLayout::boxAlpha);
    };
    QList<BoxEdges> boxes;
    const int height = image.height();
    for (int y = height - 1; y >= 0; --y) {
        if (coverage(y) <= 0.01)
            continue;
        const int lowest = y;
        while (y > 0 && coverage(y - 1) > 0.01)
            --y;
        const double bottomEdge = lowest + std::min(coverage(lowest), 1.0);
        const double topEdge = y + 1 - std::min(coverage(y), 1.0);
        boxes.append({height - bottomEdge, height - topEdge});
    }
    return boxes;
}

// A column inside the boxes, clear of rounded corners and of centred text.
int boxColumn(const QImage &image) {
    return int(image.width() * VideoCaptionLayout::boxLeftFactor) + 12;
}

} // namespace

TEST(VideoCaptionLayoutTest, SizesFollowTheFrameAndTheRequest) {
    using namespace VideoCaptionLayout;
    const struct {
        double requested;
        double height;
        double caption;
    } cases[] = {
        {26, 720, 26}, {200, 720, 128}, {200, 1080, 128}, {200, 200, 48.8},
        {26, 200, 26}, {26, 80, 8},     {4, 720, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.requested << " at " << c.height);
        EXPECT_DOUBLE_EQ(captionFontSize(c.requested, c.height), c.caption);
    }
    EXPECT_DOUBLE_EQ(labelFontSize(26), 15.6);
    EXPECT_DOUBLE_EQ(labelFontSize(128), 24);
    EXPECT_DOUBLE_EQ(labelFontSize(8), 5);
    EXPECT_DOUBLE_EQ(labelHeight(15.6), 25);
    EXPECT_DOUBLE_EQ(boxHeight(26, 1, 15.6, true), 79.5);
    EXPECT_DOUBLE_EQ(boxHeight(26, 1, 15.6, false), 54.5);
    EXPECT_DOUBLE_EQ(textWidth(1280), 1120);
    EXPECT_DOUBLE_EQ(textWidth(20), 1);
}

TEST(VideoCaptionLayoutTest, CurrentBlocksComeFirstThenTheLatestEnding) {
    const CaptionBlock old{"Old", wordsOf("long ago", 1)};
    const CaptionBlock recent{"Recent", wordsOf("just now", 9)};
    const CaptionBlock latest{"Latest", wordsOf("still talking", 9.5)};
    const CaptionBlock empty{"Empty", {}};
    const auto speakers = [](const QList<CaptionBlock> &blocks) {
        QStringList names;
        for (const CaptionBlock &block : blocks)
            names.append(block.speaker);
        return names;
    };
    // At 10.1 both "recent" (ends 9.9) and "latest" (ends 10.4) are current; of three
    // blocks two show, the higher first.
    EXPECT_EQ(speakers(VideoCaptionLayout::shownBlocks({old, recent, latest}, 10.1)),
              QStringList({"Latest", "Recent"}));
    // Past its 0.25 s "recent" is not current; a current block wins a place.
    const CaptionBlock future{"Future", wordsOf("not yet", 50)};
    EXPECT_EQ(speakers(VideoCaptionLayout::shownBlocks({recent, old, future}, 10.3)),
              QStringList({"Future", "Recent"}));
    // A block without words ends at 0.
    EXPECT_EQ(speakers(VideoCaptionLayout::shownBlocks({empty, old}, 5)),
              QStringList({"Old", "Empty"}));
    EXPECT_EQ(speakers(VideoCaptionLayout::shownBlocks({old, empty}, 0.2)),
              QStringList({"Old", "Empty"}));
}

TEST(VideoCaptionLayoutTest, WordsFillTwoLinePagesGreedily) {
    // 100 pixels wide: "aaaa bbbb" (90) fits, a third word does not.
    const auto pages =
        VideoCaptionLayout::pages(wordsOf("aaaa bbbb cccc dddd eeee"), tenPerCharacter, 100);
    ASSERT_EQ(pages.size(), 2);
    EXPECT_EQ(textsOf(pages[0]), QStringList({"aaaa", "bbbb", "cccc", "dddd"}));
    EXPECT_EQ(textsOf(pages[1]), QStringList({"eeee"}));

    // A word wider than the text still takes a line of its own.
    const auto wide = VideoCaptionLayout::pages(wordsOf("enormousword x y z"), tenPerCharacter, 30);
    ASSERT_EQ(wide.size(), 2);
    EXPECT_EQ(textsOf(wide[0]), QStringList({"enormousword", "x", "y"}));
    EXPECT_EQ(textsOf(wide[1]), QStringList({"z"}));
    EXPECT_TRUE(VideoCaptionLayout::pages({}, tenPerCharacter, 100).isEmpty());
}

TEST(VideoCaptionLayoutTest, ThePageOnScreenIsTheLastOneBegunByThen) {
    const auto pages =
        VideoCaptionLayout::pages(wordsOf("aaaa bbbb cccc dddd eeee", 10), tenPerCharacter, 100);
    // "eeee" starts at 12.
    EXPECT_EQ(textsOf(VideoCaptionLayout::pageAt(pages, 11.9)).first(), "aaaa");
    EXPECT_EQ(textsOf(VideoCaptionLayout::pageAt(pages, 12)).first(), "eeee");
    EXPECT_EQ(textsOf(VideoCaptionLayout::pageAt(pages, 99)).first(), "eeee");
    // Before the first word: the first page.
    EXPECT_EQ(textsOf(VideoCaptionLayout::pageAt(pages, 3)).first(), "aaaa");
}

TEST(VideoCaptionLayoutTest, LinesAreBalancedWithAPreferenceForCommas) {
    const struct {
        const char *name;
        QStringList texts;
        double width;
        QStringList lines;
    } cases[] = {
        {"fits on one line", {"a", "b", "c", "d", "e"}, 90, {"a b c d e"}},
        {"one word", {"enormous"}, 20, {"enormous"}},
        // Splits: "aa|bb cc dd" 20/80, "aa bb|cc dd" 50/50, "aa bb cc|dd" 80/20.
        {"most even", {"aa", "bb", "cc", "dd"}, 80, {"aa bb", "cc dd"}},
        // "aa,|b c…" 30/240 scores 210 × 0.8 = 168 against "aa, b|c…" 50/220, 170.
        {"comma beats a more even split",
         {"aa,", "b", QString(22, 'c')},
         250,
         {"aa,", "b " + QString(22, 'c')}},
        // One c fewer: 190 × 0.8 = 152 against 150.
        {"comma bonus not enough",
         {"aa,", "b", QString(20, 'c')},
         250,
         {"aa, b", QString(20, 'c')}},
        {"equal scores: earliest split", {"aa", "bb", "aa"}, 50, {"aa", "bb aa"}},
        {"no usable split", {"aaaaaaaaaa", "bbbbbbbbbb"}, 50, {"aaaaaaaaaa bbbbbbbbbb"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VideoCaptionLayout::balancedLines(c.texts, tenPerCharacter, c.width), c.lines);
    }
}

TEST(VideoCaptionRendererTest, NoBlocksGiveTheSameImageBack) {
    const QImage frame = plainFrame(320, 180);
    EXPECT_EQ(VideoCaptionRenderer::render({}, frame, 26, 0).cacheKey(), frame.cacheKey());
}

TEST(VideoCaptionRendererTest, BoxesSitWhereTheLayoutSays) {
    const CaptionBlock labelled{"Ann", wordsOf("hello there", 10)};
    const CaptionBlock unlabelled{"", wordsOf("hi", 10)};
    const struct {
        const char *name;
        int width;
        int height;
        double requested;
        QList<CaptionBlock> blocks;
        QList<BoxEdges> boxes; // lowest first
    } cases[] = {
        // c 26, label 15.6 in a row of 25: 26 × 1.25 + 4 + 18 + 25 high, bottom at 0.06 H.
        {"size 26 at 720p", 1280, 720, 26, {labelled}, {{43.2, 43.2 + 79.5}}},
        {"an empty label has no label row", 1280, 720, 26, {unlabelled}, {{43.2, 43.2 + 54.5}}},
        // c capped at 48.8: label 24 in a row of 36, 48.8 × 1.25 + 4 + 18 + 36.
        {"200 pixels high", 640, 200, 26 * 4, {labelled}, {{12, 12 + 119}}},
        // c 128: 128 × 1.25 + 4 + 18 + 36.
        {"request of 200", 1280, 720, 200, {labelled}, {{43.2, 43.2 + 218}}},
        // The current block sits higher; the gap is 8.
        {"two blocks stacked",
         1280,
         720,
         26,
         {unlabelled, CaptionBlock{"Old", wordsOf("earlier", 2)}},
         {{43.2, 43.2 + 79.5}, {43.2 + 79.5 + 8, 43.2 + 79.5 + 8 + 54.5}}},
        // c 8: the upper box would pass 0.97 × H and is left out.
        {"too high to fit", 1280, 80, 26, {unlabelled, labelled}, {{4.8, 4.8 + 8 * 1.25 + 4 + 18}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QImage frame = plainFrame(c.width, c.height);
        const QImage result = VideoCaptionRenderer::render(c.blocks, frame, c.requested, 10.2);
        ASSERT_EQ(result.size(), frame.size());
        EXPECT_EQ(result.format(), QImage::Format_ARGB32_Premultiplied);
        const QList<BoxEdges> boxes = boxesOnColumn(result, boxColumn(result));
        ASSERT_EQ(boxes.size(), c.boxes.size());
        for (qsizetype i = 0; i < boxes.size(); ++i) {
            EXPECT_NEAR(boxes[i].bottom, c.boxes[i].bottom, 0.1) << "box " << i;
            EXPECT_NEAR(boxes[i].top, c.boxes[i].top, 0.1) << "box " << i;
        }
        // The boxes span 0.9 of the width from 0.05.
        const int middle = int(result.height() - (c.boxes[0].bottom + c.boxes[0].top) / 2);
        EXPECT_EQ(result.pixel(int(c.width * 0.05) - 1, middle), qRgb(255, 255, 255));
        EXPECT_NE(result.pixel(int(c.width * 0.05) + 1, middle), qRgb(255, 255, 255));
        EXPECT_NE(result.pixel(int(c.width * 0.95) - 2, middle), qRgb(255, 255, 255));
        EXPECT_EQ(result.pixel(int(c.width * 0.95) + 1, middle), qRgb(255, 255, 255));
    }
}

TEST(VideoCaptionRendererTest, TextIsDrawnInsideTheBox) {
    const QImage frame = plainFrame(1280, 720, Qt::black);
    const QImage result =
        VideoCaptionRenderer::render({{"Ann", wordsOf("hello there", 10)}}, frame, 26, 10.2);
    // White glyphs on the black frame: the caption row and the label row both carry text.
    const auto brightIn = [&](int top, int bottom) {
        int bright = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < result.width(); ++x)
                bright += qRed(result.pixel(x, y)) > 128 ? 1 : 0;
        return bright;
    };
    // Text rows: 720 − 43.2 − 9 − 36.5 = 631.3 to 667.8; label 604.3 to 629.3.
    EXPECT_GT(brightIn(632, 667), 100);
    EXPECT_GT(brightIn(605, 629), 50);
    EXPECT_EQ(brightIn(0, 597), 0);
    EXPECT_EQ(brightIn(677, 720), 0);
}

TEST(VideoCaptionRendererTest, CaptionsUseTheShippedFaces) {
    EXPECT_TRUE(QFile::exists(":/HostVRN/fonts/Inter-SemiBold.otf"));
    EXPECT_TRUE(QFile::exists(":/HostVRN/fonts/Inter-Medium.otf"));
    EXPECT_TRUE(QFile::exists(":/HostVRN/licenses/Inter-OFL-1.1.txt"));
    const QFontInfo caption(VideoCaptionRenderer::captionFont(26));
    EXPECT_EQ(caption.family(), "Inter");
    EXPECT_EQ(caption.weight(), QFont::DemiBold);
    EXPECT_EQ(QFontInfo(VideoCaptionRenderer::labelFont(15.6)).weight(), QFont::Medium);
}
