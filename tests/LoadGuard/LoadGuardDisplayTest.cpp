// The real application started as a plain user in a session like GNOME's (run under an X
// server, as root: see scripts/test), where Qt's platform theme starts GTK: the user's GTK
// settings name a module of the user's, which leaves a mark wherever it runs. It runs no code;
// GTK is told the file is not loaded, and the application starts all the same.

#include "CameraTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace hostvrn::camera::testing;

namespace {

constexpr uid_t kPlain = 65534;

std::vector<std::string> marks() {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(HOSTVRN_ATTACK_MARKS))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

void ownedByPlain(const fs::path &path, mode_t mode) {
    ::chown(path.c_str(), kPlain, kPlain);
    ::chmod(path.c_str(), mode);
}

TEST(LoadGuardDisplayTest, AModuleTheUsersGtkSettingsNameRunsNoCode) {
    const char *display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under an X server (xvfb-run)";
    SKIP_UNLESS_ROOT();
    fs::remove_all(HOSTVRN_ATTACK_MARKS);
    fs::create_directories(HOSTVRN_ATTACK_MARKS);
    ASSERT_EQ(::chmod(HOSTVRN_ATTACK_MARKS, 01777), 0);

    char pattern[] = "/tmp/hostvrn-load-guard-home.XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    ownedByPlain(home, 0755);
    fs::copy_file(HOSTVRN_ATTACK_MODULE, home / "libattack.so");
    ownedByPlain(home / "libattack.so", 0755);
    for (const char *folder : {"config", "config/gtk-3.0", "run", "data", "cache", "state"}) {
        fs::create_directory(home / folder);
        ownedByPlain(home / folder, 0700);
    }
    writeText(home / "config/gtk-3.0/settings.ini",
              "[Settings]\ngtk-modules=" + (home / "libattack.so").string() + "\n");
    ownedByPlain(home / "config/gtk-3.0/settings.ini", 0600);
    // The X server's key, as the user's session has it.
    std::vector<std::string> session{"DISPLAY=" + std::string(display)};
    if (const char *key = std::getenv("XAUTHORITY")) {
        fs::copy_file(key, home / "Xauthority");
        ownedByPlain(home / "Xauthority", 0600);
        session.push_back("XAUTHORITY=" + (home / "Xauthority").string());
    }

    std::vector<std::string> command{"/usr/bin/setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "/usr/bin/env",
                                     "-i",
                                     "PATH=/usr/bin:/bin",
                                     "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_CACHE_HOME=" + (home / "cache").string(),
                                     "XDG_STATE_HOME=" + (home / "state").string(),
                                     "XDG_CURRENT_DESKTOP=GNOME",
                                     "XDG_SESSION_TYPE=x11",
                                     "QT_QPA_PLATFORM=xcb",
                                     "QTWEBENGINE_DISABLE_SANDBOX=1",
                                     "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu"};
    command.insert(command.end(), session.begin(), session.end());
    command.push_back(HOSTVRN_APPLICATION);
    Child app(command, home / "app.out", home / "app.err");
    // Up once it holds its lock, which names it: GTK started before that, with Qt's platform.
    const fs::path lock = home / "run" / "com.varnow.host.lock";
    const bool up =
        waitFor([&] { return readText(lock).rfind(std::to_string(app.pid()) + "\n", 0) == 0; }, 60);
    const std::string said = readText(home / "app.err");
    EXPECT_TRUE(up) << said;
    EXPECT_EQ(marks(), std::vector<std::string>{}) << "the module ran\n" << said;
    EXPECT_NE(said.find("hostvrn: " + (home / "libattack.so").string() +
                        ": not loaded: " + home.string() + " may be changed by others than root"),
              std::string::npos)
        << "GTK asked for the module, and was refused\n"
        << said;
    EXPECT_EQ(::kill(app.pid(), 0), 0) << "still running";
    app.stop();
    fs::remove_all(home);
}

} // namespace
