// Code changed inside the pages of a file the map still names: as it loads, it writes one
// byte of its own code through /proc/self/mem, as another program of the user could through
// /proc/<pid>/mem, and the page it lies on becomes a private copy. (The byte is the one that
// was there: the copy is made all the same.)

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

extern "C" int hostvrnRewrittenCode() {
    return 44;
}

namespace {

__attribute__((constructor)) void rewrite() {
    const auto *code = reinterpret_cast<const unsigned char *>(&hostvrnRewrittenCode);
    const int memory = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (memory < 0)
        return;
    const unsigned char byte = *code;
    [[maybe_unused]] const ssize_t written =
        ::pwrite(memory, &byte, 1, off_t(reinterpret_cast<std::uintptr_t>(code)));
    ::close(memory);
}

} // namespace
