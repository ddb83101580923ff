#include "../Support/ReusedHeap.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Coroutines resume on the main thread's event loop, so tests run inside a QCoreApplication.
int main(int argc, char **argv) {
    keepFreedMemoryForReuse();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
