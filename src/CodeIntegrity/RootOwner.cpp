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
