#include "../Support/ReusedHeap.h"

#include <QApplication>
#include <QLocale>
#include <gtest/gtest.h>

// Widgets on the offscreen platform unless the runner chose a display; English texts.
int main(int argc, char **argv) {
    keepFreedMemoryForReuse();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
