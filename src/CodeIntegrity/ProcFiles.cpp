#include "CodeIntegrity/ProcFiles.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace hostvrn::integrity {

std::optional<std::string> readProcFd(int fd, std::size_t limit, int &error) {
    // By offset: a descriptor handed over may share its position with its sender's.
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, off_t(text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = -errno;
            return std::nullopt;
        }
        if (n == 0)
            return text;
        text.append(chunk, std::size_t(n));
        if (text.size() > limit) {
            error = -EFBIG;
            return std::nullopt;
        }
    }
}

std::optional<std::string> readProcFile(const std::string &path, std::size_t limit, int &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = -errno;
        return std::nullopt;
    }
    auto text = readProcFd(fd, limit, error);
    ::close(fd);
    return text;
}

std::string procPath(pid_t pid, const char *entry) {
    return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + entry;
}

bool isProcFileOf(int fd, pid_t pid, const char *entry) {
    struct statfs fs {};
    struct stat st {
    }, ours{};
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC || ::fstat(fd, &st) != 0 ||
        ::stat("/proc/self/maps", &ours) != 0 || st.st_dev != ours.st_dev)
        return false;
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, std::size_t(n)) == procPath(pid, entry);
}

} // namespace hostvrn::integrity
