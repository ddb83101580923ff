// What another program of the user can do to the service by its own means: hold many
// connections to it, or look into it through /proc.

#include "CameraTestSupport.h"

#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace hostvrn::camera::testing;

namespace {

// User and system time the process has used, in seconds.
double cpuSeconds(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

int openDescriptors(pid_t pid, const std::string &kind = {}) {
    int count = 0;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        count += !error && target.rfind(kind, 0) == 0;
    }
    return count;
}

// A connection that only waits, as many as the socket's backlog lets in at once.
std::vector<int> holdConnections(const fs::path &socket, int count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            held.push_back(fd);
        } else {
            ::close(fd); // the backlog is full: a moment for the service to take some
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return held;
}

constexpr const char *kNoRoom = "closed the oldest idle one for a newcomer";
constexpr const char *kNoDescriptors = "Cannot accept a connection to the feed socket";

TEST(ServiceBoundsTest, ManyHeldConnectionsNeitherSpinTheServiceNorShutTheApplicationOut) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        bool fewDescriptors; // the service runs out of descriptors before it is full
        bool feedsWhileHeld;
    } cases[] = {
        {"more connections than it takes", false, true},
        {"out of descriptors", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CameraInstall install;
        auto service = install.startService(true);
        ASSERT_TRUE(fs::exists(install.socket())) << install.serviceLog();
        const pid_t pid = service->pid();
        if (c.fewDescriptors) {
            const rlimit few{rlim_t(openDescriptors(pid) + 10), rlim_t(openDescriptors(pid) + 10)};
            ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);
        }
        std::vector<int> held = holdConnections(install.socket(), 200);
        // Until the service meets the newcomers it has no room for: it closes an idle one
        // once that has had its time to start feeding, or finds itself out of descriptors.
        ASSERT_TRUE(waitFor(
            [&] {
                return install.serviceLog().find(c.fewDescriptors ? kNoDescriptors : kNoRoom) !=
                       std::string::npos;
            },
            30))
            << install.serviceLog();

        const double before = cpuSeconds(pid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(cpuSeconds(pid) - before, 0.2) << "the service spins";
        // The connections it holds, the listening socket besides.
        EXPECT_LE(openDescriptors(pid, "socket:"), 33);

        if (c.feedsWhileHeld) {
            const auto fed = install.feed(install.executable, {"--seconds", "0.3"});
            EXPECT_EQ(fed.exitCode, 0) << fed.output << install.serviceLog();
        }
        for (int fd : held)
            ::close(fd);
        const auto fed = install.feed(install.executable, {"--seconds", "0.3"});
        EXPECT_EQ(fed.exitCode, 0) << fed.output << install.serviceLog();
        EXPECT_EQ(service->stop(), 0);
    }
}

// The service run by a plain user, as it is installed: other programs of that user must not
// read its memory or open its descriptors (the feed's pictures, its connections) through /proc.
TEST(ServiceBoundsTest, OtherProgramsOfTheUserCannotLookIntoTheService) {
    SKIP_UNLESS_ROOT();
    const uid_t plain = 65534;
    CameraInstall install;
    const fs::path home = install.root / "plain";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), plain, plain), 0);
    ::chmod(home.c_str(), 0700);
    const fs::path runtime = home / "run";

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int err =
            ::open((install.root / "service.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        if (::setgroups(0, nullptr) != 0 || ::setgid(plain) != 0 || ::setuid(plain) != 0)
            ::_exit(120);
        ::execl(HOSTVRN_CAMERA_SERVICE, HOSTVRN_CAMERA_SERVICE, "--config-dir",
                install.config.c_str(), "--install-prefix", install.prefix.c_str(), "--runtime-dir",
                runtime.c_str(), "--record", (home / "record.txt").c_str(), nullptr);
        ::_exit(121);
    }
    ASSERT_TRUE(waitFor([&] { return CameraInstall::listening(runtime / "camera.sock"); }, 10))
        << install.serviceLog();

    for (const char *what : {"environ", "fd", "mem"}) {
        const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
        const pid_t looker = ::fork();
        ASSERT_GE(looker, 0);
        if (looker == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(plain) != 0 || ::setuid(plain) != 0)
                ::_exit(120);
            ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(looker, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << path << " opened";
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << install.serviceLog();
}

} // namespace
