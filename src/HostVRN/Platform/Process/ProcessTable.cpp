/*
 * Reads the system's processes from procfs: the whole table through processes(), or one process
 * through process(), which skips the command line. readProcess parses a process's stat file for
 * its parent and collects the names the process goes by into binaries. processFamily turns a
 * process list into the ids descended from a root, breadth first.
 */
#include "Platform/Process/ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <map>

namespace {

// Empty when the file cannot be opened, as when the process is gone.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads /proc/<pid>/stat and the names the process goes by (the command line only when
// asked); nullopt when it is gone.
std::optional<ProcessInfo> readProcess(const QString &folder, int64_t pid, bool withCommandLine) {
    const QByteArray stat = readFile(folder + QStringLiteral("/stat"));
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so split at the last ')'.
    const qsizetype open = stat.indexOf('(');
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    // The fields start after ") ": fields[0] is the state and fields[1] the parent pid. With fewer
    // than two fields the result is nullopt.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.parentPid = fields[1].toLongLong();
    const auto add = [&info](const QString &name) {
        if (!name.isEmpty() && !info.binaries.contains(name))
            info.binaries.append(name);
    };
    // The order is the executable, then the first argument, then the short name. Empty names, as
    // when the exe link cannot be read, are skipped, and a name already present is not added
    // again.
    add(QFileInfo(QFile::symLinkTarget(folder + QStringLiteral("/exe"))).fileName());
    if (withCommandLine) {
        const QByteArray cmdline = readFile(folder + QStringLiteral("/cmdline"));
        // The first argument ends at the first NUL; a cmdline without one is taken whole, and an
        // empty cmdline adds nothing.
        add(QFileInfo(QString::fromLocal8Bit(cmdline.left(cmdline.indexOf('\0')))).fileName());
    }
    add(QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1)));
    return info;
}

class ProcfsProcessTable : public ProcessTable {
public:
    std::vector<ProcessInfo> processes() const override {
        std::vector<ProcessInfo> list;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString &entry : entries) {
            bool number = false;
            // Only numeric entries are processes; entries such as "self" are skipped.
            const int64_t pid = entry.toLongLong(&number);
            if (!number)
                continue;
            if (auto info = readProcess(QStringLiteral("/proc/") + entry, pid, true))
                list.push_back(std::move(*info));
        }
        return list;
    }
    std::optional<ProcessInfo> process(int64_t pid) const override {
        if (pid <= 0)
            return std::nullopt;
        return readProcess(QStringLiteral("/proc/") + QString::number(pid), pid, false);
    }
};

} // namespace

// The base version searches a full processes() listing; ProcfsProcessTable replaces it with a read
// of that one process.
std::optional<ProcessInfo> ProcessTable::process(int64_t pid) const {
    for (ProcessInfo &info : processes()) {
        if (info.pid == pid)
            return std::move(info);
    }
    return std::nullopt;
}

std::shared_ptr<ProcessTable> ProcessTable::system() {
    // One shared instance, created on first use.
    static const auto table = std::make_shared<ProcfsProcessTable>();
    return table;
}

std::vector<int64_t> processFamily(const std::vector<ProcessInfo> &processes, int64_t root) {
    std::multimap<int64_t, int64_t> children;
    for (const ProcessInfo &process : processes) {
        if (process.pid != root)
            children.emplace(process.parentPid, process.pid);
    }
    // Breadth first: each id in family, starting at root, appends its children. Example: 11 is a
    // child of 10 and 12 a child of 11; with root 10 the result is 10, 11, 12. The root's own
    // entry is never added as a child, so the root is listed once.
    std::vector<int64_t> family{root};
    for (size_t i = 0; i < family.size(); ++i) {
        const auto [first, last] = children.equal_range(family[i]);
        for (auto it = first; it != last; ++it)
            family.push_back(it->second);
    }
    return family;
}
