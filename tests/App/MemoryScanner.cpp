// A program of the user that watches /proc for new processes of its own user and opens each
// one's memory as early as it can, as another program of the host's could:
//   memory-scanner PROGRAM SECONDS
// For every process of its user that appears, it opens /proc/<pid>/mem and /proc/<pid>/maps;
// where both open and the map shows PROGRAM mapped, it reads the first bytes of that mapping
// through the memory it opened and prints "opened <pid>". It prints "ready" once it watches,
// and "scanned" when the seconds are over.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where PROGRAM is mapped in the map read through `maps`; 0 when it is not.
unsigned long long programStart(int maps, const std::string &program) {
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = ::pread(maps, chunk, sizeof chunk, off_t(text.size()))) > 0;)
        text.append(chunk, std::size_t(n));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() > program.size() &&
            line.compare(line.size() - program.size(), program.size(), program) == 0)
            return std::strtoull(line.c_str(), nullptr, 16);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    const std::string program = argv[1];
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
    const uid_t me = ::geteuid();
    std::set<long> opened;
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::chrono::steady_clock::now() < end) {
        DIR *proc = ::opendir("/proc");
        if (!proc)
            return 3;
        while (const dirent *entry = ::readdir(proc)) {
            char *after = nullptr;
            const long pid = std::strtol(entry->d_name, &after, 10);
            if (pid <= 0 || *after != '\0' || pid == ::getpid() || opened.count(pid))
                continue;
            const std::string base = std::string("/proc/") + entry->d_name;
            struct stat st {};
            if (::stat(base.c_str(), &st) != 0 || st.st_uid != me)
                continue;
            const int mem = ::open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
            if (mem < 0)
                continue;
            const int maps = ::open((base + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
            // Once the program is mapped, the memory opened is the program's, whatever the
            // process does next.
            const unsigned long long start = maps >= 0 ? programStart(maps, program) : 0;
            char bytes[4];
            if (start != 0 && ::pread(mem, bytes, sizeof bytes, off_t(start)) == sizeof bytes &&
                std::memcmp(bytes, "\177ELF", 4) == 0) {
                opened.insert(pid);
                std::printf("opened %ld\n", pid);
                std::fflush(stdout);
            }
            if (maps >= 0)
                ::close(maps);
            ::close(mem);
        }
        ::closedir(proc);
    }
    std::printf("scanned\n");
    return 0;
}
