// Both programs as the install step installs them, started by a plain user of the machine
// while another program of that user watches /proc and opens each new process's memory as
// early as it can: the kernel starts them sealed, so it opens neither, at no start. And while
// they are installed or updated, a program of that user watching the install's folder gets
// no descriptor of either.

#include "ExecutableSignature.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr uid_t kPlain = 65534;

std::string readText(const fs::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program run as the plain user, with no capability left at its exec (as a user's own
// shell or desktop starts it), its output in a file.
class PlainProcess {
public:
    PlainProcess(const std::vector<std::string> &words, const fs::path &output) {
        std::vector<char *> argv;
        for (const std::string &word : words)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || ::dup2(out, 1) != 1 || ::dup2(out, 2) != 2 ||
                ::setgroups(0, nullptr) != 0 || ::setresgid(kPlain, kPlain, kPlain) != 0 ||
                ::setresuid(kPlain, kPlain, kPlain) != 0)
                ::_exit(100);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(101);
        }
    }
    ~PlainProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Its exit code, or -1 when it did not end in time (it is then killed).
    int wait(int seconds) {
        int status = 0;
        for (int i = 0; i < seconds * 50; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// A temporary root-owned prefix filled by the install step that scripts/run uses.
class InstalledPrefix {
public:
    InstalledPrefix() {
        char pattern[] = "/tmp/hostvrn-sealed.XXXXXX";
        root = ::mkdtemp(pattern);
        ::chmod(root.c_str(), 0755);
        prefix = root / "prefix";
        const std::string command = std::string(HOSTVRN_SOURCE_DIR "/scripts/install-product ") +
                                    HOSTVRN_BUILD_DIR + " " + prefix.string() + " > " +
                                    (root / "install.log").string() + " 2>&1";
        status = std::system(command.c_str());
        // What the plain user may write: the output of the programs it runs.
        output = root / "output";
        fs::create_directory(output);
        ::chown(output.c_str(), kPlain, kPlain);
    }
    ~InstalledPrefix() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root, prefix, output;
    int status = -1;
};

TEST(SealedStartTest, NoOtherProgramOfTheUserOpensTheMemoryOfEitherProgramAsItStarts) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: to install, and to start the programs as a plain user";
    InstalledPrefix installed;
    ASSERT_EQ(installed.status, 0) << readText(installed.root / "install.log");
    struct Case {
        const char *program;
        std::vector<std::string> arguments;
        int exitCode;
        std::string says;
    } cases[] = {
        // Ends once Qt is up: it takes no stand-in named on its command line.
        {"bin/hostvrn",
         {"--stand-in-service", "/nonexistent"},
         2,
         "hostvrn: HostVRN is sealed by the kernel as it started (its program is readable by "
         "root only). No program of this user but the one that started it may read or trace it: "
         "no debugger, core dump, perf or lsof reaches it but as root."},
        // Ends once it looks for the folder of its socket.
        {"bin/hostvrn-camera",
         {"--runtime-dir", "/nonexistent/hostvrn-camera"},
         1,
         "hostvrn-camera: Sealed by the kernel as it started (its program is readable by root "
         "only): no program of this user but the one that started it may read or trace it."},
    };
    constexpr int kStarts = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        const fs::path program = installed.prefix / c.program;
        struct stat st {};
        ASSERT_EQ(::stat(program.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0711u) << "installed readable by root only";

        const fs::path scanned = installed.output / "scanner.out";
        PlainProcess scanner({HOSTVRN_MEMORY_SCANNER, program.string(), "600"}, scanned);
        for (int i = 0; i < 500 && readText(scanned).rfind("ready\n", 0) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(readText(scanned).rfind("ready\n", 0), 0u) << readText(scanned);
        for (int start = 0; start < kStarts; ++start) {
            const fs::path said = installed.output / "program.out";
            std::vector<std::string> words{program.string()};
            words.insert(words.end(), c.arguments.begin(), c.arguments.end());
            PlainProcess run(words, said);
            EXPECT_EQ(run.wait(60), c.exitCode) << readText(said);
            EXPECT_NE(readText(said).find(c.says), std::string::npos) << readText(said);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string found = readText(scanned);
        int opened = 0;
        for (std::size_t at = found.find("opened "); at != std::string::npos;
             at = found.find("opened ", at + 1))
            ++opened;
        EXPECT_EQ(opened, 0) << "of " << kStarts << " starts:\n" << found;
    }
}

// The install step run as root into `prefix`; its output in `log`.
int install(const fs::path &prefix, const fs::path &log) {
    const std::string command = std::string(HOSTVRN_SOURCE_DIR "/scripts/install-product ") +
                                HOSTVRN_BUILD_DIR + " " + prefix.string() + " > " + log.string() +
                                " 2>&1";
    return std::system(command.c_str());
}

// Another program of the user watches bin/ (readable by all) and opens each entry the moment
// it appears: were either program's file open to it for an instant, it would keep a
// descriptor, and could later map the file as code and pass for the signed program.
TEST(SealedStartTest, NoOtherProgramOfTheUserGetsADescriptorOfEitherProgramAsItIsInstalled) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: to install, and to watch as a plain user";
    char pattern[] = "/tmp/hostvrn-watched.XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    const std::unique_ptr<const fs::path, void (*)(const fs::path *)> removed(&root, [](auto *p) {
        std::error_code ignored;
        fs::remove_all(*p, ignored);
    });
    ::chmod(root.c_str(), 0755);
    const fs::path prefix = root / "prefix", bin = prefix / "bin", output = root / "output";
    fs::create_directories(bin);
    ::chmod(prefix.c_str(), 0755);
    ::chmod(bin.c_str(), 0755);
    fs::create_directory(output);
    ::chown(output.c_str(), kPlain, kPlain);
    const std::vector<std::string> programs{"hostvrn", "hostvrn-camera"};

    struct Step {
        const char *name;
        bool changeInstalled; // the installed programs made to differ: the install replaces them
    } steps[] = {{"install", false}, {"update", true}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.changeInstalled)
            for (const std::string &program : programs)
                std::ofstream(bin / program, std::ios::app) << '\n';
        std::vector<off_t> before;
        for (const std::string &program : programs) {
            struct stat st {};
            before.push_back(::stat((bin / program).c_str(), &st) == 0 ? st.st_size : 0);
        }
        const fs::path watched = output / "watcher.out";
        {
            PlainProcess watcher({HOSTVRN_INSTALL_WATCHER, bin.string(), prefix.string()}, watched);
            for (int i = 0; i < 500 && readText(watched).rfind("ready\n", 0) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(readText(watched).rfind("ready\n", 0), 0u) << readText(watched);
            ASSERT_EQ(install(prefix, root / "install.log"), 0) << readText(root / "install.log");
        } // the watcher ended: all it printed is there
        const std::string found = readText(watched);
        // It did watch: the signature, readable by all, it opened as it was written.
        EXPECT_NE(found.find("opened " + (bin / "hostvrn.sig").string()), std::string::npos)
            << found;
        for (std::size_t i = 0; i < programs.size(); ++i) {
            const fs::path program = bin / programs[i];
            struct stat st {};
            ASSERT_EQ(::stat(program.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0711u);
            EXPECT_NE(st.st_size, before[i]) << "replaced";
            EXPECT_EQ(found.find("opened " + program.string() + " "), std::string::npos) << found;
        }
        // Root's measure names the application as it lies now, after its rename.
        struct stat app {};
        ASSERT_EQ(::stat((bin / "hostvrn").c_str(), &app), 0);
        const auto measure =
            hostvrn::camera::ExecutableMeasure::parse(readText(bin / "hostvrn.measured"));
        ASSERT_TRUE(measure);
        EXPECT_TRUE(measure->describes(app)) << readText(bin / "hostvrn.measured");
    }
    for (const auto &entry : fs::directory_iterator(prefix))
        EXPECT_EQ(entry.path().filename().string().rfind(".hostvrn-install", 0), std::string::npos)
            << "staging left behind: " << entry.path();
}

} // namespace
