#include "CodeIntegrity/MappedCode.h"

#include "CodeIntegrity/ProcFiles.h"
#include "CodeIntegrity/RootOwner.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace hostvrn::integrity {

namespace {

constexpr std::size_t kMountsLimit = 16 << 20;

// This process's page map, once kept.
int ownPageMap = -1;

// The kernel's own code pages, which every process has.
bool kernelCode(const Mapping &m) {
    return m.inode == 0 && (m.path == "[vdso]" || m.path == "[vsyscall]");
}

// What a judgement of one map has seen so far.
struct Seen {
    std::set<std::string> checkedFiles;
    std::optional<std::optional<std::string>> mounts; // read when first needed
    bool dispatchStubs = false;
};

// The one page of writable code that the system's OpenGL dispatch (Mesa's libglapi under
// libglvnd) makes for its stubs in every process that makes a context current, as Qt's web
// engine does as it starts: one anonymous writable and executable page.
bool dispatchStubsPage(const Mapping &m, Seen &seen) {
    static const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    if (seen.dispatchStubs || m.inode != 0 || !m.path.empty() || m.end - m.start > page)
        return false;
    seen.dispatchStubs = true;
    return true;
}

// Whether executable code in this mapping may be someone else's than root's.
bool foreign(const Mapping &m, Seen &seen) {
    if (m.inode == 0 && m.writable())
        return !dispatchStubsPage(m, seen);
    if (m.writable())
        return true; // a file's code that can be rewritten in place
    if (m.inode == 0)
        return !kernelCode(m); // whoever wrote it, it lies where no file holds it
    // A memfd, a deleted file or one of another mount namespace cannot be looked at.
    const std::string &path = m.path;
    if (path.empty() || path.front() != '/' ||
        (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0))
        return true;
    const std::string key = path + "\n" + std::to_string(m.major) + ":" + std::to_string(m.minor) +
                            ":" + std::to_string(m.inode);
    if (!seen.checkedFiles.insert(key).second)
        return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !mapsNameFile(m, path, st, seen.mounts))
        return true; // the path no longer names the mapped file
    return protectedPath(path) != 0;
}

// Where the name of a page count line of smaps ("Anonymous:    4 kB") ends: at its colon;
// 0 for the first line of a mapping, which starts with its address.
std::size_t fieldNameEnd(std::string_view line) {
    if (line.empty() || !std::isalpha(static_cast<unsigned char>(line.front())))
        return 0;
    for (std::size_t i = 1; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == ':')
            return i;
        if (!std::isalnum(c) && c != '_')
            return 0;
    }
    return 0;
}

} // namespace

std::optional<Mapping> Mapping::parse(const std::string &line) {
    Mapping m;
    char perms[8] = {};
    int rangeEnd = 0, pathAt = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx%n %7s %*s %x:%x %llu %n", &m.start, &m.end, &rangeEnd,
                    perms, &m.major, &m.minor, &m.inode, &pathAt) < 6 ||
        pathAt == 0)
        return std::nullopt;
    m.range = line.substr(0, std::size_t(rangeEnd));
    m.perms = perms;
    m.path = line.substr(std::size_t(pathAt));
    return m;
}

int protectedPath(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode) || !rootsAlone(st))
        return kUnprotected;
    std::string dir = path;
    while (dir.size() > 1) {
        const auto slash = dir.find_last_of('/');
        dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
        if (::lstat(dir.c_str(), &st) != 0)
            return -errno;
        if (!S_ISDIR(st.st_mode) || !rootsAlone(st))
            return kUnprotected;
    }
    return 0;
}

bool mapsNameFile(const Mapping &mapping, const std::string &path, const struct stat &st,
                  std::optional<std::optional<std::string>> &mounts) {
    if (st.st_ino != mapping.inode)
        return false;
    if (::major(st.st_dev) == mapping.major && ::minor(st.st_dev) == mapping.minor)
        return true;
    struct statx mount {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &mount) != 0 ||
        !(mount.stx_mask & STATX_MNT_ID))
        return false;
    if (!mounts) {
        int error = 0;
        mounts = readProcFile("/proc/self/mountinfo", kMountsLimit, error);
    }
    const std::optional<std::string> &table = *mounts;
    if (!table)
        return false;
    // "<mount id> <parent id> <major>:<minor> ..."
    std::size_t lineStart = 0;
    while (lineStart < table->size()) {
        unsigned long long id = 0;
        unsigned tableMajor = 0, tableMinor = 0;
        if (std::sscanf(table->c_str() + lineStart, "%llu %*u %u:%u", &id, &tableMajor,
                        &tableMinor) == 3 &&
            id == mount.stx_mnt_id)
            return tableMajor == mapping.major && tableMinor == mapping.minor;
        const std::size_t lineEnd = table->find('\n', lineStart);
        if (lineEnd == std::string::npos)
            break;
        lineStart = lineEnd + 1;
    }
    return false;
}

std::string CodeCheck::describe() const {
    if (!found)
        return {};
    if (rewritten)
        return "memory at " + found->range + " over " + found->path;
    if (found->inode != 0 || (!found->path.empty() && found->path.front() == '/'))
        return found->path;
    return "memory at " + found->range + (found->path.empty() ? "" : " " + found->path);
}

CodeCheck checkMappedCode(const std::string &smaps) {
    CodeCheck result;
    Seen seen;
    std::optional<Mapping> mapping; // the one whose page counts follow
    bool counted = false;           // its Anonymous: line was there
    unsigned long long writtenKb = 0;
    // Whether the mapping read last settles the verdict.
    const auto judged = [&] {
        if (!mapping || !mapping->executable())
            return false;
        if (mapping->inode != 0) {
            if (!counted) {
                result.error = -EPROTO; // its pages cannot be looked at
                return true;
            }
            // Private pages of a file's code: written since it was mapped.
            if (writtenKb > 0) {
                result.found = std::move(mapping);
                result.rewritten = true;
                return true;
            }
        }
        if (!foreign(*mapping, seen))
            return false;
        result.found = std::move(mapping);
        return true;
    };
    std::size_t lineStart = 0;
    while (lineStart < smaps.size()) {
        std::size_t lineEnd = smaps.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = smaps.size();
        const std::string_view line(smaps.data() + lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (const std::size_t nameEnd = fieldNameEnd(line)) {
            if (!mapping) {
                result.error = -EPROTO;
                return result;
            }
            const std::string_view name = line.substr(0, nameEnd);
            // Anonymous pages in a file's mapping are its private copies; swapped out, they
            // count as Swap. (A file's own pages are dropped, not swapped, but for a tmpfs
            // file's: code on tmpfs that was swapped out counts as written.)
            if (name == "Anonymous" || name == "Swap") {
                counted = counted || name == "Anonymous";
                writtenKb += std::strtoull(line.data() + nameEnd + 1, nullptr, 10);
            }
            continue;
        }
        if (judged())
            return result;
        mapping = Mapping::parse(std::string(line));
        counted = false;
        writtenKb = 0;
        if (!mapping) {
            result.error = -EPROTO; // a map that cannot be read cannot be judged
            return result;
        }
    }
    judged();
    return result;
}

namespace {

// The pages of [start, end) that are this process's private copies rather than the mapped
// file's: present or swapped out, and not a file's page (bits 63, 62, 61 of the page map).
std::optional<unsigned long long> privatePages(int pageMap, unsigned long long start,
                                               unsigned long long end, int &error) {
    static const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    constexpr std::uint64_t present = 1ULL << 63, swapped = 1ULL << 62, filePage = 1ULL << 61;
    std::uint64_t entries[8192];
    unsigned long long count = 0;
    for (unsigned long long at = start / page; at < end / page;) {
        const std::size_t wanted = std::size_t(
            std::min<unsigned long long>(end / page - at, sizeof entries / sizeof entries[0]));
        const ssize_t n =
            ::pread(pageMap, entries, wanted * sizeof entries[0], off_t(at * sizeof entries[0]));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || std::size_t(n) % sizeof entries[0] != 0) {
            error = n < 0 ? -errno : -EIO;
            return std::nullopt;
        }
        for (std::size_t i = 0; i < std::size_t(n) / sizeof entries[0]; ++i)
            if ((entries[i] & (present | swapped)) && !(entries[i] & filePage))
                ++count;
        at += std::size_t(n) / sizeof entries[0];
    }
    return count;
}

// This process's plain map, each file's code mapping followed by the count of its private
// pages as smaps gives it: what checkMappedCode judges.
std::optional<std::string> ownCountedMap(int pageMap, int &error) {
    const std::optional<std::string> maps = readProcFile(procPath(0, "maps"), kSmapsLimit, error);
    if (!maps)
        return std::nullopt;
    static const auto pageKb = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) / 1024;
    std::string counted;
    counted.reserve(maps->size() + maps->size() / 4);
    std::size_t lineStart = 0;
    while (lineStart < maps->size()) {
        std::size_t lineEnd = maps->find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = maps->size();
        const std::string line = maps->substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        counted += line;
        counted += '\n';
        const std::optional<Mapping> mapping = Mapping::parse(line);
        if (!mapping || !mapping->executable() || mapping->inode == 0)
            continue; // judged without counts, or refused as unreadable
        const auto pages = privatePages(pageMap, mapping->start, mapping->end, error);
        if (!pages)
            return std::nullopt;
        counted += "Anonymous: " + std::to_string(*pages * pageKb) + " kB\n";
    }
    return counted;
}

} // namespace

bool keepOwnPageMap() {
    if (ownPageMap < 0)
        ownPageMap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    return ownPageMap >= 0;
}

CodeCheck checkProcessCode(pid_t pid) {
    int error = 0;
    if (pid == 0 && ownPageMap >= 0) {
        const std::optional<std::string> counted = ownCountedMap(ownPageMap, error);
        if (!counted) {
            CodeCheck unreadable;
            unreadable.error = error;
            return unreadable;
        }
        return checkMappedCode(*counted);
    }
    const std::optional<std::string> smaps =
        readProcFile(procPath(pid, "smaps"), kSmapsLimit, error);
    if (!smaps) {
        CodeCheck unreadable;
        unreadable.error = error;
        return unreadable;
    }
    return checkMappedCode(*smaps);
}

} // namespace hostvrn::integrity
