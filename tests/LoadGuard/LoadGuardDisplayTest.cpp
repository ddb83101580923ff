// The real application started as a plain user in a session like GNOME's (run under an X
// server, as root: see scripts/test), where Qt's platform theme starts GTK: the user's GTK
// settings name a module of the user's, which leaves a mark wherever it runs. It runs no code;
// GTK is told the file is not loaded, and the application starts all the same.

#include "AttackMarks.h"
#include "CameraTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace hostvrn::camera::testing;
using namespace load_guard_test;

namespace {

TEST(LoadGuardDisplayTest, AModuleTheUsersGtkSettingsNameRunsNoCode) {
    const char *display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under an X server (xvfb-run)";
    SKIP_UNLESS_ROOT();
    clearMarks();

    const PlainHome home({"config/gtk-3.0", "run", "data", "cache", "state"});
    home.write("config/gtk-3.0/settings.ini",
               "[Settings]\ngtk-modules=" + home.module().string() + "\n");
    // The X server's key, as the user's session has it.
    std::vector<std::string> session{"DISPLAY=" + std::string(display)};
    if (const char *key = std::getenv("XAUTHORITY")) {
        fs::copy_file(key, home.path / "Xauthority");
        ownedBy(home.path / "Xauthority", kPlain, 0600);
        session.push_back("XAUTHORITY=" + (home.path / "Xauthority").string());
    }

    std::vector<std::string> command{"/usr/bin/setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "/usr/bin/env",
                                     "-i",
                                     "PATH=/usr/bin:/bin",
                                     "HOME=" + home.path.string(),
                                     "XDG_CONFIG_HOME=" + (home.path / "config").string(),
                                     "XDG_RUNTIME_DIR=" + (home.path / "run").string(),
                                     "XDG_DATA_HOME=" + (home.path / "data").string(),
                                     "XDG_CACHE_HOME=" + (home.path / "cache").string(),
                                     "XDG_STATE_HOME=" + (home.path / "state").string(),
                                     "XDG_CURRENT_DESKTOP=GNOME",
                                     "XDG_SESSION_TYPE=x11",
                                     "QT_QPA_PLATFORM=xcb",
                                     "QTWEBENGINE_DISABLE_SANDBOX=1",
                                     "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu"};
    command.insert(command.end(), session.begin(), session.end());
    command.push_back(HOSTVRN_APPLICATION);
    Child app(command, home.path / "app.out", home.path / "app.err");
    // Up once it holds its lock, which names it: GTK started before that, with Qt's platform.
    const fs::path lock = home.path / "run" / "com.varnow.host.lock";
    const bool up =
        waitFor([&] { return readText(lock).rfind(std::to_string(app.pid()) + "\n", 0) == 0; }, 60);
    const std::string said = readText(home.path / "app.err");
    EXPECT_TRUE(up) << said;
    EXPECT_EQ(marks(), std::vector<std::string>{}) << "the module ran\n" << said;
    EXPECT_NE(said.find("hostvrn: " + home.refusal()), std::string::npos)
        << "GTK asked for the module, and was refused\n"
        << said;
    EXPECT_EQ(::kill(app.pid(), 0), 0) << "still running";
    app.stop();
}

} // namespace
