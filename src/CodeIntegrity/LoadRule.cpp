#include "CodeIntegrity/LoadGuard.h"
#include "CodeIntegrity/RootOwner.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace hostvrn::integrity {

namespace {

std::deque<std::string> components(const std::string &path) {
    std::deque<std::string> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            parts.emplace_back(path, at, end - at);
        at = end + 1;
    }
    return parts;
}

std::string parentOf(const std::string &real) {
    const std::size_t slash = real.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : real.substr(0, slash);
}

std::string joined(const std::string &folder, const std::string &name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string notRoots(const std::string &step) {
    return step + " may be changed by others than root";
}

} // namespace

std::optional<std::string> unprotectedStep(const std::string &path) {
    struct stat st {};
    if (::lstat("/", &st) != 0 || !rootsAlone(st))
        return notRoots("/");
    // Walked as the kernel walks it, one name at a time from "/", so that each link is judged
    // where it lies and each step where it really is: a link of the user's on the way could
    // be turned elsewhere between this look and the loader's.
    std::deque<std::string> left = components(path);
    std::string real = "/";
    int links = 0;
    while (!left.empty()) {
        const std::string name = std::move(left.front());
        left.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            real = parentOf(real);
            continue;
        }
        const std::string step = joined(real, name);
        if (::lstat(step.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR && errno != EACCES)
                return step + " cannot be looked at (" + std::strerror(errno) + ")";
            // Nothing there (or nothing this process, and so its loader, may reach): only
            // whoever may write the folder above could put it there.
            struct stat folder {};
            if (::lstat(real.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
                (folder.st_mode & (S_IWGRP | S_IWOTH)))
                return notRoots(real);
            return std::nullopt;
        }
        if (!rootsAlone(st))
            return notRoots(step);
        if (!S_ISLNK(st.st_mode)) {
            real = step;
            continue;
        }
        // The links of /proc lead to whatever a descriptor holds, a memfd's memory too.
        struct statfs fs {};
        if (::statfs(real.c_str(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC)
            return step + " is a link of /proc, which may lead to memory no file holds";
        if (++links > 40)
            return step + " has too many links on the way";
        char target[PATH_MAX];
        const ssize_t n = ::readlink(step.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return step + " cannot be looked at";
        const std::string to(target, std::size_t(n));
        std::deque<std::string> more = components(to);
        left.insert(left.begin(), more.begin(), more.end());
        if (to.front() == '/')
            real.assign(1, '/');
    }
    return std::nullopt;
}

namespace {

// The folders the loader looks a bare name up in for the object that holds `caller`, in its
// order: the object's (and its loaders') RPATH, LD_LIBRARY_PATH as the loader took it at the
// start, the object's RUNPATH, the system's folders. What the loader finds through its cache
// (/etc/ld.so.cache, written by root) before the system's folders is not among them.
std::vector<std::string> searchFolders(const void *caller) {
    std::vector<std::string> folders;
    Dl_info info{};
    void *object = nullptr;
    void *program = nullptr;
    // Code in no object (generated at run time) asks as the program does.
    if (!caller || !::dladdr1(caller, &info, &object, RTLD_DL_LINKMAP) || !object)
        object = program = ::dlopen(nullptr, RTLD_LAZY);
    if (!object)
        return folders;
    Dl_serinfo size{};
    const bool sized = ::dlinfo(object, RTLD_DI_SERINFOSIZE, &size) == 0 &&
                       size.dls_size >= sizeof(Dl_serinfo);
    if (program)
        ::dlclose(program);
    if (!sized)
        return folders;
    std::vector<unsigned char> buffer(size.dls_size);
    auto *list = reinterpret_cast<Dl_serinfo *>(buffer.data());
    list->dls_size = size.dls_size;
    list->dls_cnt = size.dls_cnt;
    if (::dlinfo(object, RTLD_DI_SERINFOSIZE, list) != 0 ||
        ::dlinfo(object, RTLD_DI_SERINFO, list) != 0)
        return folders;
    for (unsigned i = 0; i < list->dls_cnt; ++i)
        if (list->dls_serpath[i].dls_name && *list->dls_serpath[i].dls_name)
            folders.emplace_back(list->dls_serpath[i].dls_name);
    return folders;
}

std::string sentence(const std::string &file, const std::string &why) {
    return file + ": not loaded: " + why +
           "; code is loaded only from files that root alone may change.";
}

} // namespace

std::optional<std::string> refusedLoad(const char *file, const void *caller) {
    if (!file)
        return std::nullopt; // the program itself
    const std::string name = file;
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos) {
        // Opened as given: from the current folder when relative.
        std::string absolute = name;
        if (name.front() != '/') {
            char here[PATH_MAX];
            if (!::getcwd(here, sizeof here) || here[0] != '/')
                return sentence(name, "the current folder cannot be looked at");
            absolute = joined(here, name);
        }
        if (const auto step = unprotectedStep(absolute))
            return sentence(name, *step);
        return std::nullopt;
    }
    // A bare name: the loader takes the first file of that name along the caller's search
    // path (in a folder, or in its subfolders for this machine's processor level). Every
    // folder it would look in before finding one must be root's alone, or the user could
    // put a file there first; the one it finds is judged as a path is.
    static const char *const levels[] = {"glibc-hwcaps/x86-64-v4/", "glibc-hwcaps/x86-64-v3/",
                                         "glibc-hwcaps/x86-64-v2/", ""};
    for (const std::string &folder : searchFolders(caller)) {
        for (const char *level : levels) {
            const std::string place = folder + "/" + level;
            if (const auto step = unprotectedStep(place))
                return sentence(name, "it would be looked for in " + place + ", and " + *step);
            struct stat st {};
            const std::string candidate = place + name;
            if (::stat(candidate.c_str(), &st) != 0)
                continue;
            if (const auto step = unprotectedStep(candidate))
                return sentence(name, "it would be " + candidate + ", and " + *step);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace hostvrn::integrity
