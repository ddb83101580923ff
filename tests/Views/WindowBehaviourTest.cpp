/*
 * Tests for the window helpers: placement with placed() and place(), and the close keys with
 * addCloseKeys(). placed() is a pure function, checked against a table of sizes, minimums, title
 * bar margins, anchors and screen areas. place() is checked on real widgets against the primary
 * screen. The close keys are checked with simulated key presses, alone and with a combo box list
 * open.
 */
#include "Views/WindowBehaviour.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

TEST(WindowBehaviourTest, WindowsOpenCentredAndInsideTheAvailableArea) {
    // The laptop area starts at y 32 and is 736 high, so its usable bottom is 768.
    const QRect desk(0, 0, 1280, 1024);
    const QRect laptop(0, 32, 1366, 736); // a panel across the top
    const QMargins titleBar(0, 30, 0, 0);
    const struct {
        const char *name;
        QSize size, minimum;
        QMargins decorations;
        QRect anchor, available;
        QRect expected;
    } cases[] = {
        {"centred on the anchor",
         {640, 560},
         {600, 480},
         {},
         {100, 100, 1000, 680},
         desk,
         {280, 160, 640, 560}},
        {"centred on the area without an anchor",
         {640, 560},
         {},
         {},
         {},
         desk,
         {320, 232, 640, 560}},
        {"the frame is centred, title bar included",
         {640, 560},
         {},
         titleBar,
         {},
         desk,
         {320, 247, 640, 560}},
        {"moved in from the right and bottom",
         {640, 560},
         {},
         {},
         {1000, 800, 400, 400},
         desk,
         {640, 464, 640, 560}},
        {"moved in from the left and top",
         {640, 560},
         {},
         {},
         {-300, -300, 200, 200},
         desk,
         {0, 0, 640, 560}},
        {"shrunk to the area, title bar in sight",
         {900, 900},
         {760, 650},
         titleBar,
         {},
         laptop,
         {233, 62, 900, 706}},
        {"never below the minimum: the title bar stays on screen",
         {900, 900},
         {760, 800},
         titleBar,
         {},
         laptop,
         {233, 62, 900, 800}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QRect inner =
            WindowBehaviour::placed(c.size, c.minimum, c.decorations, c.anchor, c.available);
        EXPECT_EQ(inner, c.expected);
        // A minimum taller than the area cannot fit, so the containment check is skipped for that
        // case.
        if (c.minimum.height() <= c.available.height()) {
            // Adding QMargins to a QRect grows it by the margins, which gives the frame around the
            // inner rect.
            EXPECT_TRUE(c.available.contains(inner + c.decorations));
        }
    }
}

TEST(WindowBehaviourTest, PlacedWindowsFitTheirScreen) {
    QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect available = screen->availableGeometry();
    QWidget window;
    // A window larger than the screen shrinks to exactly the available size.
    window.resize(available.width() + 200, available.height() + 300);
    WindowBehaviour::place(&window);
    EXPECT_TRUE(available.contains(window.geometry())) << window.geometry().width();
    EXPECT_EQ(window.geometry().size(), available.size());

    // A minimum larger than the screen gives way to it: the window fits whole.
    QWidget large;
    // Here even the minimum size exceeds the screen. place() lowers the minimum to the available
    // size, so the window fits whole.
    large.setMinimumSize(available.width() + 100, available.height() + 100);
    large.resize(large.minimumSize());
    WindowBehaviour::place(&large);
    EXPECT_TRUE(available.contains(large.geometry())) << large.geometry().height();
    EXPECT_EQ(large.minimumSize(), available.size());
}

TEST(WindowBehaviourTest, CloseKeys) {
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape);
        for (const QKeyCombination key :
             {QKeyCombination(Qt::CTRL, Qt::Key_W), QKeyCombination(Qt::Key_Escape)}) {
            QWidget window;
            WindowBehaviour::addCloseKeys(&window, escape);
            window.show();
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            QTest::keyClick(&window, key.key(), key.keyboardModifiers());
            // Ctrl+W always closes. Escape closes only when addCloseKeys was given true.
            const bool closes = key.key() == Qt::Key_W || escape;
            EXPECT_EQ(window.isVisible(), !closes) << key.key();
        }
    }
}

// Escape sent where the keyboard is, the open list: it closes only the list, and the window
// stays; with no list open it closes the window.
TEST(WindowBehaviourTest, EscapeOnAnOpenListClosesOnlyTheList) {
    QWidget window;
    auto *picker = new QComboBox(&window);
    picker->addItems({QStringLiteral("Headphones"), QStringLiteral("Speakers")});
    (new QVBoxLayout(&window))->addWidget(picker);
    WindowBehaviour::addCloseKeys(&window, true);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    picker->setFocus();

    picker->showPopup();
    // The popup opens asynchronously, so the test waits for it before sending Escape to whichever
    // widget has the keyboard.
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->view()->isVisible(); }));
    ASSERT_TRUE(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !picker->view()->isVisible(); }));
    ASSERT_TRUE(window.isVisible());
    // Escape closes the list without changing the choice, which stays at the first entry.
    EXPECT_EQ(picker->currentIndex(), 0);

    // With no list open, the same key now reaches the window's close key and closes it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); // no list open
    EXPECT_FALSE(window.isVisible());
}

} // namespace
