#include "ProducerJournal.h"

#include "CameraConstants.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace hostvrn::camera {

namespace {
// JOURNAL_STREAM ("<dev>:<ino>") is inherited by children; it only holds while stderr is
// still that very stream.
bool stderrIsJournal() {
    const char *value = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (!value || std::sscanf(value, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st {};
    return ::fstat(2, &st) == 0 && st.st_dev == dev_t(device) && st.st_ino == ino_t(inode);
}
} // namespace

ProducerJournal::ProducerJournal() : journal_(stderrIsJournal()) {}

void ProducerJournal::error(std::string_view line) {
    std::fprintf(stderr, "%s%s %s: %.*s\n", journal_ ? "<3>" : "error: ", kServiceIdentifier,
                 kLogCategory, int(line.size()), line.data());
    std::fflush(stderr);
}

} // namespace hostvrn::camera
