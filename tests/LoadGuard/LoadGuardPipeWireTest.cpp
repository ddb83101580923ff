// The load guard in both programs against the user's own PipeWire configuration (run inside
// scripts/media-stack, as root): a fragment in the user's client.conf.d and client-rt.conf.d
// names a module of the user's by a path up and out of PipeWire's module folder, as PipeWire
// joins that folder with the name. The camera service, the application's camera path and its
// program audio's connection all run as a plain user with that configuration: the module
// (which leaves a mark wherever it runs, and whose init fails so PipeWire unloads it again)
// runs in none of them, and each still does its work.

#include "CameraTestSupport.h"
#include "PipeWireCameraReader.h"
#include "TestVideoSource.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

void ownedByPlain(const fs::path &path, mode_t mode) {
    ::chown(path.c_str(), kPlain, kPlain);
    ::chmod(path.c_str(), mode);
}

TEST(LoadGuardPipeWireTest, AModuleTheUsersPipeWireConfigurationNamesRunsInNeitherProgram) {
    const char *stackRuntime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(stackRuntime, nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    fs::remove_all(HOSTVRN_ATTACK_MARKS);
    fs::create_directories(HOSTVRN_ATTACK_MARKS);
    ASSERT_EQ(::chmod(HOSTVRN_ATTACK_MARKS, 01777), 0);

    // The user's home: the module, and the configuration that names it.
    char pattern[] = "/tmp/hostvrn-load-guard-home.XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    ownedByPlain(home, 0755);
    fs::copy_file(HOSTVRN_ATTACK_MODULE, home / "libattack.so");
    ownedByPlain(home / "libattack.so", 0755);
    const std::string name = "../../../../../../../.." + (home / "libattack").string();
    for (const char *folder : {"config", "config/pipewire", "config/pipewire/client.conf.d",
                               "config/pipewire/client-rt.conf.d", "run"}) {
        fs::create_directory(home / folder);
        ownedByPlain(home / folder, 0700);
    }
    for (const char *fragment : {"config/pipewire/client.conf.d/attack.conf",
                                 "config/pipewire/client-rt.conf.d/attack.conf"}) {
        writeText(home / fragment,
                  "context.modules = [\n    { name = " + name + " flags = [ nofail ] }\n]\n");
        ownedByPlain(home / fragment, 0600);
    }
    const ReachableStack reachable(stackRuntime);
    const std::vector<std::string> asPlain{"/usr/bin/setpriv",
                                           "--reuid=65534",
                                           "--regid=65534",
                                           "--clear-groups",
                                           "/usr/bin/env",
                                           "HOME=" + home.string(),
                                           "XDG_CONFIG_HOME=" + (home / "config").string(),
                                           "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                           "PIPEWIRE_RUNTIME_DIR=" + std::string(stackRuntime)};

    camera_test::TestVideoSource camera("test.camera", "Test Camera", 640, 480, 0, 0x80);
    CameraInstall install; // the camera path's feeder, signed as the application
    ownedByPlain(install.run, 0700);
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
    for (const fs::path &said :
         {install.root / "service.err", install.root / "feeder.err", install.root / "devices.err"})
        EXPECT_NE(readText(said).find((home / "libattack.so").string() + ": not loaded: " +
                                      home.string() + " may be changed by others than root"),
                  std::string::npos)
            << said << ": " << readText(said);
    feeder.stop();
    service.stop();
    fs::remove_all(home);
}

} // namespace
