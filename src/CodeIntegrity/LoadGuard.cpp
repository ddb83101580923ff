// The process's own dlopen, dlmopen and dlerror, exported by the executable (see
// CMakeLists.txt): the loader binds every library's calls to the first definition in the
// process, the executable's, whatever version of the C library's the library asked for.
// Each load is judged before the C library's loader is asked to map anything.

#include "CodeIntegrity/LoadGuard.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <string>

using hostvrn::integrity::refusedLoad;

extern "C" {

// The C library's own, found at the first step; the trampolines below jump to them.
__attribute__((visibility("hidden"))) void *hostvrnRealDlopen = nullptr;
__attribute__((visibility("hidden"))) void *hostvrnRealDlmopen = nullptr;
__attribute__((visibility("hidden"))) void *hostvrnRealDlerror = nullptr;

__attribute__((visibility("hidden"))) int hostvrnJudgeDlopen(const char *file, int mode, long,
                                                             const void *caller);
__attribute__((visibility("hidden"))) int hostvrnJudgeDlmopen(Lmid_t space, const char *file,
                                                              int mode, const void *caller);
}

namespace {

using DlopenFunction = void *(*)(const char *, int);
using DlerrorFunction = char *(*)();

void *realFunction(const char *name) {
    // The current version first; a C library older than it has only the first one.
    void *real = ::dlvsym(RTLD_NEXT, name, "GLIBC_2.34");
    if (!real)
        real = ::dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5");
    if (!real)
        real = ::dlvsym(RTLD_NEXT, name, "GLIBC_2.3.4");
    if (!real) {
        std::fprintf(stderr, "%s: cannot find the C library's %s.\n", program_invocation_short_name,
                     name);
        std::abort();
    }
    return real;
}

void resolveReal() {
    // Found at the first step, before any thread; later calls find them there. (A look-up
    // clears the loader's error, which dlerror() would otherwise have reported.)
    if (!__atomic_load_n(&hostvrnRealDlopen, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&hostvrnRealDlerror, realFunction("dlerror"), __ATOMIC_RELEASE);
        __atomic_store_n(&hostvrnRealDlmopen, realFunction("dlmopen"), __ATOMIC_RELEASE);
        __atomic_store_n(&hostvrnRealDlopen, realFunction("dlopen"), __ATOMIC_RELEASE);
    }
}

// Found before any library's initialiser runs, so that dlerror() has nothing to look up: a
// look-up would clear the error it is asked for.
void resolveAtFirstStep(int, char **, char **) {
    resolveReal();
}
__attribute__((section(".preinit_array"),
               used)) void (*const resolveLoaderFunctions)(int, char **,
                                                           char **) = resolveAtFirstStep;

// The refusal dlerror() reports next on this thread, as the loader's own error would be, and
// the one it reported last (valid until the next call, as the loader's). Plain arrays: a
// library may load code while its thread ends, after the thread's C++ objects are gone.
constexpr std::size_t kErrorSize = 3 * 4096;
thread_local char pendingError[kErrorSize];
thread_local bool errorPending = false;
thread_local char shownError[kErrorSize];

// Each refused file is said once, on standard error.
void sayOnce(const std::string &refusal) {
    static std::mutex lock;
    static std::set<std::string> said;
    const std::lock_guard<std::mutex> hold(lock);
    if (said.insert(refusal).second)
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, refusal.c_str());
}

bool refuse(const std::string &refusal) {
    sayOnce(refusal);
    std::snprintf(pendingError, sizeof pendingError, "%s", refusal.c_str());
    errorPending = true;
    return false;
}

bool judge(const char *file, int mode, const void *caller) {
    resolveReal();
    // Asking for an object already loaded maps nothing.
    if (mode & RTLD_NOLOAD) {
        errorPending = false;
        return true;
    }
    if (const std::optional<std::string> refusal = refusedLoad(file, caller)) {
        // A bare name already loaded (as a dependency, say) is found by its name and not
        // looked for again.
        if (file && !std::string(file).empty() &&
            std::string(file).find('/') == std::string::npos) {
            if (void *loaded = reinterpret_cast<DlopenFunction>(hostvrnRealDlopen)(
                    file, RTLD_LAZY | RTLD_NOLOAD)) {
                ::dlclose(loaded);
                errorPending = false;
                return true;
            }
        }
        return refuse(*refusal);
    }
    errorPending = false;
    return true;
}

} // namespace

extern "C" {

int hostvrnJudgeDlopen(const char *file, int mode, long, const void *caller) {
    const int saved = errno;
    const bool taken = judge(file, mode, caller);
    errno = saved;
    return taken;
}

int hostvrnJudgeDlmopen(Lmid_t space, const char *file, int mode, const void *caller) {
    const int saved = errno;
    bool taken = false;
    if (space != LM_ID_BASE) {
        resolveReal();
        // The libraries of another namespace bind to its own C library, not to these
        // functions: what they load in turn would not be judged.
        taken = refuse(std::string(file ? file : "the program") +
                       ": not loaded into a namespace of its own: what it loaded there would "
                       "not be judged.");
    } else {
        taken = judge(file, mode, caller);
    }
    errno = saved;
    return taken;
}

__attribute__((visibility("default"))) char *dlerror() {
    resolveReal(); // at the first step already, but for a loader that skipped it
    const auto real =
        reinterpret_cast<DlerrorFunction>(__atomic_load_n(&hostvrnRealDlerror, __ATOMIC_ACQUIRE));
    if (!errorPending)
        return real();
    errorPending = false;
    real(); // the refusal is this thread's latest error, whatever came before it
    std::memcpy(shownError, pendingError, sizeof shownError);
    return shownError;
}
}

// dlopen and dlmopen jump to the C library's own with the caller's return address in place:
// the loader takes the caller's search path and namespace from it.
#if defined(__x86_64__)
#if defined(__CET__) && (__CET__ & 1)
#define HOSTVRN_BRANCH_TARGET "endbr64\n"
#else
#define HOSTVRN_BRANCH_TARGET ""
#endif
// Both save the arguments, hand the judge the return address as its fourth, and restore them.
asm(R"(
    .macro hostvrn_guarded name, judge, real
    .globl \name
    .type \name, @function
    .p2align 4
\name:
    .cfi_startproc
    )" HOSTVRN_BRANCH_TARGET R"(
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    pushq %rsi
    .cfi_adjust_cfa_offset 8
    pushq %rdx
    .cfi_adjust_cfa_offset 8
    movq 24(%rsp), %rcx
    call \judge
    popq %rdx
    .cfi_adjust_cfa_offset -8
    popq %rsi
    .cfi_adjust_cfa_offset -8
    popq %rdi
    .cfi_adjust_cfa_offset -8
    testl %eax, %eax
    je 1f
    jmpq *\real(%rip)
1:
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size \name, .-\name
    .endm

    .text
    hostvrn_guarded dlopen, hostvrnJudgeDlopen, hostvrnRealDlopen
    hostvrn_guarded dlmopen, hostvrnJudgeDlmopen, hostvrnRealDlmopen
    .purgem hostvrn_guarded
)");
#else
#error "The load guard's dlopen is written for x86-64 only."
#endif
