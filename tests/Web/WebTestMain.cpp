#include "Platform/Web/LocalPages.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    // Qt WebEngine shares its GL contexts with the application's; set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    LocalPages::registerScheme();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
