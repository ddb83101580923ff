#include "CodeIntegrity/RootOwner.h"

#include <fstream>
#include <sstream>

namespace hostvrn::integrity {

std::optional<uid_t> mappedRootUid(const std::string &uidMap) {
    std::istringstream lines(uidMap);
    unsigned long long inside = 0, outside = 0, count = 0;
    while (lines >> inside >> outside >> count) {
        if (outside == 0 && count > 0)
            return uid_t(inside);
    }
    return std::nullopt;
}

bool rootsAlone(const struct stat &st) {
    if (st.st_uid != rootOwnerUid())
        return false;
    if (S_ISLNK(st.st_mode))
        return true;
    const bool othersWrite = st.st_mode & (S_IWGRP | S_IWOTH);
    return !othersWrite || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

uid_t rootOwnerUid() {
    static const uid_t uid = [] {
        std::ifstream mapFile("/proc/self/uid_map");
        std::stringstream map;
        map << mapFile.rdbuf();
        if (!mapFile.is_open())
            return uid_t(0);
        if (auto root = mappedRootUid(map.str()))
            return *root;
        unsigned long overflow = 65534;
        std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
        return uid_t(overflow);
    }();
    return uid;
}

} // namespace hostvrn::integrity
