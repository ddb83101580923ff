// The signed application as a plain user of the machine would meet it: sealed against the
// user's other programs from its first step; refusing, before anything of Qt starts, a
// platform that is not a desktop's and any variable that points the dynamic loader at a place
// others than root may change; and leaving every other variable that names such a place out
// of its environment. The program itself is started for each case, as nobody.
#include <QString>
#include <QStringList>
#include <algorithm>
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
    // folder: where it is started (the test's own current folder when empty).
    Application(const QStringList &arguments, const std::vector<std::string> &set,
                const std::string &folder = {}) {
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
            if (::dup2(errors[1], 2) != 2 || (!folder.empty() && ::chdir(folder.c_str()) != 0) ||
                ::setgroups(0, nullptr) != 0 || ::setresgid(kPlain, kPlain, kPlain) != 0 ||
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

std::string pluginPathRefusal(const fs::path &place) {
    return "hostvrn: -platformpluginpath names " + place.string() +
           ", which others than root may change: code loaded from there would run inside "
           "HostVRN. Start HostVRN without -platformpluginpath " +
           place.string() + " on its command line.";
}

std::string platformRefusal(const std::string &platform, const std::string &where) {
    return "hostvrn: The platform \"" + platform + "\" in " + where + " is not a desktop's";
}

std::string inputRefusal(const std::string &plugin, const std::string &where) {
    return "hostvrn: The input plugin \"" + plugin + "\" in " + where + " is not a desktop's";
}

// The line in which a start names the variables it left out of its environment; empty when
// it left none out.
std::string leftOutLine(const std::string &said) {
    const std::size_t at = said.find(" left out of HostVRN's environment: ");
    if (at == std::string::npos)
        return {};
    const std::size_t begin = said.rfind("hostvrn: ", at);
    return said.substr(begin, said.find('\n', at) - begin);
}

// The variables that line names.
std::vector<std::string> leftOut(const std::string &said) {
    const std::string line = leftOutLine(said);
    for (const char *verb : {" is left out", " are left out"}) {
        const std::size_t end = line.find(verb);
        if (end == std::string::npos)
            continue;
        const std::size_t begin = std::string("hostvrn: ").size();
        const std::string names = line.substr(begin, end - begin);
        std::vector<std::string> result;
        for (std::size_t at = 0; at < names.size();) {
            std::size_t next = names.find_first_of(", ", at);
            if (next == std::string::npos)
                next = names.size();
            const std::string name = names.substr(at, next - at);
            if (!name.empty() && name != "and")
                result.push_back(name);
            at = next + 1;
        }
        return result;
    }
    return {};
}

// The names of the variables the install test's driver saw in the running application's
// environment, each said as "driver: environment NAME=value".
std::vector<std::string> runningEnvironment(const std::string &said) {
    const std::string line = "driver: environment ";
    std::vector<std::string> names;
    for (std::size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) {
        const std::size_t begin = at + line.size();
        names.push_back(said.substr(begin, said.find('=', begin) - begin));
    }
    return names;
}

// The loader read its variables before the application's first line, from the folder it was
// started in, and keeps them for every library loaded later: one naming a place others than
// root may change, an empty or relative entry taken from that folder, refuses the start, and
// the sentence names every variable that refuses it.
TEST(StartCheckTest, TheLoadersVariablesAreJudgedFromTheFolderTheStartWasIn) {
    SKIP_UNLESS_ROOT();
    const fs::path here = folderOf(kPlain, 0755);
    const std::string user = here.string();
    const std::string startedIn = " (an empty entry: the folder HostVRN was started in)";
    const auto refusal = [](const std::string &clauses) {
        return "hostvrn: " + clauses +
               ", which others than root may change: code the loader takes from there would "
               "run inside HostVRN. Start HostVRN without ";
    };
    // From the application's own folder, by $ORIGIN, into the user's.
    const fs::path origin = fs::canonical(HOSTVRN_APPLICATION).parent_path();
    const std::string fromOrigin = "$ORIGIN/" + fs::relative(here, origin).string();
    struct Case {
        std::vector<std::string> environment;
        std::string refusal; // empty: taken
    } cases[] = {
        {{"LD_LIBRARY_PATH=."}, refusal("LD_LIBRARY_PATH names " + user + " (its entry \".\")")},
        {{"LD_LIBRARY_PATH=lib"},
         refusal("LD_LIBRARY_PATH names " + user + "/lib (its entry \"lib\")")},
        // The empty entry "V=$V:/usr/lib" leaves where V was not set: the line may stay, written
        // without it.
        {{"LD_LIBRARY_PATH=:/usr/lib"},
         refusal("LD_LIBRARY_PATH names " + user + startedIn) +
             "LD_LIBRARY_PATH: env -u LD_LIBRARY_PATH hostvrn. LD_LIBRARY_PATH may stay set "
             "without its empty entry, which a line such as LD_LIBRARY_PATH=$LD_LIBRARY_PATH:"
             "/usr/lib makes where LD_LIBRARY_PATH was not set before: write that line "
             "LD_LIBRARY_PATH=${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}/usr/lib.\n"},
        {{"LD_LIBRARY_PATH=/usr/lib:/lib:"},
         refusal("LD_LIBRARY_PATH names " + user + startedIn) +
             "LD_LIBRARY_PATH: env -u LD_LIBRARY_PATH hostvrn. LD_LIBRARY_PATH may stay set "
             "without its empty entry, which a line such as LD_LIBRARY_PATH=/usr/lib:/lib:"
             "$LD_LIBRARY_PATH makes where LD_LIBRARY_PATH was not set before: write that line "
             "LD_LIBRARY_PATH=/usr/lib:/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}.\n"},
        // An empty entry beside a folder of the user's: that line cannot stay as it is.
        {{"LD_LIBRARY_PATH=:" + user},
         refusal("LD_LIBRARY_PATH names " + user + startedIn) +
             "LD_LIBRARY_PATH: env -u LD_LIBRARY_PATH hostvrn; and take it out of the file that "
             "sets it (such as ~/.profile).\n"},
        {{"LD_PRELOAD=sub/libnothing.so"},
         refusal("LD_PRELOAD names " + user +
                 "/sub/libnothing.so (its entry \"sub/libnothing.so\")")},
        {{"LD_LIBRARY_PATH=$LIB"}, "hostvrn: LD_LIBRARY_PATH names " + user + "/lib"},
        {{"LD_LIBRARY_PATH=" + fromOrigin},
         refusal("LD_LIBRARY_PATH names " + user + " (its entry \"" + fromOrigin + "\")")},
        {{"LD_LIBRARY_PATH=/usr/lib:" + user}, refusal("LD_LIBRARY_PATH names " + user)},
        {{"LD_AUDIT=" + user + "/libaudit.so"}, refusal("LD_AUDIT names " + user + "/libaudit.so")},
        {{"GCONV_PATH=" + user}, refusal("GCONV_PATH names " + user)},
        // Every variable that refuses it, and how to start without them.
        {{"LD_LIBRARY_PATH=lib", "LD_BIND_NOW=1", "LD_PRELOAD=sub/libnothing.so"},
         refusal("LD_LIBRARY_PATH names " + user +
                 "/lib (its entry \"lib\") and LD_PRELOAD names " + user +
                 "/sub/libnothing.so (its entry \"sub/libnothing.so\")") +
             "LD_LIBRARY_PATH and LD_PRELOAD: env -u LD_LIBRARY_PATH -u LD_PRELOAD hostvrn"},
        // Root's folders, a library looked up by name, a variable that names no code.
        {{"LD_LIBRARY_PATH=/usr/lib", "LD_PRELOAD=libm.so.6", "LD_BIND_NOW=1"}, ""},
        // An empty value is no entry: the loader passes over it.
        {{"LD_LIBRARY_PATH=", "GCONV_PATH="}, ""},
    };
    for (const Case &c : cases) {
        Application run({"--stand-in-service", "/nonexistent"}, c.environment, user);
        const int exitCode = run.finish();
        std::string given;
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
    // Relative and empty entries started from root's folder name root's folders.
    Application fromRoot({"--stand-in-service", "/nonexistent"},
                         {"LD_LIBRARY_PATH=lib:.:", "GCONV_PATH=usr/lib"}, "/");
    EXPECT_EQ(fromRoot.finish(), 2);
    EXPECT_NE(fromRoot.said.find("--stand-in-service is not taken"), std::string::npos)
        << fromRoot.said;
    // Qt's platform folder on the command line is judged as a place too.
    Application run({"-platformpluginpath", QString::fromStdString(user)}, {});
    EXPECT_EQ(run.finish(), 2);
    EXPECT_NE(run.said.find(pluginPathRefusal(here)), std::string::npos) << run.said;
    fs::remove_all(here);
}

// A refused start judges every rule first and refuses once: one line names every variable
// and word of every kind that refused it (platform, input plugin, Qt's plugin folder, the web
// engine's switches and repeats, the loader's variables), with one `env -u` line for all the
// variables, so that the next start is not refused for what this one left unsaid.
TEST(StartCheckTest, ARefusedStartNamesEverythingThatRefusedItAtOnce) {
    SKIP_UNLESS_ROOT();
    const fs::path here = folderOf(kPlain, 0755);
    const std::string user = here.string();
    const std::string startedIn = " (an empty entry: the folder HostVRN was started in)";
    struct Case {
        const char *what;
        std::vector<std::string> environment;
        QStringList arguments;
        std::vector<std::string> said; // each in the one line, in this order
    } cases[] = {
        {"a key log and the usual LD_LIBRARY_PATH line",
         {"SSLKEYLOGFILE=" + user + "/keys", "LD_LIBRARY_PATH=:/usr/lib"},
         {},
         {"SSLKEYLOGFILE in the environment would open HostVRN's pages to other programs.",
          "LD_LIBRARY_PATH names " + user + startedIn,
          "Start HostVRN without SSLKEYLOGFILE and LD_LIBRARY_PATH: env -u SSLKEYLOGFILE -u "
          "LD_LIBRARY_PATH hostvrn; and take SSLKEYLOGFILE out of the file that sets it (such "
          "as ~/.profile).",
          "write that line LD_LIBRARY_PATH=${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}/usr/lib."}},
        {"a platform, a key log and a loader variable",
         {"QT_QPA_PLATFORM=eglfs", "SSLKEYLOGFILE=" + user + "/keys", "LD_LIBRARY_PATH=lib"},
         {},
         {"The platform \"eglfs\" in QT_QPA_PLATFORM is not a desktop's",
          "SSLKEYLOGFILE in the environment would open",
          "LD_LIBRARY_PATH names " + user +
              "/lib (its entry \"lib\"), which others than root "
              "may change",
          "Start HostVRN without QT_QPA_PLATFORM, SSLKEYLOGFILE and LD_LIBRARY_PATH: env -u "
          "QT_QPA_PLATFORM -u SSLKEYLOGFILE -u LD_LIBRARY_PATH hostvrn; and take them out of "
          "the files that set them (such as ~/.profile)."}},
        {"every kind, from the environment and the command line",
         {"QT_QPA_GENERIC_PLUGINS=tuiotouch", "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu",
          "QTWEBENGINEPROCESS_PATH=" + user + "/process",
          "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu", "GCONV_PATH=" + user},
         {"-platform", "vnc", QString::fromStdString("-platformpluginpath=" + user),
          "--remote-debugging-port=9222"},
         {"The input plugin \"tuiotouch\" in QT_QPA_GENERIC_PLUGINS is not a desktop's",
          "The platform \"vnc\" in the command line is not a desktop's",
          "-platformpluginpath names " + user + ", which others than root may change",
          "QTWEBENGINE_CHROMIUM_FLAGS is given more than once in the environment",
          "QTWEBENGINEPROCESS_PATH in the environment and --remote-debugging-port in the command "
          "line would open",
          "GCONV_PATH names " + user,
          "Start HostVRN without QT_QPA_GENERIC_PLUGINS, QTWEBENGINE_CHROMIUM_FLAGS, "
          "QTWEBENGINEPROCESS_PATH and GCONV_PATH, and without -platform vnc, "
          "-platformpluginpath=" +
              user +
              " and --remote-debugging-port=9222 on its command line: env -u "
              "QT_QPA_GENERIC_PLUGINS -u QTWEBENGINE_CHROMIUM_FLAGS -u QTWEBENGINEPROCESS_PATH "
              "-u GCONV_PATH hostvrn, leaving those words out; and take them out of the files "
              "that set them (such as ~/.profile)."}},
    };
    for (const Case &c : cases) {
        Application run(c.arguments + QStringList{"--stand-in-service", "/nonexistent"},
                        c.environment, user);
        const int exitCode = run.finish();
        SCOPED_TRACE(std::string(c.what) + "\n" + run.said);
        EXPECT_EQ(exitCode, 2);
        EXPECT_EQ(run.said.find("--stand-in-service is not taken"), std::string::npos);
        const std::string line = run.said.substr(0, run.said.find('\n'));
        EXPECT_EQ(line.rfind("hostvrn: ", 0), 0u) << "said before anything else";
        std::size_t at = 0;
        for (const std::string &words : c.said) {
            const std::size_t found = line.find(words, at);
            EXPECT_NE(found, std::string::npos) << words;
            if (found != std::string::npos)
                at = found + words.size();
        }
        // Once: no second sentence says what to start without.
        EXPECT_EQ(
            run.said.find(" Start HostVRN without ", line.find(" Start HostVRN without ") + 1),
            std::string::npos);
    }
    fs::remove_all(here);
}

// Everyday environments start the application: every variable that names a place others than
// root may change, but the session's own and the loader's, is left out of its environment
// before any library reads it (one line names them, never their values), and the start goes
// on; which variable some library loads code from cannot be listed, and none can then. The
// install test's driver, loaded into it from a folder of root's, says what it runs with.
TEST(StartCheckTest, EverydayEnvironmentsStartWithTheirPlacesLeftOut) {
    SKIP_UNLESS_ROOT();
    const fs::path home = folderOf(kPlain, 0755), root = folderOf(0, 0755);
    const fs::path linkToUser = root / "to-user";
    fs::create_directory_symlink(home, linkToUser);
    const std::string user = home.string(), mine = root.string();
    const std::string notYet = "/tmp/hostvrn-not-yet-" + std::to_string(::getpid());
    const std::string run = user + "/run";
    fs::create_directory(root / "generic");
    ::chmod((root / "generic").c_str(), 0755);
    for (const fs::directory_entry &plugin :
         fs::directory_iterator(fs::path(HOSTVRN_DRIVER_PLUGINS) / "generic"))
        fs::copy_file(plugin.path(), root / "generic" / plugin.path().filename());
    const std::vector<std::string> driver{"QT_PLUGIN_PATH=" + mine,
                                          "QT_QPA_GENERIC_PLUGINS=hostvrn-test-driver",
                                          "HOSTVRN_DRIVER_ENVIRONMENT=1"};
    struct Case {
        const char *what;
        std::vector<std::string> environment;
        std::vector<std::string> leftOut;
    } cases[] = {
        {"a VS Code terminal",
         {"TERM_PROGRAM=vscode", "VSCODE_GIT_IPC_HANDLE=" + run + "/vscode-git-1a2b3c.sock",
          "GIT_ASKPASS=" + user + "/.vscode-server/askpass.sh",
          "VSCODE_IPC_HOOK_CLI=" + run + "/vscode-ipc-4d5e.sock"},
         {"VSCODE_GIT_IPC_HANDLE", "GIT_ASKPASS", "VSCODE_IPC_HOOK_CLI"}},
        {"a venv",
         {"VIRTUAL_ENV=" + user + "/project/.venv", "VIRTUAL_ENV_PROMPT=(.venv) ",
          "PATH=" + user + "/project/.venv/bin:/usr/bin:/bin"},
         {"VIRTUAL_ENV"}},
        {"conda",
         {"CONDA_PREFIX=" + user + "/miniconda3", "CONDA_EXE=" + user + "/miniconda3/bin/conda",
          "CONDA_SHLVL=1", "CONDA_DEFAULT_ENV=base"},
         {"CONDA_PREFIX", "CONDA_EXE"}},
        {"nvm",
         {"NVM_DIR=" + user + "/.nvm", "NVM_BIN=" + user + "/.nvm/versions/node/v20.10.0/bin",
          "NVM_CD_FLAGS="},
         {"NVM_DIR", "NVM_BIN"}},
        {"pyenv", {"PYENV_ROOT=" + user + "/.pyenv", "PYENV_SHELL=bash"}, {"PYENV_ROOT"}},
        {"SDKMAN",
         {"SDKMAN_DIR=" + user + "/.sdkman",
          "JAVA_HOME=" + user + "/.sdkman/candidates/java/current"},
         {"SDKMAN_DIR", "JAVA_HOME"}},
        {"Go", {"GOPATH=" + user + "/go"}, {"GOPATH"}},
        {"Rust", {"CARGO_HOME=" + user + "/.cargo"}, {"CARGO_HOME"}},
        {"rootless Docker", {"DOCKER_HOST=unix://" + run + "/docker.sock"}, {"DOCKER_HOST"}},
        {"kubectl",
         {"KUBECONFIG=" + user + "/.kube/config:" + user + "/.kube/staging"},
         {"KUBECONFIG"}},
        {"GnuPG", {"GNUPGHOME=" + user + "/.gnupg"}, {"GNUPGHOME"}},
        {"Android", {"ANDROID_HOME=" + user + "/Android/Sdk"}, {"ANDROID_HOME"}},
        {"npm's prefix", {"NPM_CONFIG_PREFIX=" + user + "/.npm-global"}, {"NPM_CONFIG_PREFIX"}},
        {"an exported HISTFILE", {"HISTFILE=" + user + "/.bash_history"}, {"HISTFILE"}},
        {"direnv",
         {"DIRENV_DIR=-" + user + "/project", "DIRENV_FILE=" + user + "/project/.envrc"},
         {"DIRENV_DIR", "DIRENV_FILE"}},
        {"Plasma's GS_LIB", {"GS_LIB=" + user + "/.fonts"}, {"GS_LIB"}},
        // Folders some library loads code from: left out the same way.
        {"plugin folders",
         {"PIPEWIRE_MODULE_DIR=" + user, "SPA_PLUGIN_DIR=" + user,
          "GST_PLUGIN_PATH=/usr/lib:" + user, "GIO_EXTRA_MODULES=" + user,
          "GTK_MODULES=" + user + "/libmodule.so", "LIBGL_DRIVERS_PATH=" + user,
          "__EGL_VENDOR_LIBRARY_FILENAMES=" + user + "/vendor.json",
          "QT_QPA_PLATFORM_PLUGIN_PATH=" + user, "HOSTVRN_SHERPA_ONNX_DIR=" + user},
         {"PIPEWIRE_MODULE_DIR", "SPA_PLUGIN_DIR", "GST_PLUGIN_PATH", "GIO_EXTRA_MODULES",
          "GTK_MODULES", "LIBGL_DRIVERS_PATH", "__EGL_VENDOR_LIBRARY_FILENAMES",
          "QT_QPA_PLATFORM_PLUGIN_PATH", "HOSTVRN_SHERPA_ONNX_DIR"}},
        // A variable no list knows, a root folder's link into the user's, a place not made yet
        // in a folder anyone may write, a path from the folder it was started in.
        {"other places",
         {"SOME_LOADER_PATH=file://" + user, "PIPEWIRE_MODULE_DIR=" + linkToUser.string(),
          "SPA_PLUGIN_DIR=" + notYet, "GST_PLUGIN_PATH=plugins/gst"},
         {"SOME_LOADER_PATH", "PIPEWIRE_MODULE_DIR", "SPA_PLUGIN_DIR", "GST_PLUGIN_PATH"}},
        // A value names a place only where it names a path: a proxy's URL names another
        // machine, and a command's path is root's.
        {"proxies",
         {"http_proxy=http://proxy.example:3128/", "HTTPS_PROXY=http://proxy.example:3128/",
          "all_proxy=socks5://ann:secret@proxy.example:1080", "no_proxy=localhost,127.0.0.1,.lan",
          "ftp_proxy=http://[::1]:3128/"},
         {}},
        {"less's preprocessors",
         {"LESSOPEN=||/usr/bin/lesspipe.sh %s", "LESSCLOSE=/usr/bin/lesspipe %s %s",
          "LESSKEY=|" + user + "/lesskey %s"},
         {"LESSKEY"}},
        // The path a URL of this machine names, as its reader decodes it; what does not read
        // as another machine's URL is taken piece by piece.
        {"URLs of this machine",
         {"SOME_PLUGIN_URL=file:///usr/%2e%2e" + user, "OTHER_PLUGIN_URL=file://localhost" + user,
          "ROOTS_URL=file:///usr/share/doc", "NO_HOST_URL=http://proxy.example:3128:" + user},
         {"SOME_PLUGIN_URL", "OTHER_PLUGIN_URL", "NO_HOST_URL"}},
        // Root's places, and the session's and the desktop's own variables naming the user's.
        {"root's places and the session's own",
         {"PIPEWIRE_MODULE_DIR=/usr/lib", "GST_PLUGIN_PATH=" + mine, "GTK_MODULES=gail:atk-bridge",
          "XDG_DATA_DIRS=" + user + ":/usr/share", "HOME=" + user, "TMPDIR=" + user,
          "PAM_KWALLET5_LOGIN=" + run + "/kwallet5.socket", "KRB5CCNAME=FILE:" + user + "/cc",
          "GTK2_RC_FILES=/etc/gtk-2.0/gtkrc:" + user + "/.gtkrc"},
         {}},
    };
    const auto holds = [](const std::vector<std::string> &names, const std::string &name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const Case &c : cases) {
        std::vector<std::string> environment = driver;
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        Application app({"--stand-in-service", "/nonexistent"}, environment, user);
        const int exitCode = app.finish();
        SCOPED_TRACE(std::string(c.what) + "\n" + app.said);
        EXPECT_EQ(exitCode, 2);
        EXPECT_NE(app.said.find("--stand-in-service is not taken"), std::string::npos);
        const std::vector<std::string> removed = leftOut(app.said);
        const std::vector<std::string> running = runningEnvironment(app.said);
        if (!holds(running, "HOSTVRN_DRIVER_ENVIRONMENT")) {
            ADD_FAILURE() << "the driver said nothing";
            continue;
        }
        for (const std::string &entry : c.environment) {
            const std::string name = entry.substr(0, entry.find('='));
            const bool expected = holds(c.leftOut, name);
            EXPECT_EQ(holds(removed, name), expected) << name;
            EXPECT_EQ(holds(running, name), !expected) << name;
            // A name, never its value.
            if (expected) {
                EXPECT_EQ(leftOutLine(app.said).find(entry.substr(entry.find('=') + 1)),
                          std::string::npos)
                    << entry;
            }
        }
    }
    fs::remove_all(home);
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
