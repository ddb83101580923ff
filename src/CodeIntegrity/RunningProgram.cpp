#include "CodeIntegrity/RunningProgram.h"

#include "CodeIntegrity/ProcFiles.h"
#include "CodeIntegrity/RootOwner.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace hostvrn::integrity {

std::optional<std::uint64_t> entryPoint(const std::string &auxv) {
    // Pairs of native words: type, value; AT_NULL ends the vector.
    const std::size_t pair = 2 * sizeof(unsigned long);
    for (std::size_t at = 0; at + pair <= auxv.size(); at += pair) {
        unsigned long entry[2];
        std::memcpy(entry, auxv.data() + at, pair);
        if (entry[0] == AT_NULL)
            break;
        if (entry[0] == AT_ENTRY)
            return entry[1];
    }
    return std::nullopt;
}

namespace {

// The first mapping of a map (or smaps) text that `wanted` picks.
template <typename Wanted>
std::optional<Mapping> firstMapping(const std::string &maps, const Wanted &wanted) {
    std::size_t lineStart = 0;
    while (lineStart < maps.size()) {
        std::size_t lineEnd = maps.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = maps.size();
        std::optional<Mapping> m = Mapping::parse(maps.substr(lineStart, lineEnd - lineStart));
        lineStart = lineEnd + 1;
        if (m && wanted(*m))
            return m;
    }
    return std::nullopt;
}

} // namespace

std::optional<Mapping> runningProgram(const std::string &maps, const std::string &auxv) {
    const std::optional<std::uint64_t> entry = entryPoint(auxv);
    if (!entry)
        return std::nullopt;
    const std::optional<Mapping> m = firstMapping(maps, [&](const Mapping &candidate) {
        return candidate.start <= *entry && *entry < candidate.end;
    });
    return m && m->executable() ? m : std::nullopt;
}

bool isFile(const Mapping &program, const std::string &path) {
    struct stat st {};
    std::optional<std::optional<std::string>> mounts;
    return program.inode != 0 && program.path == path && ::stat(path.c_str(), &st) == 0 &&
           mapsNameFile(program, path, st, mounts);
}

bool readableByRootOnly(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != rootOwnerUid() ||
        (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return false;
    // A file system that ignores modes lets others read it all the same; root reads anything.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return ::geteuid() == 0;
    }
    return errno == EACCES || errno == EPERM;
}

std::optional<Mapping> sealedProgram(const std::string &maps, const std::string &path) {
    if (!readableByRootOnly(path))
        return std::nullopt;
    return firstMapping(maps, [&](const Mapping &m) { return m.executable() && isFile(m, path); });
}

bool openToItsUser(pid_t pid) {
    struct stat st {};
    // The files in it, not the folder itself, which always shows the process's user.
    if (::stat(procPath(pid, "status").c_str(), &st) != 0)
        return true; // what cannot be looked at is not taken as closed
    return st.st_uid != rootOwnerUid();
}

} // namespace hostvrn::integrity
