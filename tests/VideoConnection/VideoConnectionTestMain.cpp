#include <QCoreApplication>
#include <gtest/gtest.h>

// Child processes and page tasks report on the main thread's event loop.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
