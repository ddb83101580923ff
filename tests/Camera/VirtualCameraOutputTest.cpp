/*
 * Tests VirtualCameraOutput against fakes. An OutputFixture builds the output on a fake clock
 * fixed at 500 s, an in-memory defaults store, a FakeCameraFeed whose shared State the test both
 * configures and inspects, and a FakeCameraServiceManager that records activation requests. The
 * start and send tests drive start through runTask and read back frames, properties and connection
 * state. The drawing tests call the static drawFrame and countdownText directly on a QImage. The
 * launch and install tests vary AppInfo overrides and a temporary install Prefix, and the last two
 * tests use a real socket and the real systemd manager to check that waiting never blocks the
 * event loop and that a systemctl found on PATH is not used.
 */
#include "Services/VirtualCameraOutput.h"

#include "AppInfo.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Camera/SocketCameraFeed.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "RunTask.h"
#include "Services/CameraError.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct OutputFixture {
    OutputFixture() {
        // The factory captures the shared feed state, so every FakeCameraFeed the output creates
        // reads and writes the same State the test holds as feed.
        output = std::make_unique<VirtualCameraOutput>(
            *defaults, VirtualCameraOutput::Environment{
                           [state = feed] { return std::make_unique<FakeCameraFeed>(state); },
                           services, install});
    }
    // Runs start to completion and returns the message of the CameraError it threw, or an empty
    // string when start succeeded; any other exception passes through to the test.
    std::string startFailure(bool widescreen = false) {
        try {
            runTask(output->start(widescreen));
        } catch (const CameraError &e) {
            return e.message().toStdString();
        }
        return {};
    }

    // Host time starts at 500 seconds, which is why frames sent without a capture time are stamped
    // 500'000'000'000 ns.
    ScopedFakeHostClock clock{500};
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeCameraFeed::State> feed = std::make_shared<FakeCameraFeed::State>();
    std::shared_ptr<FakeCameraServiceManager> services =
        std::make_shared<FakeCameraServiceManager>();
    // A prefix with no files under it; InstallWithoutTheServiceOnlySaysSo relies on this to reach
    // the not-included message.
    ApplicationInstall install{"/nowhere/bin/hostvrn", "/nowhere"};
    // Built in the constructor after every other member, since members initialise in declaration
    // order and the output needs defaults, feed, services and install already set.
    std::unique_ptr<VirtualCameraOutput> output;
};

// Returns a w×h image filled with one colour, in the same premultiplied format the drawing tests
// use for their targets.
QImage solid(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

TEST(VirtualCameraOutputTest, StartSelectsTheSizeOnBothStreamsAndStampsFrames) {
    OutputFixture f;
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false); // before start: nothing
    EXPECT_TRUE(f.feed->frames.empty());

    // A widescreen start, which the checks below expect to give 1280×720 frames.
    runTask(f.output->start(true));
    EXPECT_TRUE(f.feed->started);
    // Two property writes are expected in exactly this order, each with the value 1, since the
    // vectors are compared element by element.
    EXPECT_EQ(f.feed->propertiesSet, (std::vector<std::pair<uint32_t, int32_t>>{{1, 1}, {0, 1}}));
    EXPECT_EQ(f.output->message(),
              "Camera ready · select Varnow Camera (Virtual) in your broadcaster.");
    // With no picture the frame is solid black and, with no capture time, stamped with the clock's
    // current time.
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
    ASSERT_EQ(f.feed->frames.size(), 1u);
    const auto &black = f.feed->frames[0];
    EXPECT_EQ(f.feed->lastImage.size(), QSize(1280, 720));
    EXPECT_EQ(f.feed->lastImage.pixel(640, 360), qRgb(0, 0, 0));
    EXPECT_EQ(black.presentationTimeNs, 500'000'000'000); // now
    // A capture time of 512.25 s becomes 512.25 × 10^9 = 512'250'000'000 ns, so the stamp follows
    // the given time and not the clock.
    f.output->send(solid(10, 10, Qt::red), 512.25, std::nullopt, false);
    EXPECT_EQ(f.feed->frames[1].presentationTimeNs, 512'250'000'000);

    // After stop the feed is disconnected and later sends are dropped, leaving the count at the
    // two frames sent while running.
    f.output->stop();
    EXPECT_FALSE(f.feed->connected);
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(f.feed->frames.size(), 2u);
    f.output->stop(); // harmless twice
}

TEST(VirtualCameraOutputTest, StartFailuresLeaveNothingRunning) {
    // Each case breaks one step of start through the fake state and names the exact message start
    // must throw for it.
    struct Case {
        std::function<void(FakeCameraFeed::State &)> setUp;
        bool widescreen;
        std::string text;
    } cases[] = {
        {[](auto &s) { s.answers = false; }, false,
         "Varnow Camera (Virtual) is not installed or enabled. Stop, install the camera in "
         "setup, then restart."},
        {[](auto &s) { s.info.deviceIdentifier = "other"; }, false,
         "Varnow Camera (Virtual) is not installed or enabled. Stop, install the camera in "
         "setup, then restart."},
        {[](auto &s) { s.info.sinkIdentifier.clear(); }, false,
         "Varnow Camera (Virtual)'s video input stream is unavailable."},
        {[](auto &s) { s.info.formats = {QSize(1024, 768)}; }, true,
         "This format requires the updated Varnow Camera (Virtual) extension."},
        {[](auto &s) { s.setStatus = -50; }, false,
         "Could not select the camera format. Close any recorder using the camera and retry."},
        {[](auto &s) { s.attachStatus = -2; }, false, "Could not open the virtual camera queue."},
        {[](auto &s) { s.startStatus = -1; }, false, "Could not start Varnow Camera (Virtual)."},
    };
    // A fresh fixture per case keeps one case's broken state from reaching the next.
    for (const Case &c : cases) {
        OutputFixture f;
        c.setUp(*f.feed);
        EXPECT_EQ(f.startFailure(c.widescreen), c.text);
        // After any failure the output must not be running, the feed must be disconnected, and a
        // send, even with a countdown of 3, must produce no frame.
        EXPECT_FALSE(f.output->running());
        EXPECT_FALSE(f.feed->connected) << c.text;
        f.output->send(std::nullopt, std::nullopt, 3, false);
        EXPECT_TRUE(f.feed->frames.empty());
    }
}

TEST(VirtualCameraOutputTest, PicturesAreDrawnAspectFitAndCentred) {
    // Expected rectangles follow from scaling by the smaller ratio: 640×480 into 1280×720 scales
    // by min(2, 1.5) = 1.5 to 960×720 at x = (1280 − 960) / 2 = 160; 1920×1080 into 1024×768
    // scales by min(0.533, 0.711) to 1024×576 at y = (768 − 576) / 2 = 96.
    struct Case {
        QSize output, picture;
        QRect drawn;
    } cases[] = {
        {{1280, 720}, {640, 480}, {160, 0, 960, 720}},
        {{1024, 768}, {1920, 1080}, {0, 96, 1024, 576}},
        {{1024, 768}, {1024, 768}, {0, 0, 1024, 768}},
    };
    for (const Case &c : cases) {
        // The target is never filled here, so the black borders checked below must come from
        // drawFrame itself.
        QImage target(c.output, QImage::Format_ARGB32_Premultiplied);
        VirtualCameraOutput::drawFrame(
            target, solid(c.picture.width(), c.picture.height(), Qt::white), std::nullopt, false);
        const int midX = c.output.width() / 2, midY = c.output.height() / 2;
        // White must reach each edge of the expected rectangle on the middle row and column;
        // QRect's right and bottom are inclusive, so these are the last drawn pixels.
        EXPECT_EQ(qGray(target.pixel(c.drawn.left(), midY)), 255);
        EXPECT_EQ(qGray(target.pixel(c.drawn.right(), midY)), 255);
        EXPECT_EQ(qGray(target.pixel(midX, c.drawn.top())), 255);
        EXPECT_EQ(qGray(target.pixel(midX, c.drawn.bottom())), 255);
        // Just outside the picture the border must be black; the check is skipped where the
        // picture touches the target's edge.
        if (c.drawn.left() > 0) {
            EXPECT_EQ(target.pixel(c.drawn.left() - 1, midY), qRgb(0, 0, 0));
        }
        if (c.drawn.top() > 0) {
            EXPECT_EQ(target.pixel(midX, c.drawn.top() - 1), qRgb(0, 0, 0));
        }
    }
}

TEST(VirtualCameraOutputTest, CountdownTextIsCentredAndReplacesThePicture) {
    // The wording differs between a start and a resume, and both end in the single ellipsis
    // character U+2026 rather than three dots.
    EXPECT_EQ(VirtualCameraOutput::countdownText(5, false),
              QString("Starting in 5") + QChar(0x2026));
    EXPECT_EQ(VirtualCameraOutput::countdownText(3, true),
              QString("Resuming in 3") + QChar(0x2026));
    for (QSize size : {QSize(1280, 720), QSize(1024, 768)}) {
        QImage target(size, QImage::Format_ARGB32_Premultiplied);
        // A red picture under a countdown of 3: any strongly red pixel would mean the picture was
        // drawn beneath the text.
        VirtualCameraOutput::drawFrame(target, solid(64, 64, Qt::red), 3, true);
        // Bounding box of the bright pixels, that is, the text; left and top start past the image
        // and right and bottom at −1, so the first bright pixel sets all four.
        int left = size.width(), right = -1, top = size.height(), bottom = -1, red = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const QRgb p = target.pixel(x, y);
                if (qRed(p) > 200 && qGreen(p) < 50)
                    ++red;
                if (qGray(p) > 128) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
            }
        EXPECT_EQ(red, 0) << "the picture is not drawn under a countdown";
        // At least one bright pixel must exist, or the bounds below would mean nothing.
        ASSERT_GE(right, 0);
        // The text's bounding box must be centred to within 2 pixels on both axes.
        EXPECT_NEAR((left + right) / 2.0, size.width() / 2.0, 2);
        EXPECT_NEAR((top + bottom) / 2.0, size.height() / 2.0, 2);
        // Cap top to the descender of "g" in the bold face at 0.065 × width points and
        // 72 dpi (83.2 pixels an em at 1280): about 0.94 em.
        const double em = 0.065 * size.width();
        // At 1024 wide the em is 66.56 pixels, so the text must be about 62.6 pixels tall, give or
        // take 3.3.
        EXPECT_NEAR(bottom - top + 1, 0.94 * em, 0.05 * em);
    }
}

TEST(VirtualCameraOutputTest, FullQueueIsToleratedForOneSecond) {
    OutputFixture f;
    runTask(f.output->start(false));
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
    ASSERT_EQ(f.feed->frames.size(), 2u);                            // both slots out now
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false); // first found full at 500
    // Exactly one second after the queue was first found full, the send is still tolerated and
    // delivers nothing.
    f.clock.clock.set(501.0);
    EXPECT_NO_THROW(f.output->send(std::nullopt, std::nullopt, std::nullopt, false));
    EXPECT_EQ(f.feed->frames.size(), 2u);
    // Ten milliseconds past that second, the same full queue becomes a CameraError.
    f.clock.clock.set(501.01);
    try {
        f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
        FAIL();
    } catch (const CameraError &e) {
        EXPECT_EQ(e.message(),
                  "Virtual camera stopped consuming frames. Output stopped; restart video output.");
    }
    // One send that finds room clears the condition.
    f.feed->takeAll();
    // takeAll empties the feed's queue, so these two sends find room and fill both slots again.
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
    // The queue is full again at 501.5, but the one-second allowance restarts from this first full
    // send, so no error comes although the earlier full spell began at 500.
    f.clock.clock.set(501.5);
    EXPECT_NO_THROW(f.output->send(std::nullopt, std::nullopt, std::nullopt, false));
}

TEST(VirtualCameraOutputTest, FailedSendFreesItsSlot) {
    OutputFixture f;
    runTask(f.output->start(false));
    // Every send fails while sendFails is set; three failures exceed the two slots, so if a failed
    // send kept its slot, the two sends after clearing the flag could not both be delivered.
    f.feed->sendFails = true;
    for (int i = 0; i < 3; ++i) {
        try {
            f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
            FAIL();
        } catch (const CameraError &e) {
            EXPECT_EQ(e.message(), "Could not deliver virtual camera sample.");
        }
    }
    f.feed->sendFails = false;
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
    f.output->send(std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(f.feed->frames.size(), 2u);
}

// An install prefix in a temporary folder.
struct Prefix {
    // Lays out bin and lib/systemd/user under the temporary folder; bin/hostvrn always exists, the
    // camera service binary and its unit only when asked for.
    Prefix(bool withService, bool withUnit) {
        QDir(dir.path()).mkpath("bin");
        QDir(dir.path()).mkpath("lib/systemd/user");
        touch("bin/hostvrn", true);
        if (withService)
            touch("bin/hostvrn-camera", true);
        if (withUnit)
            touch("lib/systemd/user/hostvrn-camera.service", false);
    }
    // Creates an empty file and adds the owner's execute bit only when asked.
    void touch(const QString &name, bool executable) {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        if (executable)
            file.setPermissions(file.permissions() | QFile::ExeOwner);
    }
    // Installed gives the hostvrn inside the prefix; otherwise a path outside it, as the "run from
    // a build tree" case needs, with the same prefix folder either way.
    ApplicationInstall install(bool installed = true) const {
        return {installed ? dir.filePath("bin/hostvrn") : QString("/tmp/build/hostvrn"),
                dir.path()};
    }
    // Removed with its contents when the Prefix is destroyed, at the end of each loop iteration.
    QTemporaryDir dir;
};

TEST(VirtualCameraOutputTest, LaunchActivationDecisions) {
    // A request is expected only when the flag is true, hostvrn lies inside the prefix, the
    // service binary and unit exist and the version is non-empty, and then only if no version was
    // stored, a different one was, or the device does not answer.
    struct Case {
        const char *name;
        QJsonValue flag;
        bool installed, service, unit;
        QJsonValue version;
        std::optional<QString> stored;
        bool deviceAnswers;
        bool requests;
    } cases[] = {
        {"first launch", true, true, true, true, "7", std::nullopt, true, true},
        {"new version", true, true, true, true, "7", QString("6"), true, true},
        {"same version, device present", true, true, true, true, "7", QString("7"), true, false},
        {"same version, device missing", true, true, true, true, "7", QString("7"), false, true},
        {"key off", false, true, true, true, "7", std::nullopt, true, false},
        {"key absent", QJsonValue(), true, true, true, "7", std::nullopt, true, false},
        {"run from a build tree", true, false, true, true, "7", std::nullopt, true, false},
        {"no service", true, true, false, true, "7", std::nullopt, true, false},
        {"no unit", true, true, true, false, "7", std::nullopt, true, false},
        {"no version", true, true, true, true, "", std::nullopt, true, false},
    };
    for (const Case &c : cases) {
        // Flag and version are set through AppInfo overrides before the output is built.
        AppInfo::overrideForTesting("HostVRNActivateCameraOnLaunch",
                                    c.flag.isUndefined() ? QJsonValue(QJsonValue::Null) : c.flag);
        AppInfo::overrideForTesting("CFBundleVersion", c.version);
        Prefix prefix(c.service, c.unit);
        OutputFixture f;
        f.install = prefix.install(c.installed);
        // Rebuilt so the output sees this case's install, since the fixture built its first output
        // with the non-existent prefix.
        f.output = std::make_unique<VirtualCameraOutput>(
            *f.defaults, VirtualCameraOutput::Environment{
                             [state = f.feed] { return std::make_unique<FakeCameraFeed>(state); },
                             f.services, f.install});
        // A stored completed version is what the current version is compared against.
        if (c.stored)
            f.defaults->setString(VirtualCameraOutput::completedVersionKey, *c.stored);
        f.feed->answers = c.deviceAnswers;
        f.output->activateBundledCameraOnLaunch();
        // When made, the request names the unit file inside the prefix.
        EXPECT_EQ(f.services->requests.size(), c.requests ? 1u : 0u) << c.name;
        if (c.requests) {
            EXPECT_EQ(f.services->requests[0],
                      prefix.dir.filePath("lib/systemd/user/hostvrn-camera.service"));
        }
    }
    // Both overrides go back to Undefined after the loop, so the last case's values stay out of
    // other tests.
    AppInfo::overrideForTesting("HostVRNActivateCameraOnLaunch", QJsonValue::Undefined);
    AppInfo::overrideForTesting("CFBundleVersion", QJsonValue::Undefined);
}

TEST(VirtualCameraOutputTest, InstallFollowsTheRequest) {
    // Version 9 is what a completed request must record under completedVersionKey.
    AppInfo::overrideForTesting("CFBundleVersion", "9");
    Prefix prefix(true, true);
    OutputFixture f;
    f.output = std::make_unique<VirtualCameraOutput>(
        *f.defaults, VirtualCameraOutput::Environment{
                         [state = f.feed] { return std::make_unique<FakeCameraFeed>(state); },
                         f.services, prefix.install()});
    f.output->install();
    EXPECT_TRUE(f.output->requesting());
    EXPECT_EQ(f.output->message(), "Requesting camera extension activation…");
    // A second install while the first is pending must not send another request.
    f.output->install(); // one request at a time
    EXPECT_EQ(f.services->requests.size(), 1u);
    f.output->requestNeedsUserApproval(); // never on Linux, but the path stays
    EXPECT_TRUE(f.output->needsUserApproval());
    EXPECT_TRUE(f.output->requesting());
    // complete with no argument reports success: the request ends, approval is no longer needed
    // and the version is recorded.
    f.services->complete();
    EXPECT_FALSE(f.output->requesting());
    EXPECT_FALSE(f.output->needsUserApproval());
    EXPECT_EQ(f.defaults->string(VirtualCameraOutput::completedVersionKey), "9");
    EXPECT_EQ(f.output->message(),
              "Camera installed. Restart your broadcaster to discover Varnow Camera (Virtual).");

    // The recorded version is removed so the failing request can be seen not to write it.
    f.defaults->remove(VirtualCameraOutput::completedVersionKey);
    f.output->install();
    f.services->complete(QString("Unit not found."));
    EXPECT_FALSE(f.output->requesting());
    EXPECT_EQ(f.output->message(), "Camera setup failed: Unit not found.");
    EXPECT_FALSE(f.defaults->contains(VirtualCameraOutput::completedVersionKey));

    f.output->install();
    // completesAfterRestart still records the version, but the message asks for the computer to be
    // restarted.
    f.output->requestFinished(VirtualCameraOutput::ActivationResult::completesAfterRestart);
    EXPECT_EQ(f.defaults->string(VirtualCameraOutput::completedVersionKey), "9");
    EXPECT_EQ(f.output->message(),
              "Restart this computer to finish installing Varnow Camera (Virtual).");
    AppInfo::overrideForTesting("CFBundleVersion", QJsonValue::Undefined);
}

TEST(VirtualCameraOutputTest, InstallWithoutTheServiceOnlySaysSo) {
    OutputFixture f; // the prefix does not exist
    // With no camera service in the install the output only sets a message; it neither requests
    // activation nor marks itself as requesting.
    f.output->install();
    EXPECT_FALSE(f.output->requesting());
    EXPECT_TRUE(f.services->requests.empty());
    EXPECT_EQ(f.output->message(),
              "Virtual camera is not included in this build. Camera preview is available; install "
              "a camera-enabled HostVRN build to send video to other apps.");
}

// A camera service that takes the connection and never answers.
class SilentService {
public:
    // A SOCK_SEQPACKET Unix socket bound in a temporary folder and listening but never accepting,
    // so clients can connect through the backlog of 4 and never get a reply.
    SilentService() : m_fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = this->path().toLocal8Bit();
        // The address is zero-initialised, so copying the path's bytes without a terminating null
        // still leaves sun_path terminated.
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 4);
    }
    // Closes the listening socket; the socket file goes with the temporary folder.
    ~SilentService() { ::close(m_fd); }
    QString path() const { return m_folder.filePath(QStringLiteral("camera.sock")); }

private:
    // Holds the socket file and is removed with it when the service is destroyed.
    QTemporaryDir m_folder;
    int m_fd;
};

TEST(VirtualCameraOutputTest, SilentServiceLeavesTheWindowFreeAndEndsInTheNotInstalledText) {
    SilentService service;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    VirtualCameraOutput output(
        // The answers' time-out shortened: what counts is that the window runs meanwhile.
        *defaults,
        {[path = service.path()] {
             // The feed connects to the silent service; the service binary path does not exist,
             // and 2000 is the shortened wait for answers.
             return std::make_unique<SocketCameraFeed>(path, "/nowhere/bin/hostvrn-camera", 2000);
         },
         std::make_shared<FakeCameraServiceManager>(),
         ApplicationInstall{"/nowhere/bin/hostvrn", "/nowhere"}});
    int ticks = 0;
    // A 20 ms timer counts event-loop turns while start waits; more than 20 ticks means the loop
    // kept running through at least about 400 ms of the wait.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    try {
        // With no answer from the service, start ends in the not-installed message instead of
        // hanging.
        runTask(output.start(true));
        FAIL() << "started";
    } catch (const CameraError &e) {
        EXPECT_EQ(e.message(), "Varnow Camera (Virtual) is not installed or enabled. Stop, "
                               "install the camera in setup, then restart.");
    }
    // The answer's time-out passed with the window's timers still running.
    EXPECT_GT(ticks, 20);
    EXPECT_FALSE(output.running());
    ticks = 0;
    // isEnabled against the same silent service also answers false, again with the timer still
    // ticking.
    EXPECT_FALSE(runTask(output.isEnabled()));
    EXPECT_GT(ticks, 20);
}

// The camera service is enabled through the systemctl the system keeps, root's alone: a
// program of that name in a folder of the user's PATH never runs in the application's name.
TEST(VirtualCameraOutputTest, TheServiceIsEnabledThroughTheSystemsOwnSystemctl) {
    QTemporaryDir folder;
    const QString ran = folder.filePath(QStringLiteral("ran"));
    QFile impostor(folder.filePath(QStringLiteral("systemctl")));
    ASSERT_TRUE(impostor.open(QIODevice::WriteOnly));
    // A shell script named systemctl that, if run, creates the marker file ran.
    impostor.write("#!/bin/sh\ntouch '" + ran.toLocal8Bit() + "'\n");
    impostor.close();
    // Executable for everyone, so any lookup through PATH would find and run it.
    impostor.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    const QByteArray path = qgetenv("PATH");
    // The script's folder goes first on PATH, ahead of every system folder.
    qputenv("PATH", folder.path().toLocal8Bit() + ':' + path);
    // The outer optional records that the callback ran; the inner one holds the failure text and
    // is empty on success.
    std::optional<std::optional<QString>> answer;
    QEventLoop loop;
    CameraServiceManager::systemd()->enableAndStart(
        QStringLiteral("/nonexistent/hostvrn-camera.service"), [&](std::optional<QString> failure) {
            answer = std::move(failure);
            loop.quit();
        });
    // Stops waiting after 30 seconds if no answer comes.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    // The callback may already have run before the loop starts; exec would then wait for the
    // 30-second time-out for nothing.
    if (!answer)
        loop.exec();
    // PATH is restored before the checks, so a failing assertion cannot leave it changed.
    qputenv("PATH", path);
    EXPECT_FALSE(QFile::exists(ran)) << "the systemctl of the user's PATH ran";
    ASSERT_TRUE(answer) << "no answer";
    // No such unit: the system's systemctl says so (or that no user manager runs).
    EXPECT_TRUE(answer->has_value());
}

} // namespace
