#pragma once
// Replaces the global allocator of a test program (link CountingAllocator.cpp into it) so
// a test can count the allocations a call makes and make allocations fail on purpose.
#include <atomic>
#include <cstdint>

namespace counting_allocator {

// Allocations (operator new, and malloc and its kin) made on any thread while that thread
// had `counting` set.
extern std::atomic<uint64_t> allocations;
extern thread_local bool counting;
// How many more allocations succeed on this thread; negative: all of them.
extern thread_local int allocationsLeft;

// The allocations made on this thread by the calls inside.
template <typename Calls> uint64_t allocationsDuring(Calls calls) {
    const uint64_t before = allocations.load();
    counting = true;
    calls();
    counting = false;
    return allocations.load() - before;
}

} // namespace counting_allocator
