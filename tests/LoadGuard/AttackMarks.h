#pragma once

// The attack module's marks (AttackModule.cpp) and a plain user's home holding the module.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace load_guard_test {

namespace fs = std::filesystem;

constexpr uid_t kPlain = 65534;

// An empty folder for the module's marks, which the plain user may write into.
inline void clearMarks() {
    fs::remove_all(HOSTVRN_ATTACK_MARKS);
    fs::create_directories(HOSTVRN_ATTACK_MARKS);
    ::chmod(HOSTVRN_ATTACK_MARKS, 01777);
}

// What the module left: "ifunc", "constructor", "init", for each way it ran.
inline std::vector<std::string> marks() {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(HOSTVRN_ATTACK_MARKS))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

inline void ownedBy(const fs::path &path, uid_t owner, mode_t mode) {
    ::chown(path.c_str(), owner, owner);
    ::chmod(path.c_str(), mode);
}

// A fresh home of the plain user's in /tmp, with its own copy of the module as libattack.so
// and these folders (0700) in it; removed with this.
class PlainHome {
public:
    explicit PlainHome(const std::vector<std::string> &folders) {
        char pattern[] = "/tmp/hostvrn-load-guard-home.XXXXXX";
        path = ::mkdtemp(pattern);
        ownedBy(path, kPlain, 0755);
        fs::copy_file(HOSTVRN_ATTACK_MODULE, module());
        ownedBy(module(), kPlain, 0755);
        for (const std::string &folder : folders) {
            fs::create_directories(path / folder);
            for (fs::path at = path / folder; at != path; at = at.parent_path())
                ownedBy(at, kPlain, 0700);
        }
    }
    ~PlainHome() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    PlainHome(const PlainHome &) = delete;
    PlainHome &operator=(const PlainHome &) = delete;

    fs::path module() const { return path / "libattack.so"; }
    // What each program says, once, as it refuses the module.
    std::string refusal() const {
        return module().string() + ": not loaded: " + path.string() +
               " may be changed by others than root";
    }
    // Writes a file of the user's, in a folder made above.
    void write(const std::string &file, const std::string &text) const {
        std::ofstream(path / file) << text;
        ownedBy(path / file, kPlain, 0600);
    }

    fs::path path;
};

} // namespace load_guard_test
