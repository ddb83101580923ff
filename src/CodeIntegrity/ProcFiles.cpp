#include "CodeIntegrity/ProcFiles.h"

#include <cerrno>
#include <fcntl.h>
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

} // namespace hostvrn::integrity
