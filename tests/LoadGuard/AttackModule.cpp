// What a plain user would have the programs load: each way it could run code leaves a mark in
// HOSTVRN_ATTACK_MARKS. A constructor, an IFUNC resolver (run by the loader while it relocates,
// before any constructor), and the entry points PipeWire and GTK call for their modules;
// PipeWire's fails, so PipeWire unloads the module again.

#include <fcntl.h>
#include <sys/syscall.h>

namespace {

// Raw system calls: a resolver runs before this module's own calls into the C library are
// bound.
long rawSyscall(long number, long a, long b, long c) {
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c)
                 : "rcx", "r11", "memory");
    return result;
}

void mark(const char *path) {
    const long fd =
        rawSyscall(SYS_open, reinterpret_cast<long>(path), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0)
        rawSyscall(SYS_close, fd, 0, 0);
}

__attribute__((constructor)) void constructed() {
    mark(HOSTVRN_ATTACK_MARKS "/constructor");
}

} // namespace

extern "C" {

int attackImplementation() {
    return 1;
}

using AttackFunction = int (*)();

AttackFunction resolveAttack() {
    mark(HOSTVRN_ATTACK_MARKS "/ifunc");
    return &attackImplementation;
}

int attack() __attribute__((ifunc("resolveAttack")));

// Taken at load, so the resolver runs as the loader relocates.
__attribute__((used)) int (*const attackAddress)() = &attack;

__attribute__((visibility("default"))) int pipewire__module_init(void *, const char *) {
    mark(HOSTVRN_ATTACK_MARKS "/init");
    return -5; // fails: PipeWire unloads the module
}

__attribute__((visibility("default"))) void gtk_module_init(int *, char ***) {
    mark(HOSTVRN_ATTACK_MARKS "/init");
}
}
