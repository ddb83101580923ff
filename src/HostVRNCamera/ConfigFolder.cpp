/*
 * Reads small files from the configuration folder only when both the folder and the file belong to
 * the root owner's uid and have no group or other write bit. It parses them as key=value lines and
 * serves the team identifier and producer description from them. Each call reopens and rechecks
 * everything.
 */
#include "ConfigFolder.h"

#include "CodeIntegrity/RootOwner.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostvrn::camera {

namespace {
constexpr off_t kMaxConfigBytes = 64 * 1024;

bool ownedByRootAndProtected(const struct stat &st) {
    return st.st_uid == integrity::rootOwnerUid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

std::optional<std::string> ConfigFolder::read(const std::string &name) const {
    if (name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    // The folder's checks are made on this descriptor, and the file is opened relative to it.
    // Renaming the folder path after the check therefore cannot swap in another folder.
    Fd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0 || !ownedByRootAndProtected(st))
        return std::nullopt;
    // O_NOFOLLOW refuses a symlink as the file itself. O_NONBLOCK keeps a FIFO from blocking the
    // open, and S_ISREG then rejects it.
    Fd file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0)
        return std::nullopt;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownedByRootAndProtected(st) ||
        st.st_size > kMaxConfigBytes)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        text.append(buffer, std::size_t(n));
        // Rechecked while reading, because the file may have grown since fstat.
        if (text.size() > std::size_t(kMaxConfigBytes))
            return std::nullopt;
    }
    return text;
}

std::optional<std::map<std::string, std::string>> parseKeyValues(const std::string &text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    // `<=` lets a last line without a newline be read. For example, "a=1\n" yields the lines "a=1"
    // and "", and the empty one is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Only trailing CR, space and tab are trimmed, so CRLF files parse. Spaces around '='
        // stay: "k = v" gives the key "k " and the value " v".
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            return std::nullopt;
        if (!values.emplace(line.substr(0, eq), line.substr(eq + 1)).second)
            return std::nullopt;
    }
    return values;
}

std::optional<std::string> ConfigCredentialSource::teamIdentifier() {
    auto text = folder_.read(ConfigFolder::kCameraFile);
    if (!text)
        return std::nullopt;
    auto values = parseKeyValues(*text);
    if (!values)
        return std::nullopt;
    auto it = values->find("DFCameraTeamIdentifier");
    if (it == values->end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> ConfigCredentialSource::producerInfo() {
    return folder_.read(ConfigFolder::kProducerFile);
}

} // namespace hostvrn::camera
