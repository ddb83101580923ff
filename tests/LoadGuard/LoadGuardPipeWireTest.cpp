// The load guard in both programs against the user's own PipeWire configuration (run inside
// scripts/media-stack, as root): a fragment in the user's client.conf.d and client-rt.conf.d
// names a module of the user's by a path up and out of PipeWire's module folder, as PipeWire
// joins that folder with the name. The camera service, the application's camera path and its
// program audio's connection all run as a plain user with that configuration: the module
// (which leaves a mark wherever it runs, and whose init fails so PipeWire unloads it again)
// runs in none of them, and each still does its work.

#include "AttackMarks.h"
#include "CameraTestSupport.h"
#include "PipeWireCameraReader.h"
#include "TestVideoSource.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace hostvrn::camera::testing;
using namespace load_guard_test;

namespace {

// Lets the plain user reach the stack's PipeWire for the life of the test: the socket, and
// each folder on the way to it that only root may pass.
class ReachableStack {
public:
    explicit ReachableStack(const fs::path &runtime) {
        for (fs::path at = runtime; at != at.parent_path(); at = at.parent_path()) {
            struct stat st {};
            if (::stat(at.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH)) {
                modes_.emplace_back(at, st.st_mode & 07777);
                ::chmod(at.c_str(), (st.st_mode & 07777) | 0011);
            }
        }
        const fs::path socket = runtime / "pipewire-0";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0) {
            modes_.emplace_back(socket, st.st_mode & 07777);
            ::chmod(socket.c_str(), 0666);
        }
    }
    ~ReachableStack() {
        for (const auto &[path, mode] : modes_)
            ::chmod(path.c_str(), mode);
    }

private:
    std::vector<std::pair<fs::path, mode_t>> modes_;
};

TEST(LoadGuardPipeWireTest, AModuleTheUsersPipeWireConfigurationNamesRunsInNeitherProgram) {
    const char *stackRuntime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(stackRuntime, nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    clearMarks();

    // The user's home: the module, and the configuration that names it.
    const PlainHome home(
        {"config/pipewire/client.conf.d", "config/pipewire/client-rt.conf.d", "run"});
    const std::string name = "../../../../../../../.." + (home.path / "libattack").string();
    for (const char *fragment : {"config/pipewire/client.conf.d/attack.conf",
                                 "config/pipewire/client-rt.conf.d/attack.conf"})
        home.write(fragment,
                   "context.modules = [\n    { name = " + name + " flags = [ nofail ] }\n]\n");
    const ReachableStack reachable(stackRuntime);
    const std::vector<std::string> asPlain{"/usr/bin/setpriv",
                                           "--reuid=65534",
                                           "--regid=65534",
                                           "--clear-groups",
                                           "/usr/bin/env",
                                           "HOME=" + home.path.string(),
                                           "XDG_CONFIG_HOME=" + (home.path / "config").string(),
                                           "XDG_RUNTIME_DIR=" + (home.path / "run").string(),
                                           "PIPEWIRE_RUNTIME_DIR=" + std::string(stackRuntime)};

    camera_test::TestVideoSource camera("test.camera", "Test Camera", 640, 480, 0, 0x80);
    CameraInstall install; // the camera path's feeder, signed as the application
    ownedBy(install.run, kPlain, 0700);
    std::vector<std::string> serviceCommand = asPlain;
    for (const std::string &word :
         {install.service.string(), std::string("--config-dir"), install.config.string(),
          std::string("--install-prefix"), install.prefix.string(), std::string("--runtime-dir"),
          install.run.string()})
        serviceCommand.push_back(word);
    Child service(serviceCommand, install.root / "service.out", install.root / "service.err");
    ASSERT_TRUE(waitFor([&] { return CameraInstall::listening(install.socket()); }, 20))
        << install.serviceLog();
    CameraReader reader;
    ASSERT_TRUE(reader.connected());

    // The application's camera path: it lists the PipeWire cameras, captures one and feeds the
    // service, which publishes it.
    std::vector<std::string> feederCommand = asPlain;
    for (const std::string &word :
         {install.executable.string(), std::string("--sealed"), install.socket().string(),
          std::string("camera"), std::string("test.camera"), std::string("1"), std::string("30")})
        feederCommand.push_back(word);
    Child feeder(feederCommand, install.root / "feeder.out", install.root / "feeder.err");
    const auto diagnostics = [&] {
        return "feeder: " + readText(install.root / "feeder.out") +
               readText(install.root / "feeder.err") + "\nservice: " + install.serviceLog();
    };
    EXPECT_TRUE(waitFor(
        [&] { return readText(install.root / "feeder.out").rfind("started\n", 0) == 0; }, 30))
        << diagnostics();
    // The camera's grey, as the service publishes it from the feed.
    const int grey = int(std::lround((0x80 - 16) * 255.0 / 219.0));
    EXPECT_TRUE(waitFor([&] { return reader.firstShowing(grey, 0).has_value(); }, 30))
        << diagnostics();

    // The program audio's connection (its own configuration, client-rt.conf).
    std::vector<std::string> devicesCommand = asPlain;
    for (const std::string &word : {install.executable.string(), install.socket().string(),
                                    std::string("devices"), std::string("0")})
        devicesCommand.push_back(word);
    Child devices(devicesCommand, install.root / "devices.out", install.root / "devices.err");
    EXPECT_EQ(devices.wait(30), 0);
    EXPECT_EQ(readText(install.root / "devices.out").rfind("devices ok ", 0), 0u)
        << readText(install.root / "devices.out") << readText(install.root / "devices.err");

    EXPECT_EQ(marks(), std::vector<std::string>{}) << "the module ran";
    // Each said, once, which file it did not load and why.
    for (const fs::path &said : {install.root / "service.err", install.root / "feeder.err",
                                 install.root / "devices.err"}) {
        const std::string text = readText(said);
        std::size_t times = 0;
        for (std::size_t at = text.find(home.refusal()); at != std::string::npos;
             at = text.find(home.refusal(), at + 1))
            ++times;
        EXPECT_EQ(times, 1u) << said << ": " << text;
    }
    feeder.stop();
    service.stop();
}

} // namespace
