// The application chooses its web engine's switches: one from the environment or the command
// line that would open its pages to other programs ends the start, before any window, with a
// sentence naming it. The program itself is started for each case.
#include <QString>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct Started {
    int exitCode = -1;
    QString errors;
};

// The environment is built entry by entry, as execve takes it: a variable may stand in it
// twice, which QProcess and setenv cannot give.
Started runApplication(const QStringList &arguments,
                       const QList<std::pair<QString, QString>> &set) {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name != "QTWEBENGINE_CHROMIUM_FLAGS" && name != "QTWEBENGINE_REMOTE_DEBUGGING" &&
            name != "QTWEBENGINEPROCESS_PATH" && name != "SSLKEYLOGFILE" &&
            name != "QT_QPA_PLATFORM")
            entries.push_back(text);
    }
    entries.push_back("QT_QPA_PLATFORM=offscreen");
    for (const auto &[name, value] : set)
        entries.push_back((name + "=" + value).toStdString());
    // A start that gets past the switches ends at once here, with its own sentence.
    std::vector<std::string> words{HOSTVRN_APPLICATION};
    for (const QString &argument : arguments + QStringList{"--stand-in-service", "/nonexistent"})
        words.push_back(argument.toStdString());

    std::vector<char *> argv, envp;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    for (std::string &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    Started run;
    if (spawned != 0) {
        ::close(errors[0]);
        return run;
    }
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd readable{errors[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) == 0) {
            ::kill(pid, SIGKILL); // no answer in time
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(errors[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, std::size_t(n));
    }
    ::close(errors[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.errors = QString::fromLocal8Bit(text);
    return run;
}

QString opens(const QString &what, const QString &where) {
    return QStringLiteral("hostvrn: %1 in %2 would open HostVRN's pages to other programs.")
        .arg(what, where);
}

QString givenTwice(const QString &variable) {
    return QStringLiteral("hostvrn: %1 is given more than once in the environment").arg(variable);
}

TEST(EngineSwitchesTest, SwitchesThatOpenThePagesToOtherProgramsAreRefused) {
    const QString flags = QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS");
    const QString environment = QStringLiteral("the environment");
    const QString commandLine = QStringLiteral("the command line");
    struct Case {
        QList<std::pair<QString, QString>> environment; // entries in order, repeats kept
        QStringList arguments;
        QString refusal; // the sentence's start; empty: taken
    } cases[] = {
        {{{flags, "--remote-debugging-port=9222"}}, {}, opens("--remote-debugging-port", flags)},
        {{{flags, "--disable-gpu -remote-debugging-pipe"}},
         {},
         opens("--remote-debugging-pipe", flags)},
        {{{flags, "--disable-gpu \"--proxy-server=127.0.0.1:8080\""}},
         {},
         opens("--proxy-server", flags)},
        {{{flags, "--proxy-pac-url=file:///tmp/p.pac"}}, {}, opens("--proxy-pac-url", flags)},
        {{{flags, "--host-resolver-rules=\"MAP * 127.0.0.1\""}},
         {},
         opens("--host-resolver-rules", flags)},
        {{{flags, "--ignore-certificate-errors"}}, {}, opens("--ignore-certificate-errors", flags)},
        {{{flags, "--ignore-certificate-errors-spki-list=AAAA"}},
         {},
         opens("--ignore-certificate-errors-spki-list", flags)},
        {{{flags, "--ssl-key-log-file=/tmp/keys"}}, {}, opens("--ssl-key-log-file", flags)},
        {{{flags, "--renderer-cmd-prefix=strace"}}, {}, opens("--renderer-cmd-prefix", flags)},
        {{{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9222"}},
         {},
         opens("QTWEBENGINE_REMOTE_DEBUGGING", environment)},
        {{{"QTWEBENGINEPROCESS_PATH", "/tmp/process"}},
         {},
         opens("QTWEBENGINEPROCESS_PATH", environment)},
        {{{"SSLKEYLOGFILE", "/tmp/keys"}}, {}, opens("SSLKEYLOGFILE", environment)},
        {{},
         {"--webEngineArgs", "--remote-debugging-port=9222"},
         opens("--remote-debugging-port", commandLine)},
        {{},
         {"--remote-debugging-address=0.0.0.0"},
         opens("--remote-debugging-address", commandLine)},
        {{},
         {"--webEngineArgs", "--proxy-server=socks5://127.0.0.1:1080"},
         opens("--proxy-server", commandLine)},
        // Given twice, the engine takes the first entry and Qt's view of the environment the
        // last: a harmless last entry must not cover the first.
        {{{flags, "--disable-gpu --remote-debugging-port=9333"}, {flags, "--disable-gpu"}},
         {},
         givenTwice(flags)},
        {{{"QTWEBENGINEPROCESS_PATH", "/tmp/process"}, {"QTWEBENGINEPROCESS_PATH", ""}},
         {},
         givenTwice("QTWEBENGINEPROCESS_PATH")},
        {{{"SSLKEYLOGFILE", "/tmp/keys"}, {"SSLKEYLOGFILE", ""}}, {}, givenTwice("SSLKEYLOGFILE")},
        {{{"QTWEBENGINE_REMOTE_DEBUGGING", "9333"}, {"QTWEBENGINE_REMOTE_DEBUGGING", ""}},
         {},
         givenTwice("QTWEBENGINE_REMOTE_DEBUGGING")},
        // Twice with the same harmless value is still two entries to choose from.
        {{{flags, "--disable-gpu"}, {flags, "--disable-gpu"}}, {}, givenTwice(flags)},
        // What the tests and a slow machine use, and the switches' harmless relatives.
        {{{flags, "--disable-gpu --use-fake-device-for-media-stream"}}, {}, {}},
        {{{flags, "--no-proxy-server --log-level=1"}}, {}, {}},
        {{{"QTWEBENGINE_REMOTE_DEBUGGING", ""}}, {}, {}},
        {{}, {"--webEngineArgs", "--disable-gpu"}, {}},
    };
    for (const Case &c : cases) {
        const Started run = runApplication(c.arguments, c.environment);
        QStringList given = c.arguments;
        for (const auto &[name, value] : c.environment)
            given.append(name + "=" + value);
        const std::string trace = given.join(' ').toStdString() + "\n" + run.errors.toStdString();
        EXPECT_EQ(run.exitCode, 2) << trace;
        if (c.refusal.isEmpty()) {
            EXPECT_TRUE(run.errors.contains("--stand-in-service is not taken")) << trace;
            EXPECT_FALSE(run.errors.contains("other programs")) << trace;
        } else {
            EXPECT_TRUE(run.errors.contains(c.refusal)) << trace;
            EXPECT_FALSE(run.errors.contains("--stand-in-service")) << trace;
        }
    }
}

} // namespace
