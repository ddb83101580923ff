// Code changed inside the pages of a file the map still names: as it loads, it writes one
// byte of its own code through /proc/self/mem, as another program of the user could through
// /proc/<pid>/mem, and the page it lies on becomes a private copy. (The byte is the one that
// was there: the copy is made all the same.) A sealed process cannot open its own memory
// file; it writes the page through a writable mapping instead, with the same effect.

#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int hostvrnRewrittenCode() {
    return 44;
}

namespace {

__attribute__((constructor)) void rewrite() {
    const auto *code = reinterpret_cast<const unsigned char *>(&hostvrnRewrittenCode);
    const unsigned char byte = *code;
    const int memory = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (memory < 0) {
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        auto *page = reinterpret_cast<unsigned char *>(reinterpret_cast<std::uintptr_t>(code) &
                                                       ~std::uintptr_t(pageSize - 1));
        if (::mprotect(page, std::size_t(pageSize), PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
            return;
        *const_cast<volatile unsigned char *>(code) = byte;
        ::mprotect(page, std::size_t(pageSize), PROT_READ | PROT_EXEC);
        return;
    }
    [[maybe_unused]] const ssize_t written =
        ::pwrite(memory, &byte, 1, off_t(reinterpret_cast<std::uintptr_t>(code)));
    ::close(memory);
}

} // namespace
