#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

// What the X server shows of a window, frame contents included, saved as NAME.png in the
// build folder's screenshots (the test target defines HOSTVRN_SCREENSHOT_DIR).
inline void screenshot(QWidget *window, const QString &name) {
    QCoreApplication::processEvents();
    QTest::qWait(150); // let the X server paint
    QDir().mkpath(HOSTVRN_SCREENSHOT_DIR);
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QStringLiteral(HOSTVRN_SCREENSHOT_DIR "/%1.png").arg(name)));
}
