#pragma once

#include "Platform/Process/ProcessTable.h"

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
        std::lock_guard lock(m_mutex);
        return m_processes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ProcessInfo> m_processes;
};
