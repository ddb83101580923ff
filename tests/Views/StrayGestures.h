#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QTest>
#include <QWheelEvent>
#include <functional>
#include <gtest/gtest.h>

// The stray gestures on a picker whose change is heard on air, for the views tests.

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
            const QPointF at = picker->rect().center();
            QWheelEvent turn(at, picker->mapToGlobal(at), {}, QPoint(0, g.wheel), Qt::NoButton,
                             Qt::NoModifier, Qt::NoScrollPhase, false);
            QSpontaneKeyEvent::setSpontaneous(&turn); // as from a mouse
            qApp->notify(picker, &turn);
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
