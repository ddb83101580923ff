/*
 * Tests AboutView: its version line from application info keys, licence texts read from a folder,
 * collapsible notices and their order, that every shipped licence file and bundled font family has
 * a notice, and that the scroll bar's thumb is visible. VersionKeys overrides the two version keys
 * for a test and resets both when it goes out of scope. The licence and font checks read the
 * application's real resources, and the scroll bar test shows a window and waits until it is
 * exposed before reading pixels.
 */
#include "Views/AboutView.h"

#include "AppInfo.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

struct VersionKeys {
    // Runs on every exit from the test, including an early return from a failed ASSERT, so later
    // tests do not see the overridden keys.
    ~VersionKeys() {
        AppInfo::overrideForTesting("CFBundleShortVersionString", QJsonValue::Undefined);
        AppInfo::overrideForTesting("CFBundleVersion", QJsonValue::Undefined);
    }
    void set(const QJsonValue &version, const QJsonValue &build) {
        AppInfo::overrideForTesting("CFBundleShortVersionString", version);
        AppInfo::overrideForTesting("CFBundleVersion", build);
    }
};

TEST(AboutViewTest, VersionLineWithDefaultsForMissingOrNonTextKeys) {
    VersionKeys keys;
    const QJsonValue missing(QJsonValue::Null); // a value of another type reads as missing
    keys.set("3.1", "40");
    EXPECT_EQ(AboutView::versionLine(), "Version 3.1 (40)");
    keys.set(missing, missing);
    // With both keys unusable, each falls back to its own default, here 1.0.0 and 2.
    EXPECT_EQ(AboutView::versionLine(), "Version 1.0.0 (2)");
    keys.set("3.1", 40);
    // A numeric build replaces only the build with its default; the text version is still used, so
    // each key falls back independently.
    EXPECT_EQ(AboutView::versionLine(), "Version 3.1 (2)");
    keys.set("3.1", "40");
    // The keys are set before the view is built, since its label is compared with the same version
    // line.
    AboutView view;
    EXPECT_EQ(view.findChild<QLabel *>("version")->text(), "Version 3.1 (40)");
}

TEST(AboutViewTest, LicenceTextsOrTheUnavailableLine) {
    for (const AboutView::Notice &notice : AboutView::notices()) {
        const QString text = AboutView::licenseText(notice.resource);
        EXPECT_FALSE(text.startsWith("License resource unavailable"))
            << notice.resource.toStdString();
        // More than 200 characters catches an empty or stub licence file.
        EXPECT_GT(text.size(), 200) << notice.resource.toStdString();
    }
    QTemporaryDir folder;
    QFile bad(folder.filePath("broken.txt"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // These bytes do not read as UTF-8, and the result is the same unavailable line as for a
    // missing file, naming the file with its .txt suffix.
    bad.write("caf\xe9 \xff\xfe");
    bad.close();
    QFile good(folder.filePath("fine.txt"));
    ASSERT_TRUE(good.open(QIODevice::WriteOnly));
    good.write("caf\xc3\xa9\n");
    good.close();
    EXPECT_EQ(AboutView::licenseText("broken", folder.path()),
              "License resource unavailable: broken.txt");
    EXPECT_EQ(AboutView::licenseText("missing", folder.path()),
              "License resource unavailable: missing.txt");
    // A readable file comes back unchanged, trailing newline included.
    EXPECT_EQ(AboutView::licenseText("fine", folder.path()), QString::fromUtf8("café\n"));
}

TEST(AboutViewTest, NoticesStartCollapsedInOrderAndOpenToTheirText) {
    AboutView view;
    QList<QString> titles;
    for (QToolButton *toggle : view.noticeToggles()) {
        titles.append(toggle->text());
        EXPECT_FALSE(toggle->isChecked());
    }
    // At least five notices; only the first five have a fixed order, and more may follow.
    ASSERT_GE(titles.size(), 5);
    EXPECT_EQ(titles.mid(0, 5),
              (QList<QString>{"Credits and attribution", "Apache License 2.0 · sherpa-onnx",
                              "CC BY 4.0 · Parakeet model",
                              "fastcluster · BSD license and copyright notices",
                              "libsodium · License and copyright notices"}));
    QToolButton *fastcluster = view.noticeToggles()[3];
    fastcluster->click();
    // findChild returns the first label under the toggle's parent, so the text must sit in the
    // same container as its toggle.
    auto *text = fastcluster->parentWidget()->findChild<QLabel *>();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->isHidden());
    EXPECT_TRUE(text->text().contains("Daniel Müllner"));
    // The scroll test below resizes the view to these minimums and still expects the text to
    // overflow.
    EXPECT_GE(view.minimumWidth(), 600);
    EXPECT_GE(view.minimumHeight(), 480);
}

// Every licence text and every font the application carries is acknowledged.
TEST(AboutViewTest, EveryShippedLicenceAndFontHasItsNotice) {
    QStringList resources;
    // The leading newline, plus one after each title, makes a search for a newline followed by a
    // name match only at the start of a title.
    QString titles = "\n";
    for (const AboutView::Notice &notice : AboutView::notices()) {
        resources.append(notice.resource);
        titles += notice.title + QLatin1Char('\n');
    }
    const QStringList files = QDir(AboutView::licenseFolder).entryList(QDir::Files);
    EXPECT_GE(files.size(), 5);
    for (const QString &file : files) {
        ASSERT_TRUE(file.endsWith(".txt")) << file.toStdString();
        // chopped(4) removes ".txt", leaving the resource name that a notice must list.
        EXPECT_TRUE(resources.contains(file.chopped(4))) << file.toStdString();
    }
    const QString credits = AboutView::licenseText("ThirdPartyNotices");
    const QDir fonts(":/HostVRN/fonts");
    EXPECT_FALSE(fonts.entryList(QDir::Files).isEmpty());
    for (const QString &file : fonts.entryList(QDir::Files)) {
        const int id = QFontDatabase::addApplicationFont(fonts.filePath(file));
        // addApplicationFont returns -1 when a file cannot be loaded as a font.
        ASSERT_GE(id, 0) << file.toStdString();
        // "Inter Semi Bold" is a face of Inter, "Liberation Sans" one of Liberation.
        for (const QString &family : QFontDatabase::applicationFontFamilies(id)) {
            const QString name = family.section(' ', 0, 0);
            EXPECT_TRUE(titles.contains(QLatin1Char('\n') + name)) << family.toStdString();
            EXPECT_TRUE(credits.contains(name)) << family.toStdString();
        }
    }
    AboutView view;
    // One toggle is built for each notice, no more and no fewer.
    EXPECT_EQ(view.noticeToggles().size(), AboutView::notices().size());
}

} // namespace

namespace {

// The scroll bar's thumb reads as the thumb: at the top while the text shows its top,
// and darker than the track it moves in.
TEST(AboutViewTest, ScrollBarThumbIsDarkerThanItsTrackAndStartsAtTheTop) {
    AboutView view;
    view.resize(600, 480);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto *area = view.findChild<QScrollArea *>();
    ASSERT_TRUE(area);
    QScrollBar *bar = area->verticalScrollBar();
    // The text must be taller than the area, or the thumb would fill the whole track.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    // The option copies the bar's range and position so the style reports the thumb where it
    // paints it.
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    option.subControls = QStyle::SC_All;
    const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                     QStyle::SC_ScrollBarSlider, bar);
    ASSERT_TRUE(thumb.isValid());
    EXPECT_LT(thumb.top(), bar->height() / 4);
    const QImage shot = bar->grab().toImage();
    const int x = bar->width() / 2;
    const QColor inThumb = shot.pixelColor(x, thumb.center().y());
    // The track is sampled halfway between the thumb's bottom and the bar's bottom, below the
    // thumb.
    const QColor inTrack = shot.pixelColor(x, (thumb.bottom() + bar->height()) / 2);
    // Lightness runs from 0 to 255, so the thumb must be more than 40 steps darker than the track.
    EXPECT_LT(inThumb.lightness() + 40, inTrack.lightness())
        << inThumb.name().toStdString() << " on " << inTrack.name().toStdString();
}

} // namespace
