// The load guard as a plain user of the machine would meet it: a program built with it, as
// the two programs are, is asked to load a module of the user's by every route a user has,
// and the module, which leaves a mark wherever it runs (in its IFUNC resolver, before any
// constructor, and in its constructor), must never run; root's copy of it still loads.
#include "CodeIntegrity/LoadGuard.h"

#include "AttackMarks.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace load_guard_test;

namespace {

#define SKIP_UNLESS_ROOT()                                                                         \
    if (::geteuid() != 0)                                                                          \
    GTEST_SKIP() << "needs root: to run the probe as a plain user beside root's files"

fs::path folderOf(uid_t owner, mode_t mode) {
    char pattern[] = "/tmp/hostvrn-load-guard.XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
}

void copyAs(const fs::path &from, const fs::path &to, uid_t owner) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    EXPECT_EQ(::chown(to.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(to.c_str(), 0755), 0);
}

// The probe run as the plain user with these words and extra environment; what it printed.
std::string probe(const std::vector<std::string> &words,
                  const std::vector<std::string> &environment = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<std::string> argvText{HOSTVRN_LOAD_GUARD_PROBE};
        argvText.insert(argvText.end(), words.begin(), words.end());
        std::vector<char *> argv, envp;
        for (std::string &w : argvText)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText = environment;
        envText.push_back("PATH=/usr/bin:/bin");
        for (std::string &e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::dup2(out[1], 1) != 1 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(kPlain, kPlain, kPlain) != 0 || ::setresuid(kPlain, kPlain, kPlain) != 0)
            ::_exit(100);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(101);
    }
    ::close(out[1]);
    std::string said;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        said.append(chunk, std::size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        said += "(exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    return said;
}

class LoadGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        clearMarks();
        user = folderOf(kPlain, 0755);
        root = folderOf(0, 0755);
        copyAs(HOSTVRN_ATTACK_MODULE, user / "libattack.so", kPlain);
        copyAs(HOSTVRN_ATTACK_MODULE, root / "libattack.so", 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(user, ignored);
        fs::remove_all(root, ignored);
        fs::remove_all(HOSTVRN_ATTACK_MARKS, ignored);
    }
    fs::path user, root;
};

// Every route by which a plain user can name a file of theirs to the loader: the module never
// runs, not even its IFUNC resolver, and the load fails as a missing file does, with dlerror()
// naming the file and why.
TEST_F(LoadGuardTest, AModuleOfTheUsersRunsByNoRoute) {
    const std::string module = (user / "libattack.so").string();
    // From the root folder of the process, up and back into the user's, as PipeWire joins
    // its module folder with a name a configuration file gives.
    const std::string upAndIn =
        "usr/lib/../../" + fs::relative(user, "/").string() + "/libattack.so";
    // A link of root's into the user's folder; a link of the user's on the way to root's file.
    fs::create_directory_symlink(user, root / "to-user");
    fs::create_directory_symlink(root, user / "to-root");
    ASSERT_EQ(::lchown((user / "to-root").c_str(), kPlain, kPlain), 0);
    fs::create_directory_symlink(user / "to-root", root / "through-user");
    // A file of the user's straight in a folder anyone may write into.
    fs::create_directory(root / "caller");
    copyAs(HOSTVRN_CALLER_LIBRARY, root / "caller" / "libcaller.so", 0);
    fs::create_directory_symlink(user, root / "caller" / "inner");
    const fs::path inTmp = "/tmp/hostvrn-load-guard-" + std::to_string(::getpid()) + ".so";
    copyAs(HOSTVRN_ATTACK_MODULE, inTmp, kPlain);
    struct Case {
        const char *what;
        std::vector<std::string> words, environment;
        std::string refusal; // starts the line
    } cases[] = {
        {"a path into the user's folder", {"open", module}, {}, module + ": not loaded: "},
        {"a path from the current folder, up and in",
         {"cd", "/", "open", upAndIn},
         {},
         upAndIn + ": not loaded: " + user.string() + " may be changed by others than root"},
        {"a link of root's into the user's folder",
         {"open", (root / "to-user" / "libattack.so").string()},
         {},
         (root / "to-user" / "libattack.so").string() + ": not loaded: "},
        {"a link of the user's on the way to root's file",
         {"open", (root / "through-user" / "libattack.so").string()},
         {},
         (root / "through-user" / "libattack.so").string() + ": not loaded: " + user.string() +
             " may be changed by others than root"},
        {"the user's file in a folder anyone may write into",
         {"open", inTmp.string()},
         {},
         inTmp.string() + ": not loaded: " + inTmp.string() + " may be changed by others"},
        // A bare name, found along a search path that leads into the user's folder.
        {"a bare name",
         {"open", "libattack.so"},
         {"LD_LIBRARY_PATH=" + user.string()},
         "libattack.so: not loaded: it would be looked for in " + user.string()},
        // A bare name a root's library asks for, along its RUNPATH, which leads into the user's
        // folder through a link of root's.
        {"a bare name along the caller's RUNPATH",
         {"via", (root / "caller" / "libcaller.so").string(), "libattack.so"},
         {},
         "libattack.so: not loaded: it would be looked for in " +
             (root / "caller" / "inner").string()},
        // Root's own file, copied into memory no file holds, sealed as the programs are and not.
        {"root's code in a memfd",
         {"memfd", (root / "libattack.so").string()},
         {},
         "/proc/self/fd/"},
        {"root's code in a memfd, sealed",
         {"seal", "memfd", (root / "libattack.so").string()},
         {},
         "/proc/self/fd/"},
        // Root's file, into a namespace whose loads the guard would not see.
        {"a namespace of its own",
         {"space", (root / "libattack.so").string()},
         {},
         (root / "libattack.so").string() + ": not loaded into a namespace of its own"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clearMarks();
        const std::string said = probe(c.words, c.environment);
        EXPECT_EQ(said.rfind("refused: " + c.refusal, 0), 0u) << said;
        EXPECT_EQ(marks(), std::vector<std::string>{}) << "the module ran";
    }
    fs::remove(inTmp);
}

// Root's own files load as before, by path and by a bare name along root's folders; asking
// for what is loaded maps nothing and is taken; a file not there fails as the loader says.
TEST_F(LoadGuardTest, RootsOwnFilesStillLoad) {
    // (The loader sets no error for what is not loaded.)
    EXPECT_EQ(probe({"noload", "libc.so.6", "noload", (user / "libattack.so").string()}),
              "loaded\nrefused: (no error)\n");
    EXPECT_EQ(marks(), std::vector<std::string>{});
    const std::string missing = (root / "libmissing.so").string();
    EXPECT_EQ(probe({"open", missing}), "refused: " + missing +
                                            ": cannot open shared object file: No such file or "
                                            "directory\n");
    EXPECT_EQ(probe({"open", "libattack.so"}, {"LD_LIBRARY_PATH=" + root.string()}), "loaded\n");
    EXPECT_EQ(marks(), (std::vector<std::string>{"constructor", "ifunc"}))
        << "root's copy runs (the module leaves its marks)";
    clearMarks();
    // A library asking for a bare name finds it along its own RUNPATH, as it always did.
    fs::create_directory(root / "caller");
    fs::create_directory(root / "caller" / "inner");
    copyAs(HOSTVRN_CALLER_LIBRARY, root / "caller" / "libcaller.so", 0);
    copyAs(HOSTVRN_ATTACK_MODULE, root / "caller" / "inner" / "libinner.so", 0);
    EXPECT_EQ(probe({"via", (root / "caller" / "libcaller.so").string(), "libinner.so"}),
              "loaded\n");
    EXPECT_EQ(marks(), (std::vector<std::string>{"constructor", "ifunc"}));
    clearMarks();
    EXPECT_EQ(probe({"cd", root.string(), "open", "./libattack.so"}), "loaded\n");
    EXPECT_EQ(marks(), (std::vector<std::string>{"constructor", "ifunc"}));
}

// The rule on its own: every step, every link where it lies, and where links lead.
TEST_F(LoadGuardTest, TheRuleJudgesEveryStepOfTheWay) {
    using hostvrn::integrity::unprotectedStep;
    fs::create_directory_symlink(user, root / "to-user");
    struct Case {
        std::string path;
        std::optional<std::string> step;
    } cases[] = {
        {"/usr/lib", std::nullopt},
        {(root / "libattack.so").string(), std::nullopt},
        {(root / "libnot-yet.so").string(), std::nullopt},
        {(user / "libattack.so").string(), user.string()},
        {(user / "libnot-yet.so").string(), user.string()},
        {(root / "to-user" / "libattack.so").string(), user.string()},
        {(root / ".." / fs::path(user).filename() / "libattack.so").string(), user.string()},
        {"/tmp/hostvrn-not-yet.so", "/tmp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const auto step = unprotectedStep(c.path);
        if (!c.step)
            EXPECT_EQ(step, std::nullopt);
        else
            EXPECT_EQ(step, *c.step + " may be changed by others than root");
    }
}

} // namespace
