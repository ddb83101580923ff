#pragma once

#include "Platform/Process/ProcessTable.h"

#include <condition_variable>
#include <mutex>

// A process table that tests fill by hand.
class InMemoryProcessTable : public ProcessTable {
public:
    void setProcesses(std::vector<ProcessInfo> processes) {
        std::lock_guard lock(m_mutex);
        m_processes = std::move(processes);
    }
    void add(ProcessInfo process) {
        std::lock_guard lock(m_mutex);
        m_processes.push_back(std::move(process));
    }
    std::vector<ProcessInfo> processes() const override {
        std::unique_lock lock(m_mutex);
        waitWhileHeld(lock);
        return m_processes;
    }
    std::optional<ProcessInfo> process(int64_t pid) const override {
        std::unique_lock lock(m_mutex);
        waitWhileHeld(lock);
        for (const ProcessInfo &process : m_processes) {
            if (process.pid == pid)
                return process;
        }
        return std::nullopt;
    }

    // While held, every reading waits (on the reader's thread) until released, as a slow
    // system would.
    void holdReadings(bool hold) {
        {
            std::lock_guard lock(m_mutex);
            m_hold = hold;
        }
        m_changed.notify_all();
    }
    // Readings waiting for the hold to end.
    int readingsHeld() const {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    // Readings since creation, of the whole table or of one process.
    int readings() const {
        std::lock_guard lock(m_mutex);
        return m_readings;
    }

private:
    void waitWhileHeld(std::unique_lock<std::mutex> &lock) const {
        ++m_readings;
        ++m_held;
        m_changed.wait(lock, [this] { return !m_hold; });
        --m_held;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable int m_held = 0;
    mutable int m_readings = 0;
    bool m_hold = false;
    std::vector<ProcessInfo> m_processes;
};
