// A library of root's that loads a bare name itself: the loader looks the name up along this
// library's own RUNPATH ($ORIGIN/inner), which it knows by the caller of dlopen.

#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) void *loadGuardOpenBare(const char *name) {
    void *handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    // Not a tail call: the loader knows the caller by the address dlopen returns to.
    asm volatile("" ::: "memory");
    return handle;
}
