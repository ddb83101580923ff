// Preloaded into a program that seals itself, this makes it dumpable again as it starts to
// listen, as code inside it could, leaving its memory open to every program of its user.
// Listening comes after the program has judged how it started, so that judgement always
// sees it as the kernel started it.

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/socket.h>

extern "C" int listen(int socket, int backlog) {
    using Listen = int (*)(int, int);
    static const auto next = reinterpret_cast<Listen>(::dlsym(RTLD_NEXT, "listen"));
    ::prctl(PR_SET_DUMPABLE, 1);
    return next ? next(socket, backlog) : -1;
}
