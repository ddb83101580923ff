#pragma once

// Camera service test scaffolding: a root-owned install prefix with a signed feeder, the service's
// configuration, and child processes started and stopped by pid.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sodium.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace hostvrn::camera::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const fs::path &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

inline bool waitFor(const std::function<bool()> &condition, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

struct RecordedFrame {
    long long pts;
    std::string size;
    std::string centre;
};

// The frames the service's recording publisher wrote.
inline std::vector<RecordedFrame> recorded(const fs::path &file) {
    std::vector<RecordedFrame> frames;
    std::istringstream in(readText(file));
    std::string word;
    RecordedFrame f;
    while (in >> word >> f.pts >> f.size >> f.centre)
        frames.push_back(f);
    return frames;
}

// A child process with stdout and stderr in files.
class Child {
public:
    Child(const std::vector<std::string> &args, const fs::path &out, const fs::path &err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Exit status, or -1 when it did not end in time (it is then killed).
    int wait(double seconds) {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        const bool ended = waitFor(
            [&] {
                const pid_t r = ::waitpid(pid_, &status, WNOHANG);
                return r == pid_;
            },
            seconds);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int stop() {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        return wait(5);
    }

private:
    pid_t pid_ = -1;
};

// The installed feeder and the configuration must be owned by root, so these tests run as root
// (as CI does).
inline bool runningAsRoot() {
    return ::geteuid() == 0;
}
#define SKIP_UNLESS_ROOT()                                                                         \
    if (!::hostvrn::camera::testing::runningAsRoot())                                              \
    GTEST_SKIP() << "needs root: the installed application and configuration are root-owned"

// A fresh temporary tree: prefix/bin with the signed feeder as "hostvrn" and the service,
// config/, run/.
class CameraInstall {
public:
    static constexpr const char *kTeam = "ABCDE12345";
    static constexpr const char *kIdentifier = "com.varnow.host";

    CameraInstall() {
        if (sodium_init() < 0)
            std::abort();
        char pattern[] = "/tmp/hostvrn-camera-test.XXXXXX";
        root = ::mkdtemp(pattern);
        ::chmod(root.c_str(), 0755);
        prefix = root / "prefix";
        bin = prefix / "bin";
        config = root / "config";
        run = root / "run";
        fs::create_directories(bin);
        fs::create_directories(config);
        fs::create_directory(run);
        for (auto &d : {prefix, bin, config})
            ::chmod(d.c_str(), 0755);
        ::chmod(run.c_str(), 0700);
        executable = bin / "hostvrn";
        service = bin / "hostvrn-camera";
        // The application feeds only the service installed beside it.
        fs::copy_file(HOSTVRN_CAMERA_SERVICE, service);
        ::chmod(service.c_str(), 0755);
        makeKey(root / "team");
        makeKey(root / "other");
        writeText(config / "camera.conf", std::string("DFCameraTeamIdentifier=") + kTeam + "\n");
        writeText(config / "ProducerInfo.conf",
                  "executable=" + executable.string() + "\nidentifier=" + kIdentifier + "\n");
        fs::copy_file(root / "team.pub", config / (std::string("team-") + kTeam + ".pub"));
        ::chmod((config / (std::string("team-") + kTeam + ".pub")).c_str(), 0644);
        installFeeder();
        sign(root / "team.key");
    }
    ~CameraInstall() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void installFeeder() { installProgram(HOSTVRN_CAMERA_TEST_FEEDER); }
    // Installs a program as the application (sign it afterwards).
    void installProgram(const fs::path &program) {
        fs::copy_file(program, executable, fs::copy_options::overwrite_existing);
        ::chmod(executable.c_str(), 0755);
    }
    bool sign(const fs::path &key, const std::string &team = kTeam) {
        Child tool({HOSTVRN_CAMERA_SIGN_TOOL, "--key", key.string(), "--identifier", kIdentifier,
                    "--team", team, executable.string()},
                   root / "sign.out", root / "sign.err");
        return tool.wait(10) == 0;
    }
    // Makes both programs readable by root only, as the install step does, and measures the
    // application for the service, which cannot read it then (sign it first).
    bool sealExecutables() {
        for (const fs::path &program : {executable, service})
            if (::chmod(program.c_str(), 0711) != 0)
                return false;
        Child tool({HOSTVRN_CAMERA_SIGN_TOOL, "--measure", executable.string()},
                   root / "measure.out", root / "measure.err");
        return tool.wait(10) == 0;
    }
    // The words that start a program as the plain user `uid` with no capability left at its
    // exec, as the user's own shell would: the kernel then starts a program only root may read
    // sealed. (setpriv alone runs it still holding root's capabilities, which read any file.)
    static std::vector<std::string> asPlainUser(uid_t uid) {
        const std::string id = std::to_string(uid);
        return {"/usr/bin/setpriv",  "--reuid=" + id, "--regid=" + id,
                "--clear-groups",    "/bin/sh",       "-c",
                "exec \"$0\" \"$@\""};
    }
    fs::path socket() const { return run / "camera.sock"; }

    // Starts the service; `record` selects the recording publisher instead of PipeWire.
    std::unique_ptr<Child> startService(bool record) {
        std::vector<std::string> args{service.string(),   "--config-dir",  config.string(),
                                      "--install-prefix", prefix.string(), "--runtime-dir",
                                      run.string()};
        if (record) {
            args.push_back("--record");
            args.push_back((root / "record.txt").string());
        }
        auto child = std::make_unique<Child>(args, root / "service.out", root / "service.err");
        waitFor([&] { return listening(socket()); }, 10);
        return child;
    }
    // Starts the service as the plain user `asUser` names (a setpriv command line), recording
    // into the run folder, which that user must own: root passes every permission check.
    std::unique_ptr<Child> startServiceAs(const std::vector<std::string> &asUser) {
        std::vector<std::string> args = asUser;
        for (const std::string &word :
             {service.string(), std::string("--config-dir"), config.string(),
              std::string("--install-prefix"), prefix.string(), std::string("--runtime-dir"),
              run.string(), std::string("--record"), (run / "record.txt").string()})
            args.push_back(word);
        return std::make_unique<Child>(args, root / "plain.out", root / "plain.err");
    }
    // Whether a Unix socket listens at path. Its file exists once the service has bound it,
    // but a connection is refused until it listens, and a busy machine can run the test in
    // between; the kernel's table tells without connecting.
    static bool listening(const fs::path &path) {
        std::ifstream table("/proc/net/unix");
        std::string line;
        std::getline(table, line); // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string number, references, protocol, flags, type, state, inode, name;
            if (fields >> number >> references >> protocol >> flags >> type >> state >> inode >>
                    name &&
                name == path.string() && flags == "00010000")
                return true;
        }
        return false;
    }
    std::string serviceLog() const { return readText(root / "service.err"); }

    struct FeedResult {
        int exitCode;
        pid_t pid;
        std::string output;
    };
    FeedResult feed(const fs::path &feeder, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{feeder.string(), socket().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        Child child(args, root / "feeder.out", root / "feeder.err");
        const pid_t pid = child.pid();
        const int code = child.wait(30);
        return {code, pid, readText(root / "feeder.out")};
    }

    fs::path root, prefix, bin, config, run, executable, service;

private:
    static void makeKey(const fs::path &prefix) {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        char hex[2 * crypto_sign_SECRETKEYBYTES + 1];
        writeText(prefix.string() + ".key",
                  std::string(sodium_bin2hex(hex, sizeof hex, sk, sizeof sk)) + "\n", 0600);
        writeText(prefix.string() + ".pub",
                  std::string(sodium_bin2hex(hex, sizeof hex, pk, sizeof pk)) + "\n");
    }
};

} // namespace hostvrn::camera::testing
