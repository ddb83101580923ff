#pragma once

#include "Platform/Process/ProcessTable.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

// Which processes are ours: this one and every process descended from it. A process is
// judged by walking up from it to its ancestors, one process at a time, never by reading
// the whole process table; each answer is kept until forget().
//
// check() never waits for the system: the audio layer asks it on its own thread, which
// also carries the microphone. An unknown process is looked up on a thread of this
// object's own, and `found` is called there once its answer is in.
class OwnProcesses {
public:
    enum class Answer { ours, notOurs, unknown };

    OwnProcesses(std::shared_ptr<ProcessTable> table, int64_t selfPid);
    ~OwnProcesses();
    OwnProcesses(const OwnProcesses &) = delete;
    OwnProcesses &operator=(const OwnProcesses &) = delete;

    // Any thread, never blocks on a lookup. A pid of 0 or less (unknown) is not ours.
    Answer check(int64_t pid);
    // Looks the process up on the caller's thread when it is not known yet. Not for the
    // audio layer's thread.
    bool isOurs(int64_t pid);
    // Drops every answer: pids are reused once their processes end.
    void forget();
    // Called on the lookup thread after each answer that check() had to wait for.
    void setFound(std::function<void()> found);

private:
    void lookUpQueued();
    bool lookUp(int64_t pid);
    std::optional<bool> known(int64_t pid);

    std::shared_ptr<ProcessTable> m_table;
    int64_t m_selfPid;
    std::mutex m_mutex;
    std::map<int64_t, bool> m_answers; // pid → ours
    std::set<int64_t> m_queued;
    std::deque<int64_t> m_queue;
    std::function<void()> m_found;
    std::condition_variable m_wake;
    bool m_closing = false;
    std::thread m_thread;
};
