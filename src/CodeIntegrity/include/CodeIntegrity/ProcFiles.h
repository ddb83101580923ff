#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace hostvrn::integrity {

// A file of /proc, which says no size: read to its end, up to `limit` bytes; -errno in
// `error` when it cannot be read (-EFBIG past the limit).
std::optional<std::string> readProcFile(const std::string &path, std::size_t limit, int &error);
// The same through a descriptor already open on such a file, from its start (its position
// is left as it was).
std::optional<std::string> readProcFd(int fd, std::size_t limit, int &error);

// "/proc/<pid>/<entry>", or "/proc/self/<entry>" for pid 0.
std::string procPath(pid_t pid, const char *entry);

// Whether `fd` is `entry` of the process `pid` in this system's /proc, opened on it: the files
// of /proc cannot be made by anyone, and another /proc (a pid namespace's own) is another
// file system. (Such a file keeps showing the memory of the program that was running when it
// was opened: nothing, once that program has run another.)
bool isProcFileOf(int fd, pid_t pid, const char *entry);

} // namespace hostvrn::integrity
