#pragma once

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <functional>
#include <gtest/gtest.h>

// The stray gestures on a picker whose change is heard on air, for the views tests.

// A turn of the mouse wheel over the middle of `control`, as from a mouse: a turn the control
// leaves goes on to its parents.
inline void turnWheel(QWidget *control, int angle) {
    const QPointF at = control->rect().center();
    QWheelEvent turn(at, control->mapToGlobal(at), {}, QPoint(0, angle), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&turn);
    qApp->notify(control, &turn);
}

// Every key and wheel turn that would move a closed picker's choice, each from the
// picker's focus; after each, the picker still shows its entry, its list stayed closed,
// and `check` says what else must hold.
inline void strayGestures(QComboBox *picker, const std::function<void()> &check) {
    const struct {
        const char *what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        int wheel; // angle delta; 0: the key instead
    } gestures[] = {
        {"Down", Qt::Key_Down, Qt::NoModifier, {}, 0},
        {"Up", Qt::Key_Up, Qt::NoModifier, {}, 0},
        {"Alt+Up", Qt::Key_Up, Qt::AltModifier, {}, 0},
        {"Right", Qt::Key_Right, Qt::NoModifier, {}, 0},
        {"Home", Qt::Key_Home, Qt::NoModifier, {}, 0},
        {"End", Qt::Key_End, Qt::NoModifier, {}, 0},
        {"Page Down", Qt::Key_PageDown, Qt::NoModifier, {}, 0},
        {"Page Up", Qt::Key_PageUp, Qt::NoModifier, {}, 0},
        {"typed 1", Qt::Key_1, Qt::NoModifier, "1", 0},
        {"typed 3", Qt::Key_3, Qt::NoModifier, "3", 0},
        {"typed A", Qt::Key_A, Qt::NoModifier, "a", 0},
        {"typed D", Qt::Key_D, Qt::NoModifier, "d", 0},
        {"typed E", Qt::Key_E, Qt::NoModifier, "e", 0},
        {"typed L", Qt::Key_L, Qt::NoModifier, "l", 0},
        {"typed S", Qt::Key_S, Qt::NoModifier, "s", 0},
        {"wheel down", Qt::Key_unknown, Qt::NoModifier, {}, -120},
        {"wheel up", Qt::Key_unknown, Qt::NoModifier, {}, 120},
    };
    const int shown = picker->currentIndex();
    for (const auto &g : gestures) {
        SCOPED_TRACE(g.what);
        picker->setFocus();
        if (g.wheel) {
            turnWheel(picker, g.wheel);
        } else {
            QTest::keyClick(picker, g.key, g.modifiers);
            if (!g.text.isEmpty()) {
                QKeyEvent typed(QEvent::KeyPress, g.key, g.modifiers, g.text);
                QApplication::sendEvent(picker, &typed);
            }
        }
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        EXPECT_EQ(picker->currentIndex(), shown);
        EXPECT_FALSE(picker->view()->isVisible());
        check();
    }
}

// Wheel turns over a slider heard or seen on air while it does not hold the focus: its value
// and `onAir` stay, and the page it sits in scrolls where it can. Focused (by Tab), the Right
// arrow moves it one step, which `onAir` shows, and the wheel moves it too.
inline void strayWheelTurns(QAbstractSlider *slider, const std::function<double()> &onAir) {
    ASSERT_TRUE(slider->isVisible() && slider->isEnabled());
    QScrollArea *page = nullptr;
    for (QWidget *w = slider->parentWidget(); w && !page; w = w->parentWidget())
        page = qobject_cast<QScrollArea *>(w);
    ASSERT_TRUE(page);
    QScrollBar *bar = page->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0); // the page is taller than its view
    page->ensureWidgetVisible(slider);
    slider->clearFocus();
    const int value = slider->value();
    const double before = onAir();
    for (const int angle : {-120, 120, 120, -120}) {
        SCOPED_TRACE(angle);
        const int scrolled = bar->value();
        turnWheel(slider, angle);
        QCoreApplication::processEvents();
        EXPECT_EQ(slider->value(), value);
        EXPECT_EQ(onAir(), before);
        EXPECT_FALSE(slider->hasFocus());
        if (angle < 0 ? scrolled < bar->maximum() : scrolled > bar->minimum()) {
            EXPECT_NE(bar->value(), scrolled);
        }
    }

    slider->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(slider->hasFocus());
    QTest::keyClick(slider, Qt::Key_Right);
    QCoreApplication::processEvents();
    EXPECT_EQ(slider->value(), value + slider->singleStep());
    EXPECT_NE(onAir(), before);
    turnWheel(slider, -120);
    QCoreApplication::processEvents();
    EXPECT_LT(slider->value(), value + slider->singleStep());
}
