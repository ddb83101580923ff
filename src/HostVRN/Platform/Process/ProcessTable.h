#pragma once

#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// One running process as the system lists it.
struct ProcessInfo {
    int64_t pid = 0;
    int64_t parentPid = 0;
    // The names an audio client may report as its binary: the executable's file name, the
    // first argument's file name and the kernel's short name, without duplicates.
    QStringList binaries;
};

// The running processes of the system. Any thread may call it.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual std::vector<ProcessInfo> processes() const = 0;
    // One process, nullopt when it is gone. Reads that process alone (its binaries then
    // come from the executable and the kernel's short name only).
    virtual std::optional<ProcessInfo> process(int64_t pid) const;

    // The real one, read from procfs.
    static std::shared_ptr<ProcessTable> system();
};

// The ids of root and of every process descended from it.
std::vector<int64_t> processFamily(const std::vector<ProcessInfo> &processes, int64_t root);
