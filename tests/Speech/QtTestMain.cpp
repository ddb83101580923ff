#include <QCoreApplication>
#include <gtest/gtest.h>

// The recognizer and the download need an event loop for their results.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
