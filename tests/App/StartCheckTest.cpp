// The signed application as a plain user of the machine would meet it: sealed against the
// user's other programs from its first step, and refusing, before anything of Qt starts, a
// platform that is not a desktop's and any variable that points a loader of code at a place
// others than root may change. The program itself is started for each case, as nobody.
#include <QString>
#include <QStringList>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr uid_t kPlain = 65534;

#define SKIP_UNLESS_ROOT()                                                                         \
    if (::geteuid() != 0)                                                                          \
    GTEST_SKIP() << "needs root: to start the application as a plain user"

std::string readText(const fs::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `body` in a child as the plain user; its exit code.
int asPlainUser(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kPlain, kPlain, kPlain) != 0 ||
            ::setresuid(kPlain, kPlain, kPlain) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The application started as the plain user with this environment (the test's own, less what
// a case sets) and these arguments; its standard error is read as it comes.
class Application {
public:
    Application(const QStringList &arguments, const std::vector<std::string> &set) {
        const auto setHere = [&](const std::string &entry) {
            const std::string name = entry.substr(0, entry.find('='));
            for (const std::string &given : set)
                if (given.substr(0, given.find('=')) == name)
                    return true;
            return false;
        };
        for (char **entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!setHere(text) && text.rfind("QT_QPA_PLATFORM=", 0) != 0)
                entries_.push_back(text);
        }
        entries_.insert(entries_.end(), set.begin(), set.end());
        if (!setHere("QT_QPA_PLATFORM="))
            entries_.push_back("QT_QPA_PLATFORM=offscreen");
        words_.push_back(HOSTVRN_APPLICATION);
        for (const QString &argument : arguments)
            words_.push_back(argument.toStdString());
        std::vector<char *> argv, envp;
        for (std::string &word : words_)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        for (std::string &entry : entries_)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(errors[1], 2) != 2 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(kPlain, kPlain, kPlain) != 0 ||
                ::setresuid(kPlain, kPlain, kPlain) != 0)
                ::_exit(100);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(101);
        }
        ::close(errors[1]);
        errors_ = errors[0];
    }
    ~Application() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errors_ >= 0)
            ::close(errors_);
    }

    pid_t pid() const { return pid_; }
    // Reads what it says until it ends (its exit code) or `stop` holds while it runs (-1).
    int finish(
        const std::function<bool()> &stop = [] { return false; }, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (errors_ >= 0 && std::chrono::steady_clock::now() < end) {
            pollfd readable{errors_, POLLIN, 0};
            if (::poll(&readable, 1, 20) > 0) {
                char chunk[4096];
                const ssize_t n = ::read(errors_, chunk, sizeof chunk);
                if (n > 0) {
                    said += std::string(chunk, std::size_t(n));
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                ::close(errors_);
                errors_ = -1;
                break;
            }
            if (stop())
                return -1;
        }
        int status = 0;
        if (errors_ >= 0)
            ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string said;

private:
    std::vector<std::string> entries_, words_;
    pid_t pid_ = -1;
    int errors_ = -1;
};

fs::path folderOf(uid_t owner, mode_t mode) {
    char pattern[] = "/tmp/hostvrn-start.XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    ::chown(folder.c_str(), owner, owner);
    ::chmod(folder.c_str(), mode);
    return folder;
}

// A port nothing listens on now.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

bool listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(s);
    return connected;
}

std::string placeRefusal(const std::string &variable, const fs::path &place) {
    return "hostvrn: " + variable + " names " + place.string() +
           ", which others than root may change: code loaded from there would run inside "
           "HostVRN. Start HostVRN without " +
           variable + ".";
}

std::string platformRefusal(const std::string &platform, const std::string &where) {
    return "hostvrn: The platform \"" + platform + "\" in " + where + " is not a desktop's";
}

std::string inputRefusal(const std::string &plugin, const std::string &where) {
    return "hostvrn: The input plugin \"" + plugin + "\" in " + where + " is not a desktop's";
}

// Every variable is judged by the places it names, known to a loader or not; only the
// session's own (its folders, sockets and language) may name the user's places.
TEST(StartCheckTest, AVariableNamingAPlaceOthersMayChangeIsRefused) {
    SKIP_UNLESS_ROOT();
    const fs::path user = folderOf(kPlain, 0755), root = folderOf(0, 0755);
    const fs::path linkToUser = root / "to-user";
    fs::create_directory_symlink(user, linkToUser);
    const std::string open = user.string(), mine = root.string();
    const std::string notYet = "/tmp/hostvrn-not-yet-" + std::to_string(::getpid());
    const fs::path relative = fs::relative(user, "/");
    struct Case {
        std::vector<std::string> environment;
        QStringList arguments;
        std::string refusal; // empty: taken
    } cases[] = {
        {{"PIPEWIRE_MODULE_DIR=" + open}, {}, placeRefusal("PIPEWIRE_MODULE_DIR", user)},
        {{"SPA_PLUGIN_DIR=" + open}, {}, placeRefusal("SPA_PLUGIN_DIR", user)},
        {{"GST_PLUGIN_PATH=/usr/lib:" + open}, {}, placeRefusal("GST_PLUGIN_PATH", user)},
        {{"GST_PLUGIN_PATH_1_0=" + open}, {}, placeRefusal("GST_PLUGIN_PATH_1_0", user)},
        {{"GIO_EXTRA_MODULES=" + open}, {}, placeRefusal("GIO_EXTRA_MODULES", user)},
        {{"GTK_MODULES=" + open + "/libmodule.so"},
         {},
         placeRefusal("GTK_MODULES", user / "libmodule.so")},
        {{"LIBGL_DRIVERS_PATH=" + open}, {}, placeRefusal("LIBGL_DRIVERS_PATH", user)},
        {{"__EGL_VENDOR_LIBRARY_DIRS=" + open},
         {},
         placeRefusal("__EGL_VENDOR_LIBRARY_DIRS", user)},
        {{"__EGL_VENDOR_LIBRARY_FILENAMES=" + open + "/vendor.json"},
         {},
         placeRefusal("__EGL_VENDOR_LIBRARY_FILENAMES", user / "vendor.json")},
        {{"QT_PLUGIN_PATH=" + open}, {}, placeRefusal("QT_PLUGIN_PATH", user)},
        {{"QT_QPA_PLATFORM_PLUGIN_PATH=" + open},
         {},
         placeRefusal("QT_QPA_PLATFORM_PLUGIN_PATH", user)},
        {{"LD_LIBRARY_PATH=" + open}, {}, placeRefusal("LD_LIBRARY_PATH", user)},
        // A variable no list knows, a root folder's link into the user's, a place not made yet
        // in a folder anyone may write, a path from the current folder.
        {{"SOME_LOADER_PATH=file://" + open}, {}, placeRefusal("SOME_LOADER_PATH", user)},
        {{"PIPEWIRE_MODULE_DIR=" + linkToUser.string()},
         {},
         placeRefusal("PIPEWIRE_MODULE_DIR", linkToUser)},
        {{"PIPEWIRE_MODULE_DIR=" + notYet}, {}, placeRefusal("PIPEWIRE_MODULE_DIR", notYet)},
        {{"PIPEWIRE_MODULE_DIR=" + relative.string()},
         {},
         placeRefusal("PIPEWIRE_MODULE_DIR", relative)},
        {{},
         {"-platformpluginpath", QString::fromStdString(open)},
         placeRefusal("-platformpluginpath", user)},
        // Root's places, and the session's own variables naming the user's.
        {{"PIPEWIRE_MODULE_DIR=/usr/lib", "GST_PLUGIN_PATH=" + mine, "LD_BIND_NOW=1",
          "GTK_MODULES=gail:atk-bridge", "QT_PLUGIN_PATH=" + mine},
         {},
         ""},
        {{"XDG_DATA_DIRS=" + open + ":/usr/share", "HOME=" + open, "TMPDIR=" + open}, {}, ""},
        // What a desktop session sets for its own data starts the application from it.
        {{"PAM_KWALLET5_LOGIN=" + open + "/kwallet5.socket", "KRB5CCNAME=FILE:" + open + "/cc",
          "GTK2_RC_FILES=/etc/gtk-2.0/gtkrc:" + open + "/.gtkrc-2.0"},
         {},
         ""},
    };
    for (const Case &c : cases) {
        Application run(c.arguments + QStringList{"--stand-in-service", "/nonexistent"},
                        c.environment);
        const int exitCode = run.finish();
        std::string given = c.arguments.join(' ').toStdString();
        for (const std::string &entry : c.environment)
            given += " " + entry;
        SCOPED_TRACE(given + "\n" + run.said);
        EXPECT_EQ(exitCode, 2);
        if (c.refusal.empty()) {
            EXPECT_NE(run.said.find("--stand-in-service is not taken"), std::string::npos);
        } else {
            EXPECT_NE(run.said.find(c.refusal), std::string::npos);
            EXPECT_EQ(run.said.find("--stand-in-service"), std::string::npos);
        }
    }
    fs::remove_all(user);
    fs::remove_all(root);
}

// Only a desktop's platforms (and the tests' offscreen one) are taken, from the environment
// and the command line alike, and none of Qt's input plugins; another ends the start before Qt
// starts it, so nothing ever listens for viewers.
TEST(StartCheckTest, OnlyADesktopsPlatformIsTaken) {
    SKIP_UNLESS_ROOT();
    const int port = freePort();
    const std::string vnc = "vnc:port=" + std::to_string(port);
    const std::string environment = "QT_QPA_PLATFORM", commandLine = "the command line";
    struct Case {
        std::vector<std::string> environment;
        QStringList arguments;
        std::string refusal; // empty: taken
    } cases[] = {
        {{"QT_QPA_PLATFORM=" + vnc}, {}, platformRefusal("vnc", environment)},
        {{}, {"-platform", QString::fromStdString(vnc)}, platformRefusal("vnc", commandLine)},
        {{}, {"--platform", QString::fromStdString(vnc)}, platformRefusal("vnc", commandLine)},
        {{}, {QString::fromStdString("-platform=" + vnc)}, platformRefusal("vnc", commandLine)},
        {{"QT_QPA_PLATFORM=offscreen;" + vnc}, {}, platformRefusal("vnc", environment)},
        {{"QT_QPA_PLATFORM=linuxfb"}, {}, platformRefusal("linuxfb", environment)},
        {{"QT_QPA_PLATFORM=minimal"}, {}, platformRefusal("minimal", environment)},
        {{"QT_QPA_PLATFORM=eglfs"}, {}, platformRefusal("eglfs", environment)},
        // Input plugins: a desktop's platform needs none, and this one takes touches from the
        // network.
        {{"QT_QPA_GENERIC_PLUGINS=tuiotouch"},
         {},
         inputRefusal("tuiotouch", "QT_QPA_GENERIC_PLUGINS")},
        {{}, {"-plugin", "evdevkeyboard"}, inputRefusal("evdevkeyboard", commandLine)},
        {{}, {"--plugin", "tuiotouch:udp=3333"}, inputRefusal("tuiotouch", commandLine)},
        {{}, {"-platform", "offscreen"}, ""},
        {{"QT_QPA_PLATFORM=offscreen"}, {}, ""},
    };
    for (const Case &c : cases) {
        // Taken, a start ends at the stand-in's refusal; refused, it must end by itself.
        const QStringList ending =
            c.refusal.empty() ? QStringList{"--stand-in-service", "/nonexistent"} : QStringList{};
        Application run(c.arguments + ending, c.environment);
        bool heard = false;
        const int exitCode = run.finish([&] { return heard = listening(port); });
        SCOPED_TRACE(c.arguments.join(' ').toStdString() +
                     (c.environment.empty() ? "" : c.environment.front()) + "\n" + run.said);
        EXPECT_FALSE(heard) << "something listened on port " << port;
        EXPECT_EQ(exitCode, 2);
        if (c.refusal.empty())
            EXPECT_NE(run.said.find("--stand-in-service is not taken"), std::string::npos);
        else
            EXPECT_EQ(run.said.rfind(c.refusal, 0), 0u) << "said before anything else";
    }
}

// From its first step the application is not dumpable: no other program of the user may open
// its memory or its map, trace it, or read it through process_vm_readv, while it waits
// for the host as much as later while it feeds.
TEST(StartCheckTest, NoOtherProgramOfTheUserReachesIntoTheApplication) {
    SKIP_UNLESS_ROOT();
    const fs::path home = folderOf(kPlain, 0700);
    const fs::path runtime = home / "run";
    fs::create_directory(runtime);
    ::chown(runtime.c_str(), kPlain, kPlain);
    ::chmod(runtime.c_str(), 0700);
    Application app({}, {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                         "XDG_CONFIG_HOME=" + (home / "config").string(),
                         "XDG_DATA_HOME=" + (home / "data").string(),
                         "XDG_CACHE_HOME=" + (home / "cache").string(),
                         "XDG_STATE_HOME=" + (home / "state").string(),
                         "QTWEBENGINE_DISABLE_SANDBOX=1"});
    const pid_t pid = app.pid();
    // Up once it holds its lock, which names it.
    const fs::path lock = runtime / "com.varnow.host.lock";
    const int ended =
        app.finish([&] { return readText(lock).rfind(std::to_string(pid) + "\n", 0) == 0; });
    ASSERT_EQ(ended, -1) << "ended before it was up: " << app.said;

    const int reached = asPlainUser([pid] {
        const std::string proc = "/proc/" + std::to_string(pid);
        if (::open((proc + "/mem").c_str(), O_RDWR | O_CLOEXEC) >= 0 || errno != EACCES)
            return 1;
        if (::open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES)
            return 2;
        if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0 || errno != EPERM)
            return 3;
        char byte = 0;
        iovec local{&byte, 1}, remote{reinterpret_cast<void *>(0x400000), 1};
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) >= 0 || errno != EPERM)
            return 4;
        return 0;
    });
    EXPECT_EQ(reached, 0) << "1: memory opened, 2: map opened, 3: traced, 4: memory read";
    EXPECT_EQ(::kill(pid, 0), 0) << "still running: " << app.said;
    ::kill(pid, SIGTERM);
    app.finish();
    fs::remove_all(home);
}

} // namespace
