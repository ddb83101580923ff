// The application chooses its web engine's switches: one from the environment or the command
// line that would open its pages to other programs ends the start, before any window, with a
// sentence naming it. The program itself is started for each case.
#include <QProcess>
#include <gtest/gtest.h>

namespace {

struct Started {
    int exitCode = -1;
    QString errors;
};

Started runApplication(const QStringList &arguments,
                       const QList<std::pair<QString, QString>> &set) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *variable : {"QTWEBENGINE_CHROMIUM_FLAGS", "QTWEBENGINE_REMOTE_DEBUGGING",
                                 "QTWEBENGINEPROCESS_PATH", "SSLKEYLOGFILE"})
        environment.remove(QLatin1String(variable));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const auto &[name, value] : set)
        environment.insert(name, value);
    QProcess process;
    process.setProcessEnvironment(environment);
    // A start that gets past the switches ends at once here, with its own sentence.
    process.start(QStringLiteral(HOSTVRN_APPLICATION),
                  arguments + QStringList{"--stand-in-service", "/nonexistent"});
    if (!process.waitForFinished(60'000)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardError())};
}

TEST(EngineSwitchesTest, SwitchesThatOpenThePagesToOtherProgramsAreRefused) {
    const QString flags = QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS");
    struct Case {
        QList<std::pair<QString, QString>> environment;
        QStringList arguments;
        QString refused; // the switch or variable named; empty: taken
        QString where;
    } cases[] = {
        {{{flags, "--remote-debugging-port=9222"}}, {}, "--remote-debugging-port", flags},
        {{{flags, "--disable-gpu -remote-debugging-pipe"}}, {}, "--remote-debugging-pipe", flags},
        {{{flags, "--disable-gpu \"--proxy-server=127.0.0.1:8080\""}}, {}, "--proxy-server", flags},
        {{{flags, "--proxy-pac-url=file:///tmp/p.pac"}}, {}, "--proxy-pac-url", flags},
        {{{flags, "--host-resolver-rules=\"MAP * 127.0.0.1\""}},
         {},
         "--host-resolver-rules",
         flags},
        {{{flags, "--ignore-certificate-errors"}}, {}, "--ignore-certificate-errors", flags},
        {{{flags, "--ignore-certificate-errors-spki-list=AAAA"}},
         {},
         "--ignore-certificate-errors-spki-list",
         flags},
        {{{flags, "--ssl-key-log-file=/tmp/keys"}}, {}, "--ssl-key-log-file", flags},
        {{{flags, "--renderer-cmd-prefix=strace"}}, {}, "--renderer-cmd-prefix", flags},
        {{{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9222"}},
         {},
         "QTWEBENGINE_REMOTE_DEBUGGING",
         "the environment"},
        {{{"QTWEBENGINEPROCESS_PATH", "/tmp/process"}},
         {},
         "QTWEBENGINEPROCESS_PATH",
         "the environment"},
        {{{"SSLKEYLOGFILE", "/tmp/keys"}}, {}, "SSLKEYLOGFILE", "the environment"},
        {{},
         {"--webEngineArgs", "--remote-debugging-port=9222"},
         "--remote-debugging-port",
         "the command line"},
        {{},
         {"--remote-debugging-address=0.0.0.0"},
         "--remote-debugging-address",
         "the command line"},
        {{},
         {"--webEngineArgs", "--proxy-server=socks5://127.0.0.1:1080"},
         "--proxy-server",
         "the command line"},
        // What the tests and a slow machine use, and the switches' harmless relatives.
        {{{flags, "--disable-gpu --use-fake-device-for-media-stream"}}, {}, {}, {}},
        {{{flags, "--no-proxy-server --log-level=1"}}, {}, {}, {}},
        {{{"QTWEBENGINE_REMOTE_DEBUGGING", ""}}, {}, {}, {}},
        {{}, {"--webEngineArgs", "--disable-gpu"}, {}, {}},
    };
    for (const Case &c : cases) {
        const Started run = runApplication(c.arguments, c.environment);
        const std::string trace = (c.environment.isEmpty() ? c.arguments.join(' ')
                                                           : c.environment.front().first + "=" +
                                                                 c.environment.front().second)
                                      .toStdString() +
                                  "\n" + run.errors.toStdString();
        EXPECT_EQ(run.exitCode, 2) << trace;
        if (c.refused.isEmpty()) {
            EXPECT_TRUE(run.errors.contains("--stand-in-service is not taken")) << trace;
            EXPECT_FALSE(run.errors.contains("other programs")) << trace;
        } else {
            EXPECT_TRUE(run.errors.contains(
                QStringLiteral("hostvrn: %1 in %2 would open HostVRN's pages to other programs.")
                    .arg(c.refused, c.where)))
                << trace;
            EXPECT_FALSE(run.errors.contains("--stand-in-service")) << trace;
        }
    }
}

} // namespace
