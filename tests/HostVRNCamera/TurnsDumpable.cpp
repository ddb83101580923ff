// Preloaded into a program that seals itself, this makes it dumpable again as soon as it has
// sealed itself: as code inside it could, leaving its memory open to every program of its user.

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void *reopen(void *) {
    for (int i = 0; i < 20000 && ::prctl(PR_GET_DUMPABLE) != 0; ++i)
        ::usleep(500);
    ::prctl(PR_SET_DUMPABLE, 1);
    return nullptr;
}

__attribute__((constructor)) void start() {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, reopen, nullptr) == 0)
        ::pthread_detach(thread);
}

} // namespace
