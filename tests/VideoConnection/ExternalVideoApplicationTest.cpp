/*
 * Checks BoundedLineBuffer, which cuts a byte stream into newline-ended lines under a length cap.
 * It also checks ExternalVideoApplication, which locates, starts and talks to a child video
 * program over its standard input and output. The process tests run FAKE_VIDEO_APPLICATION in a
 * named mode. They collect what the application emits through its lineReceived and ended signals.
 * waitUntil keeps the Qt event loop turning, because those signals are delivered only while events
 * are processed. The Received collector is always connected before start, so that no early line is
 * missed.
 */
#include "Services/ExternalVideoApplication.h"

#include "UserFacingError.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Checks done once more after the deadline, so a condition met right at expiry still passes. With
// a predicate that never holds, it works as a sleep that still delivers signals.
bool waitUntil(const std::function<bool()> &done, int milliseconds = 5000) {
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The mode becomes the child's single argument, which is why the echo mode reports "arguments":1.
ExternalVideoLaunch fake(const char *mode) {
    return {QStringLiteral(FAKE_VIDEO_APPLICATION), QString::fromLatin1(mode)};
}

// Records every line and counts ended signals. The connections use the application as context
// object, so they are removed when the application is destroyed.
struct Received {
    explicit Received(ExternalVideoApplication &application) {
        QObject::connect(&application, &ExternalVideoApplication::lineReceived, &application,
                         [this](const QByteArray &line) { lines << line; });
        QObject::connect(&application, &ExternalVideoApplication::ended, &application,
                         [this] { ++ended; });
    }
    QList<QByteArray> lines;
    int ended = 0;
};

} // namespace

TEST(BoundedLineBuffer, SplitsLinesAcrossChunksAndResynchronisesAfterAnOverlongLine) {
    // The cap is 8 bytes, and a line of exactly 8 bytes is still allowed. Trace: "abc" and an
    // empty line come out and "de" is left pending. Adding "fghijkl" makes 9 bytes, so they are
    // discarded and discarding goes on through "mno\n". "123456789\n" is skipped even though it is
    // complete, while "12345678" passes.
    BoundedLineBuffer buffer(8);
    buffer.append("ab");
    EXPECT_FALSE(buffer.next());
    buffer.append("c\n\nde");
    EXPECT_EQ(buffer.next(), QByteArray("abc"));
    EXPECT_EQ(buffer.next(), QByteArray(""));
    EXPECT_FALSE(buffer.next());
    // Nine bytes without a newline: everything up to the next newline goes.
    buffer.append("fghijkl");
    EXPECT_FALSE(buffer.next());
    EXPECT_EQ(buffer.pendingBytes(), 0);
    buffer.append("mno\nok\n");
    EXPECT_EQ(buffer.next(), QByteArray("ok"));
    // An overlong line that arrives whole with its newline is skipped too.
    buffer.append("123456789\n12345678\n");
    EXPECT_EQ(buffer.next(), QByteArray("12345678"));
    EXPECT_FALSE(buffer.next());
}

// Without the bundled folder, both environment variables are needed and the script path is passed
// on. Creating only the lib/hostvrn/video folder is enough for locate to prefer the bundled
// executable path, and then no script argument is given.
TEST(ExternalVideoApplication, BundledApplicationWinsAndBothVariablesAreNeeded) {
    QTemporaryDir prefix;
    QProcessEnvironment both;
    both.insert("HOSTVRN_ELECTRON_EXECUTABLE", "/opt/video/run");
    both.insert("HOSTVRN_ELECTRON_LIVE_SCRIPT", "/opt/video/live.js");
    QProcessEnvironment one;
    one.insert("HOSTVRN_ELECTRON_EXECUTABLE", "/opt/video/run");

    EXPECT_EQ(ExternalVideoApplication::locate(prefix.path(), both),
              (ExternalVideoLaunch{"/opt/video/run", QString("/opt/video/live.js")}));
    EXPECT_FALSE(ExternalVideoApplication::locate(prefix.path(), one));
    EXPECT_FALSE(ExternalVideoApplication::locate(prefix.path(), {}));

    ASSERT_TRUE(QDir(prefix.path()).mkpath("lib/hostvrn/video"));
    EXPECT_EQ(
        ExternalVideoApplication::locate(prefix.path(), both),
        (ExternalVideoLaunch{prefix.path() + "/lib/hostvrn/video/hostvrn-video", std::nullopt}));
}

TEST(ExternalVideoApplication, StartLineGoesOnStandardInputAndLettingGoOnlyClosesIt) {
    QTemporaryDir folder;
    const QString marker = folder.filePath("input-ended");
    // Set before start so that the child inherits it; the echo mode creates this file once its
    // standard input ends.
    qputenv("FAKE_VIDEO_APPLICATION_MARKER", QFile::encodeName(marker));
    {
        ExternalVideoApplication application;
        Received received(application);
        // The start line is written to the child's standard input, not passed as an argument.
        application.start(fake("echo"), R"({"token":"secret"})");
        ASSERT_TRUE(waitUntil([&] { return !received.lines.isEmpty(); }));
        EXPECT_EQ(received.lines[0],
                  R"({"kind":"startLine","line":"{\"token\":\"secret\"}","arguments":1})");
        // Each send reaches the child as one line, which the echo mode wraps as a command.
        application.send("focus");
        ASSERT_TRUE(waitUntil([&] { return received.lines.size() == 2; }));
        EXPECT_EQ(received.lines[1], R"({"kind":"command","line":"focus"})");
        // Destroying it lets the child go; a QProcess destroyed with it would kill the child.
    }
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(marker); }));
    qunsetenv("FAKE_VIDEO_APPLICATION_MARKER");
}

TEST(ExternalVideoApplication, LinesSplitOverReadsArriveWholeInOrder) {
    ExternalVideoApplication application;
    Received received(application);
    // The split mode writes its output in pieces with pauses between them. Lines that are empty or
    // not JSON are still delivered as they are.
    application.start(fake("split"), "{}");
    ASSERT_TRUE(waitUntil([&] { return received.lines.size() == 5; }));
    EXPECT_EQ(received.lines,
              (QList<QByteArray>{R"("connected")", "not json", "",
                                 R"({"kind":"feedFormat","widescreen":true})", R"("tail")"}));
    // The child waits for one more input line before exiting, and that exit is what produces
    // ended.
    application.send("bye");
    EXPECT_TRUE(waitUntil([&] { return received.ended > 0; }));
}

TEST(ExternalVideoApplication, AnOverlongLineIsDroppedAndReadingGoesOnAfterIt) {
    ExternalVideoApplication application;
    Received received(application);
    // The overlong mode writes over a megabyte without a newline, then 1,000 more bytes and a
    // newline. All of it goes, and the next line arrives intact.
    application.start(fake("overlong"), "{}");
    ASSERT_TRUE(waitUntil([&] { return received.lines.size() == 2; }));
    EXPECT_EQ(received.lines, (QList<QByteArray>{R"("first")", R"("after")"}));
    application.send("bye");
}

TEST(ExternalVideoApplication, ExitAfterAnErrorDeliversTheErrorThenTheEnd) {
    ExternalVideoApplication application;
    Received received(application);
    // The child writes one line and exits at once; the line must still be delivered before ended.
    application.start(fake("errorExit"), "{}");
    ASSERT_TRUE(waitUntil([&] { return received.ended > 0; }));
    ASSERT_EQ(received.lines.size(), 1);
    EXPECT_TRUE(received.lines[0].contains("prototypeError"));
}

TEST(ExternalVideoApplication, LettingGoFromALineLeavesTheRestUnread) {
    ExternalVideoApplication application;
    Received received(application);
    // Calling letGo inside the handler for the first line stops further reading. The 300 ms wait
    // below gives the remaining split output time to arrive, if it were going to.
    QObject::connect(&application, &ExternalVideoApplication::lineReceived, &application,
                     [&] { application.letGo(); });
    application.start(fake("split"), "{}");
    ASSERT_TRUE(waitUntil([&] { return !received.lines.isEmpty(); }));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(received.lines.size(), 1);
    EXPECT_EQ(received.ended, 0);
    EXPECT_FALSE(application.running());
}

TEST(ExternalVideoApplication, WritingToAnApplicationThatClosedItsInputIsHarmless) {
    ExternalVideoApplication application;
    Received received(application);
    // The child closes its input first, so the twenty sends below write into a closed pipe. Both
    // lines the child writes afterwards must still arrive, followed by ended.
    application.start(fake("closedInput"), "{}");
    ASSERT_TRUE(waitUntil([&] { return !received.lines.isEmpty(); }));
    for (int i = 0; i < 20; ++i) {
        application.send("format-wide");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(waitUntil([&] { return received.ended > 0; }));
    EXPECT_EQ(received.lines, (QList<QByteArray>{R"("closed")", R"("stillHere")"}));
}

TEST(ExternalVideoApplication, AnExecutableThatCannotStartIsReportedAndLetGo) {
    ExternalVideoApplication application;
    Received received(application);
    // start throws UserFacingError rather than signalling. Waiting 300 ms afterwards shows that no
    // late ended follows the failure.
    EXPECT_THROW(application.start({"/nonexistent/hostvrn-video", std::nullopt}, "{}"),
                 UserFacingError);
    EXPECT_FALSE(application.running());
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(received.ended, 0);
}
