#include "CountingAllocator.h"

#include <cstdlib>
#include <new>

// operator new/delete are replaced with malloc/free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace counting_allocator {
std::atomic<uint64_t> allocations{0};
thread_local bool counting = false;
thread_local int allocationsLeft = -1;
} // namespace counting_allocator

namespace {

void *allocate(std::size_t size) {
    using namespace counting_allocator;
    if (counting)
        allocations.fetch_add(1);
    if (allocationsLeft == 0)
        return nullptr;
    if (allocationsLeft > 0)
        --allocationsLeft;
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

void *operator new(std::size_t size) {
    if (void *p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
