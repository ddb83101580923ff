#pragma once

#include <mutex>
#include <pipewire/pipewire.h>

// Initialises the PipeWire library once per process, whichever user of it comes first.
inline void ensurePipeWireInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Holds a thread loop's lock for a scope.
class PipeWireLoopLock {
public:
    explicit PipeWireLoopLock(pw_thread_loop *loop) : m_loop(loop) { pw_thread_loop_lock(m_loop); }
    ~PipeWireLoopLock() { pw_thread_loop_unlock(m_loop); }
    PipeWireLoopLock(const PipeWireLoopLock &) = delete;
    PipeWireLoopLock &operator=(const PipeWireLoopLock &) = delete;

private:
    pw_thread_loop *m_loop;
};
