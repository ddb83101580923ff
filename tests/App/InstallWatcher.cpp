// A program of the user that watches folders of an install and opens every new entry the
// moment it sees it, keeping each descriptor it gets, as another program of the host's could:
//   install-watcher FOLDER...
// It prints "ready" once it watches, and "opened <folder>/<name> <inode>" for every file it
// opened for reading (once per inode). It runs until it is killed.

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::set<std::pair<dev_t, ino_t>> held;

void tryOpen(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !held.insert({st.st_dev, st.st_ino}).second) {
        ::close(fd);
        return;
    }
    // Kept open: a descriptor got once is the file's for as long as it is held.
    std::printf("opened %s %llu\n", path.c_str(), (unsigned long long)st.st_ino);
    std::fflush(stdout);
}

void openEvery(const std::string &folder) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.'))
            tryOpen(folder + "/" + entry->d_name);
    }
    ::closedir(dir);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0)
        return 3;
    std::vector<std::string> folders;
    std::vector<int> watches;
    for (int i = 1; i < argc; ++i) {
        const int watch = ::inotify_add_watch(
            notify, argv[i], IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE);
        if (watch < 0)
            return 4;
        folders.push_back(argv[i]);
        watches.push_back(watch);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    alignas(inotify_event) char events[64 * 1024];
    for (;;) {
        // The entries the kernel names first, then every entry, should an event have been
        // missed or come before the file could be opened.
        for (ssize_t n; (n = ::read(notify, events, sizeof events)) > 0;) {
            for (char *at = events; at < events + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                for (std::size_t i = 0; i < watches.size(); ++i)
                    if (watches[i] == event->wd && event->len > 0)
                        tryOpen(folders[i] + "/" + event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        for (const std::string &folder : folders)
            openEvery(folder);
    }
}
