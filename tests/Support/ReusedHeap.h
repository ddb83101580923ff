#pragma once

#include <malloc.h>

// Many cases each build a program of their own, whose timeline holds some hundred
// megabytes. Mapped anew for each case, every page of it is faulted in and zeroed by the
// kernel again (most of such a test's time); kept in the heap once freed, the next case's
// timeline takes the same pages. Only where memory comes from changes: what a case
// allocates, and when, stays as it was.
inline void keepFreedMemoryForReuse() {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024); // the largest the C library allows
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}
