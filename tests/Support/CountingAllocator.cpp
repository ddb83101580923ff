/*
 * Replaces the program's global allocator so tests can count allocations and make them fail. Every
 * operator new form goes through allocate, which counts the call when this thread's counting flag
 * is set, and then honours this thread's allocationsLeft budget. Every operator delete form frees
 * through the C library. Outside sanitizer builds, malloc and its kin are replaced too: they are
 * counted but never fail by budget. The shared tally is atomic; the flag and the budget are per
 * thread.
 */
#include "CountingAllocator.h"

#include <cerrno>
#include <cstdlib>
#include <new>

// operator new/delete are replaced with malloc/free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace counting_allocator {
std::atomic<uint64_t> allocations{0};
thread_local bool counting = false;
thread_local int allocationsLeft = -1;
} // namespace counting_allocator

// The C library's own allocator, under the names it exports beside malloc's.
extern "C" {
// Calling these entry points instead of malloc keeps the replacements below from calling
// themselves.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *p);
}

namespace {

void count() noexcept {
    if (counting_allocator::counting)
        counting_allocator::allocations.fetch_add(1);
}

void *allocate(std::size_t size) {
    using namespace counting_allocator;
    // The count comes before the budget check, so an allocation made to fail is still counted.
    count();
    // With allocationsLeft at 2, two calls succeed and leave it at 0; the third returns null,
    // which operator new turns into bad_alloc.
    if (allocationsLeft == 0)
        return nullptr;
    if (allocationsLeft > 0)
        --allocationsLeft;
    // A zero-byte request asks for one byte, so that a null result can mean only failure.
    return __libc_malloc(size == 0 ? 1 : size);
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
    __libc_free(p);
}
void operator delete[](void *p) noexcept {
    __libc_free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    __libc_free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    __libc_free(p);
}

// C code (a library such as the resampler) allocates through malloc and its kin: counted
// too. Only operator new fails on purpose. A sanitizer build keeps the sanitizer's own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void *malloc(std::size_t size) noexcept {
    count();
    return __libc_malloc(size);
}
void *calloc(std::size_t n, std::size_t size) noexcept {
    count();
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t size) noexcept {
    count();
    return __libc_realloc(p, size);
}
void free(void *p) noexcept {
    __libc_free(p);
}
void *memalign(std::size_t alignment, std::size_t size) noexcept {
    count();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, std::size_t alignment, std::size_t size) noexcept {
    // The alignment must be a power of two and a multiple of the pointer size; for example, 4 on a
    // 64-bit build returns EINVAL uncounted.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    count();
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}
#endif
