// A program built with the load guard, as the two programs are, that asks the loader for
// what its arguments name and says what came of each, one line each:
//   load-guard-probe [seal] [cd FOLDER] (open|noload|space|memfd) NAME | via LIBRARY NAME ...
// open: dlopen(NAME, RTLD_NOW); noload: dlopen with RTLD_NOLOAD; space: dlmopen into a new
// namespace; memfd: NAME copied into a memfd, opened through /proc/self/fd. seal: made
// non-dumpable first, as the programs are. via: LIBRARY (CallerLibrary.cpp) loaded, and it
// asks for NAME itself. Each line: "loaded" or "refused: " and dlerror().

#define _GNU_SOURCE 1
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "seal") {
            if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
                return 2;
            continue;
        }
        if (i + 1 >= argc)
            return 2;
        std::string name = argv[++i];
        if (word == "cd") {
            if (::chdir(name.c_str()) != 0)
                return 2;
            continue;
        }
        void *handle = nullptr;
        if (word == "open") {
            handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        } else if (word == "noload") {
            handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        } else if (word == "space") {
            handle = ::dlmopen(LM_ID_NEWLM, name.c_str(), RTLD_NOW | RTLD_LOCAL);
        } else if (word == "via") {
            if (i + 1 >= argc)
                return 2;
            void *library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            using OpenBare = void *(*)(const char *);
            const auto openBare =
                library ? reinterpret_cast<OpenBare>(::dlsym(library, "loadGuardOpenBare"))
                        : nullptr;
            if (!openBare)
                return 2;
            handle = openBare(argv[++i]);
        } else if (word == "memfd") {
            const int file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            const int memory = ::memfd_create("module", MFD_CLOEXEC);
            struct stat st {};
            if (file < 0 || memory < 0 || ::fstat(file, &st) != 0 ||
                ::sendfile(memory, file, nullptr, std::size_t(st.st_size)) != st.st_size)
                return 2;
            name = "/proc/self/fd/" + std::to_string(memory);
            handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        } else {
            return 2;
        }
        if (handle) {
            std::printf("loaded\n");
        } else {
            const char *error = ::dlerror();
            std::printf("refused: %s\n", error ? error : "(no error)");
        }
        std::fflush(stdout);
    }
    return 0;
}
