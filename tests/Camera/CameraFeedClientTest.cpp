// The application's feed client against the real camera service, headless (recording
// publisher, test configuration), with the camera path installed and signed as the
// application.

#include "CameraTestSupport.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/SocketCameraFeed.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "RunTask.h"
#include "Services/CameraError.h"
#include "Services/VirtualCameraOutput.h"

#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

using namespace hostvrn::camera::testing;

namespace {

class CameraFeedClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        service = install.startService(true);
        ASSERT_TRUE(fs::exists(install.socket())) << install.serviceLog();
    }
    std::unique_ptr<VirtualCameraOutput> outputAt(const fs::path &socket) {
        const QString path = QString::fromStdString(socket.string());
        return std::make_unique<VirtualCameraOutput>(
            *defaults,
            VirtualCameraOutput::Environment{
                [path, service = QString::fromStdString(install.service.string())] {
                    return std::make_unique<SocketCameraFeed>(path, service);
                },
                std::make_shared<FakeCameraServiceManager>(), ApplicationInstall::current()});
    }
    static std::string startFailure(VirtualCameraOutput &output) {
        try {
            runTask(output.start(true));
        } catch (const CameraError &e) {
            return e.message().toStdString();
        }
        return {};
    }

    CameraInstall install;
    std::unique_ptr<Child> service;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
};

TEST_F(CameraFeedClientTest, OnlyTheInstalledSignedApplicationMayFeed) {
    auto output = outputAt(install.socket());
    EXPECT_TRUE(runTask(output->isEnabled()));
    // Hello, both streams set and the slots attached; the producer check refuses this
    // process at StartStream.
    EXPECT_EQ(startFailure(*output), "Could not start Varnow Camera (Virtual).");
    EXPECT_FALSE(output->running());

    auto missing = outputAt(install.run / "missing.sock");
    EXPECT_FALSE(runTask(missing->isEnabled()));
    EXPECT_EQ(startFailure(*missing), "Varnow Camera (Virtual) is not installed or enabled. "
                                      "Stop, install the camera in setup, then restart.");
}

// Before it asks, the application checks its own code: a library loaded from a folder others
// may write, or code no file holds, stands in the way, and the camera's error line names it.
TEST_F(CameraFeedClientTest, CodeOthersMayHavePutThereIsNamedOnTheCameraErrorLine) {
    const fs::path open = install.root / "open", protectedLib = install.prefix / "lib";
    fs::create_directory(open);
    fs::create_directory(protectedLib);
    ::chmod(open.c_str(), 0777);
    ::chmod(protectedLib.c_str(), 0755);
    const fs::path slipped = open / "libslipped.so", hidden = protectedLib / "libhidden.so",
                   rewritten = protectedLib / "librewritten.so";
    fs::copy_file(HOSTVRN_CAMERA_TEST_PRELOAD, slipped);
    fs::copy_file(HOSTVRN_CAMERA_TEST_HIDDEN_PRELOAD, hidden);
    fs::copy_file(HOSTVRN_CAMERA_TEST_REWRITTEN_CODE, rewritten);
    const std::string refused =
        "Varnow Camera (Virtual) takes pictures only from HostVRN as installed, and HostVRN runs ";
    struct Case {
        const char *what;
        fs::path library;
        std::string starts, ends;
    } cases[] = {
        {"a library others may replace", slipped,
         refused + "code from " + slipped.string() +
             ", which others than root may change. Quit HostVRN and start it again without it.",
         ""},
        // Root's file, but the code that runs is a copy no file holds.
        {"code moved into anonymous memory", hidden,
         refused + "code that no installed file holds (memory at ",
         "). Quit HostVRN and start it again without what added it."},
        // Root's file, as the map names it, but a page of it was written in memory.
        {"a page of root's code rewritten in memory", rewritten,
         refused + "code that no installed file holds (memory at ",
         " over " + rewritten.string() +
             "). Quit HostVRN and start it again without what added it."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *handle = ::dlopen(c.library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        auto output = outputAt(install.socket());
        const std::string failure = startFailure(*output);
        ::dlclose(handle);
        EXPECT_EQ(failure.substr(0, c.starts.size()), c.starts) << failure;
        EXPECT_TRUE(failure.size() >= c.starts.size() + c.ends.size() &&
                    failure.compare(failure.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
            << failure;
        EXPECT_FALSE(output->running());
    }
    EXPECT_EQ(install.serviceLog(), "") << "nothing was asked of the service";
}

// Whatever answers at the camera's socket is fed only when it is the service installed beside
// the application: a program of the user answering in its place is told nothing after Hello,
// however it describes itself, and the host learns why.
TEST_F(CameraFeedClientTest, AProgramAnsweringInTheServicesPlaceIsNotFed) {
    const fs::path socket = install.run / "look-alike.sock", relayed = install.root / "relayed";
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
    } cases[] = {
        {"describing nothing", {"bare"}},
        {"describing itself", {"own"}},
        {"handing on the real service's description", {"borrowed", std::to_string(service->pid())}},
        // The map alone names the program only when no process of the user can map that file
        // but by running it: here it may be read, and is mapped by the look-alike.
        {"mapping the service's program and describing itself by its map alone",
         {"mapping", install.service.string()}},
        // The socket's peer is then the real service, which a child of the look-alike became
        // after it listened; the look-alike hands on that service's own description.
        {"answering on a socket the service's own process made",
         {"relayed", (relayed / "camera.sock").string(), install.service.string(), "--config-dir",
          install.config.string(), "--install-prefix", install.prefix.string(), "--runtime-dir",
          relayed.string(), "--record", (relayed / "record.txt").string()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> command{HOSTVRN_CAMERA_LOOK_ALIKE, socket.string()};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        Child lookAlike(command, install.root / "look-alike.out", install.root / "look-alike.err");
        ASSERT_TRUE(waitFor([&] { return CameraInstall::listening(socket); }, 10));
        auto output = outputAt(socket);
        EXPECT_EQ(startFailure(*output),
                  "The program answering as Varnow Camera (Virtual) is not the camera service "
                  "installed with HostVRN, so HostVRN sends it no video. Quit the program that "
                  "took its place, restart the camera service, then restart.");
        EXPECT_FALSE(output->running());
        lookAlike.stop();
        EXPECT_EQ(readText(install.root / "look-alike.out"), "listening\n1\n")
            << "only Hello was sent";
    }
}

// The installed service itself, run in a pid namespace of its own: there a program holding the
// namespace's privileges, which any user can make, could send a message in the service's
// name. The service must live in the application's own pid namespace.
TEST_F(CameraFeedClientTest, AServiceInAPidNamespaceOfItsOwnIsNotFed) {
    EXPECT_EQ(service->stop(), 0);
    Child namespaced({"/usr/bin/unshare", "--pid", "--kill-child=SIGTERM", install.service.string(),
                      "--config-dir", install.config.string(), "--install-prefix",
                      install.prefix.string(), "--runtime-dir", install.run.string(), "--record",
                      (install.root / "record.txt").string()},
                     install.root / "namespaced.out", install.root / "namespaced.err");
    ASSERT_TRUE(waitFor([&] { return CameraInstall::listening(install.socket()); }, 10))
        << readText(install.root / "namespaced.err");
    auto output = outputAt(install.socket());
    EXPECT_EQ(startFailure(*output),
              "The program answering as Varnow Camera (Virtual) is not the camera service "
              "installed with HostVRN, so HostVRN sends it no video. Quit the program that "
              "took its place, restart the camera service, then restart.");
    EXPECT_FALSE(output->running());
    // unshare passes on no signal; its end stops the service.
    ::kill(namespaced.pid(), SIGKILL);
    namespaced.wait(10);
    EXPECT_TRUE(waitFor([&] { return !CameraInstall::listening(install.socket()); }, 10));
}

// The installed service is fed only while its code is root's files as they are: a page of its
// code rewritten in memory (here by a root-owned library preloaded into it) stands in the way.
TEST_F(CameraFeedClientTest, AServiceWhoseCodeWasRewrittenInMemoryIsNotFed) {
    const fs::path lib = install.prefix / "lib", rewritten = lib / "librewritten.so";
    fs::create_directory(lib);
    ::chmod(lib.c_str(), 0755);
    fs::copy_file(HOSTVRN_CAMERA_TEST_REWRITTEN_CODE, rewritten);
    EXPECT_EQ(service->stop(), 0);
    ::setenv("LD_PRELOAD", rewritten.c_str(), 1);
    service = install.startService(true);
    ::unsetenv("LD_PRELOAD");
    ASSERT_TRUE(CameraInstall::listening(install.socket())) << install.serviceLog();
    auto output = outputAt(install.socket());
    const std::string failure = startFailure(*output);
    const std::string starts = "The camera service runs code that no installed file holds "
                               "(memory at ",
                      ends = " over " + rewritten.string() +
                             "), so HostVRN sends it no video. Restart the camera service, "
                             "then restart.";
    EXPECT_EQ(failure.substr(0, starts.size()), starts) << failure;
    EXPECT_TRUE(failure.size() >= starts.size() + ends.size() &&
                failure.compare(failure.size() - ends.size(), ends.size(), ends) == 0)
        << failure;
    EXPECT_FALSE(output->running());
}

// A slot is written only through the mapping the application made: another process of the
// same user that opens it anew through /proc/<pid>/fd, after giving it back its owner's
// permissions, can neither write it nor map it writable. Service, feeder and that process
// run as a plain user of the test's own: root passes every permission check.
TEST_F(CameraFeedClientTest, ASlotOpenedAnewTakesNoWrites) {
    constexpr uid_t kUser = 61234;
    const std::vector<std::string> asUser{"/usr/bin/setpriv", "--reuid=61234", "--regid=61234",
                                          "--clear-groups"};
    EXPECT_EQ(service->stop(), 0);
    ASSERT_EQ(::chown(install.run.c_str(), kUser, kUser), 0);
    install.installProgram(HOSTVRN_CAMERA_TEST_FEEDER);
    const auto plainService = install.startServiceAs(asUser);
    ASSERT_TRUE(waitFor([&] { return CameraInstall::listening(install.socket()); }, 10))
        << readText(install.root / "plain.out") << readText(install.root / "plain.err");
    std::vector<std::string> feederCommand = asUser;
    for (const std::string &word : {install.executable.string(), install.socket().string(),
                                    std::string("attach"), std::string("30")})
        feederCommand.push_back(word);
    Child feeder(feederCommand, install.root / "feeder.out", install.root / "feeder.err");
    ASSERT_TRUE(waitFor(
        [&] { return readText(install.root / "feeder.out").rfind("attached\n", 0) == 0; }, 20))
        << readText(install.root / "feeder.out") << readText(install.root / "feeder.err");

    const std::string fds = "/proc/" + std::to_string(feeder.pid()) + "/fd";
    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0)
            ::_exit(100);
        DIR *folder = ::opendir(fds.c_str());
        if (!folder)
            ::_exit(101);
        int found = 0;
        while (const dirent *entry = ::readdir(folder)) {
            const std::string link = fds + "/" + entry->d_name;
            char target[256] = {};
            if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
                !std::strstr(target, "hostvrn-camera-slot"))
                continue;
            ++found;
            if (::chmod(link.c_str(), 0600) != 0)
                ::_exit(102); // the owner may, and did in the attack
            const int slot = ::open(link.c_str(), O_RDWR | O_CLOEXEC);
            if (slot < 0)
                continue; // not even opened for writing
            const std::uint32_t red = 0xFFFF0000;
            if (::write(slot, &red, sizeof red) >= 0)
                ::_exit(103);
            if (::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, slot, 0) != MAP_FAILED)
                ::_exit(104);
        }
        ::_exit(found == 2 ? 0 : 105);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(attacker, &status, 0), attacker);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100+: set-up, 103: written, 104: mapped writable";
    ::kill(feeder.pid(), SIGTERM);
    feeder.wait(10);
}

// The application as a plain user of the test's own, sealed from its first step as it is:
// the service, of the same user, cannot read its /proc and knows it by the description it
// sends, so it is fed; no other process of the user can open its memory while it feeds; and
// code that appears while it feeds ends the feed with the camera's error line naming it: root's
// library whose code is rewritten as it loads before the next picture, code mapped past the
// dynamic loader within a second. A library
// from a folder others may write is not loaded at all: the load fails as a missing file's
// would (the feeder then ends by itself).
TEST_F(CameraFeedClientTest, CodeLoadedWhileFeedingEndsTheFeed) {
    constexpr uid_t kUser = 61235;
    const std::vector<std::string> asUser{"/usr/bin/setpriv", "--reuid=61235", "--regid=61235",
                                          "--clear-groups"};
    EXPECT_EQ(service->stop(), 0);
    ASSERT_EQ(::chown(install.run.c_str(), kUser, kUser), 0);
    install.installProgram(HOSTVRN_CAMERA_TEST_FEEDER);
    ASSERT_TRUE(install.sign(install.root / "team.key"));
    const fs::path open = install.root / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const fs::path slipped = open / "libslipped.so";
    fs::copy_file(HOSTVRN_CAMERA_TEST_PRELOAD, slipped);
    ::chmod(slipped.c_str(), 0644);
    const fs::path lib = install.prefix / "lib", rewritten = lib / "librewritten.so";
    fs::create_directory(lib);
    ::chmod(lib.c_str(), 0755);
    fs::copy_file(HOSTVRN_CAMERA_TEST_REWRITTEN_CODE, rewritten);
    const auto plainService = install.startServiceAs(asUser);
    ASSERT_TRUE(waitFor([&] { return CameraInstall::listening(install.socket()); }, 10))
        << readText(install.root / "plain.out") << readText(install.root / "plain.err");
    const std::string refused = "started\nloaded\nVarnow Camera (Virtual) takes pictures only "
                                "from HostVRN as installed, and HostVRN runs ";
    struct Case {
        const char *what;
        std::string load, says;
        int exitCode;
    } cases[] = {
        // Never mapped: the loader is not asked.
        {"a library others may replace", slipped.string(),
         "started\nnot loaded: " + slipped.string() + ": not loaded: " + open.string() +
             " may be changed by others than root; code is loaded only from files that root "
             "alone may change.\n",
         7},
        // Through the dynamic loader: judged before the next picture goes out.
        {"root's library rewriting its code", rewritten.string(),
         refused + "code that no installed file holds (memory at ", 4},
        // Past it: found by the check that runs every second.
        {"code no file holds", "anonymous", refused + "code that no installed file holds", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> feederCommand = asUser;
        feederCommand.push_back(install.executable.string());
        feederCommand.push_back("--sealed");
        for (const std::string &word :
             {install.socket().string(), std::string("pattern"), std::string("60"), c.load})
            feederCommand.push_back(word);
        Child feeder(feederCommand, install.root / "feeder.out", install.root / "feeder.err");
        const auto said = [&] {
            return readText(install.root / "feeder.out") + readText(install.root / "feeder.err") +
                   "\nservice: " + readText(install.root / "plain.err");
        };
        ASSERT_TRUE(waitFor(
            [&] { return readText(install.root / "feeder.out").rfind("started\n", 0) == 0; }, 20))
            << said();

        const pid_t pid = feeder.pid();
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
                ::_exit(100);
            const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
            ::_exit(::open(mem.c_str(), O_RDWR | O_CLOEXEC) < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(other, &status, 0), other);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "its memory was opened";

        EXPECT_EQ(feeder.wait(30), c.exitCode) << said();
        EXPECT_EQ(readText(install.root / "feeder.out").rfind(c.says, 0), 0u) << said();
    }
}

// Both programs installed readable by root only, as the install step installs them, and run
// by a plain user as the user's own shell starts them: the kernel starts each sealed, before
// any of its code runs, so neither can open its own auxv, and each knows the other by the maps
// it sends, which name a program only root may read: the application is fed. Either one made
// dumpable again, open to every program of the user, is not fed or stops feeding, and the
// camera's error line says why.
TEST_F(CameraFeedClientTest, ProgramsSealedByTheKernelKnowEachOtherAndStaySealed) {
    constexpr uid_t kUser = 61237;
    const std::vector<std::string> asUser = CameraInstall::asPlainUser(kUser);
    EXPECT_EQ(service->stop(), 0);
    ASSERT_EQ(::chown(install.run.c_str(), kUser, kUser), 0);
    install.installProgram(HOSTVRN_CAMERA_TEST_FEEDER);
    ASSERT_TRUE(install.sign(install.root / "team.key"));
    ASSERT_TRUE(install.sealExecutables());
    const fs::path lib = install.prefix / "lib", turns = lib / "libturnsdumpable.so";
    fs::create_directory(lib);
    ::chmod(lib.c_str(), 0755);
    fs::copy_file(HOSTVRN_CAMERA_TEST_TURNS_DUMPABLE, turns);
    ::chmod(turns.c_str(), 0644);
    struct Case {
        const char *what;
        bool serviceTurnsDumpable;
        std::string load;
        int exitCode;
        std::string says;
    } cases[] = {
        {"both sealed", false, "", 0, "started\nsent "},
        {"the application made dumpable while it feeds", false, "dumpable", 4,
         "started\nloaded\nVarnow Camera (Virtual) takes no pictures from HostVRN while other "
         "programs may read and change its memory: something in HostVRN made it traceable "
         "again. Quit HostVRN and start it again.\n"},
        {"the service made dumpable", true, "", 3,
         "The camera service can be read and changed by other programs of this user, so "
         "HostVRN sends it no video. Restart the camera service, then restart.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.serviceTurnsDumpable)
            ::setenv("LD_PRELOAD", turns.c_str(), 1);
        const auto plainService = install.startServiceAs(asUser);
        ::unsetenv("LD_PRELOAD");
        ASSERT_TRUE(waitFor([&] { return CameraInstall::listening(install.socket()); }, 10))
            << readText(install.root / "plain.err");
        EXPECT_NE(readText(install.root / "plain.err")
                      .find("hostvrn-camera: Sealed by the kernel as it started"),
                  std::string::npos)
            << readText(install.root / "plain.err");
        if (c.serviceTurnsDumpable) {
            const std::string owned = "/proc/" + std::to_string(plainService->pid());
            ASSERT_TRUE(waitFor(
                [&] {
                    struct stat st {};
                    return ::stat(owned.c_str(), &st) == 0 && st.st_uid == kUser;
                },
                10));
        }
        std::vector<std::string> feederCommand = asUser;
        for (const std::string &word :
             {install.executable.string(), std::string("--sealed"), install.socket().string(),
              std::string("pattern"), std::string(c.load.empty() ? "1" : "60")})
            feederCommand.push_back(word);
        if (!c.load.empty())
            feederCommand.push_back(c.load);
        Child feeder(feederCommand, install.root / "feeder.out", install.root / "feeder.err");
        const auto said = [&] {
            return readText(install.root / "feeder.out") + readText(install.root / "feeder.err") +
                   "\nservice: " + readText(install.root / "plain.err");
        };
        EXPECT_EQ(feeder.wait(60), c.exitCode) << said();
        EXPECT_EQ(readText(install.root / "feeder.out").rfind(c.says, 0), 0u) << said();
        EXPECT_EQ(plainService->stop(), 0);
    }
}

// The slots the pictures go through cannot be opened anew by another process of the user
// (through /proc/<pid>/fd), only used through the descriptors already handed over.
TEST_F(CameraFeedClientTest, TheSlotsGrantNoOneAccessByTheirName) {
    SocketCameraFeed feed(QString::fromStdString(install.socket().string()),
                          QString::fromStdString(install.service.string()));
    ASSERT_TRUE(feed.connect()) << install.serviceLog();
    for (uint32_t stream : {CameraFeed::sinkStream, CameraFeed::sourceStream})
        ASSERT_EQ(feed.setStreamProperties(stream, 0), 0);
    ASSERT_EQ(feed.attachBuffers(VirtualCameraOutput::slotBytes), 0);
    int found = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error || target.string().find("hostvrn-camera-slot") == std::string::npos)
            continue;
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0u) << target;
        ++found;
    }
    EXPECT_GT(found, 0);
    feed.disconnect();
}

TEST_F(CameraFeedClientTest, InstalledApplicationFeedsStampedFrames) {
    install.installProgram(HOSTVRN_CAMERA_TEST_FEEDER);
    ASSERT_TRUE(install.sign(install.root / "team.key"));
    const auto before = std::llround(HostClock::monotonicNow() * 1e9);
    const auto result = install.feed(install.executable, {"pattern", "2"});
    const auto after = std::llround(HostClock::monotonicNow() * 1e9);
    ASSERT_EQ(result.exitCode, 0) << result.output << install.serviceLog();
    int sent = 0;
    ASSERT_EQ(std::sscanf(result.output.c_str(), "started\nsent %d", &sent), 1) << result.output;
    EXPECT_GE(sent, 10);

    int fed = 0;
    for (const RecordedFrame &frame : recorded(install.root / "record.txt")) {
        EXPECT_EQ(frame.size, "1024x768");
        if (frame.centre == "FFFF0000") {
            ++fed;
            EXPECT_GT(frame.pts, before);
            EXPECT_LT(frame.pts, after);
        }
    }
    // A loaded machine may pull some frames too late to republish; most arrive.
    EXPECT_GE(fed, sent / 3) << "frames republished with the feeder's own times";
    EXPECT_EQ(install.serviceLog(), "");
}

} // namespace
