#include "../Support/ReusedHeap.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Program audio starts resume on the main thread's event loop.
int main(int argc, char **argv) {
    keepFreedMemoryForReuse();
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
