/*
 * Answers whether a pid is this process or one of its descendants and keeps each answer in
 * m_answers. check() answers from that cache, or else queues the pid for the background thread in
 * lookUpQueued(), which calls lookUp() and then the found callback. isOurs() calls lookUp()
 * directly on the caller's thread. The mutex guards the cache, the queue and the callback, while
 * table reads run without it.
 */
#include "Platform/Process/OwnProcesses.h"

#include <vector>

// m_thread is declared last, so every other member is constructed before lookUpQueued() starts.
OwnProcesses::OwnProcesses(std::shared_ptr<ProcessTable> table, int64_t selfPid)
    : m_table(std::move(table)), m_selfPid(selfPid), m_thread([this] { lookUpQueued(); }) {}

OwnProcesses::~OwnProcesses() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

OwnProcesses::Answer OwnProcesses::check(int64_t pid) {
    if (pid <= 0)
        return Answer::notOurs;
    if (const std::optional<bool> answer = known(pid))
        return *answer ? Answer::ours : Answer::notOurs;
    std::lock_guard lock(m_mutex);
    // m_queued keeps a pid from being queued twice while it waits: checking 42 repeatedly queues
    // it once.
    if (m_queued.insert(pid).second) {
        m_queue.push_back(pid);
        m_wake.notify_one();
    }
    return Answer::unknown;
}

bool OwnProcesses::isOurs(int64_t pid) {
    return pid > 0 && lookUp(pid);
}

void OwnProcesses::forget() {
    std::lock_guard lock(m_mutex);
    m_answers.clear();
}

void OwnProcesses::setFound(std::function<void()> found) {
    std::lock_guard lock(m_mutex);
    m_found = std::move(found);
}

std::optional<bool> OwnProcesses::known(int64_t pid) {
    if (pid == m_selfPid)
        return true;
    if (pid <= 1)
        return false; // init and the kernel's threads are nobody's descendants of ours
    std::lock_guard lock(m_mutex);
    if (const auto answer = m_answers.find(pid); answer != m_answers.end())
        return answer->second;
    return std::nullopt;
}

// Walks up until an ancestor with a known answer, this process or the root; every process
// on the way shares the answer. A process that is gone counts as not ours.
bool OwnProcesses::lookUp(int64_t pid) {
    std::vector<int64_t> path;
    std::optional<bool> answer = known(pid);
    // Example: 500 has parent 400, whose parent is us; the path is 500, 400, and both are stored
    // as ours. A process that is its own parent ends the walk as not ours.
    for (int64_t current = pid; !answer;) {
        path.push_back(current);
        const std::optional<ProcessInfo> process = m_table->process(current);
        if (!process || process->parentPid == current) {
            answer = false;
            break;
        }
        current = process->parentPid;
        answer = known(current);
    }
    std::lock_guard lock(m_mutex);
    for (int64_t step : path)
        m_answers[step] = *answer;
    return *answer;
}

void OwnProcesses::lookUpQueued() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_closing || !m_queue.empty(); });
        if (m_closing)
            return;
        const int64_t pid = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        lookUp(pid);
        lock.lock();
        m_queued.erase(pid);
        // The callback is copied under the lock and called without it, so it may call check() or
        // setFound() itself. On closing, pids still in the queue are dropped.
        const std::function<void()> found = m_found;
        lock.unlock();
        if (found)
            found();
        lock.lock();
    }
}
