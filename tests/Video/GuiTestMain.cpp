#include "../Support/ReusedHeap.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

// Fonts and painting need a GUI application; the offscreen platform needs no display.
int main(int argc, char **argv) {
    keepFreedMemoryForReuse();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
