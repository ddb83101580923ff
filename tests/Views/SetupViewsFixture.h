/*
 * Fixtures for the setup-view tests. SetupViewsFixture builds host-line sessions over fake pages,
 * plays the page's part by posting state reports, and reads back the commands the page received.
 * SetupSheetFixture adds in-memory cameras, a camera controller made on first use, and the
 * audio/video sheet built over that controller. Each report goes through state(), which lays the
 * test's changes over a snapshot of a phase, posts it through the session's message handler and
 * drains pending events, so views are updated before the next assertion. TearDown releases the
 * sheet and drains its events before it stops and destroys the controller the sheet was built
 * over.
 */
#pragma once

#include "FakeCameraEnvironment.h"
#include "RunTask.h"
#include "ShowFlowFixture.h"
#include "Views/VideoSetupView.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

// The setup views over sessions on fake pages: the page's reports are played by the test.
class SetupViewsFixture : public ShowFlowFixture {
protected:
    // Uses the same services as sessionServices() but points the session at the local audio-setup
    // page, so tests can compare this local session with the host line from makeSession().
    std::shared_ptr<HostLineSession> localSession() {
        HostLineSession::Services s = sessionServices();
        s.localPage = QUrl(QStringLiteral("hostvrn://local/LocalAudioSetup.html"));
        return std::make_shared<HostLineSession>(BackendClient::Server::production, std::nullopt,
                                                 std::nullopt, service.studio().audioPreferences(),
                                                 service.studio().program(), std::move(s));
    }
    // A state report of the page: the phase with nothing else to say, then the changes.
    static void state(HostLineSession &session, const QString &phase,
                      const QJsonObject &changes = {}) {
        // Starts from the phase's full snapshot and overwrites only the given keys. For example,
        // state(s, "idle", {{"muted", true}}) posts the idle snapshot with muted set to true.
        QJsonObject report = hostLineSnapshot(phase);
        for (auto it = changes.begin(); it != changes.end(); ++it)
            report[it.key()] = it.value();
        // The page must accept the post, or the test stops here. drain() then runs the queued
        // updates, so views reflect the report by the time state() returns.
        ASSERT_TRUE(pageOf(session).post(HostLineSession::messageHandlerName, report));
        drain();
    }
    // Builds the page's device list as {id, name} objects in the given order. An entry {"", ""}
    // stands for a device the page lists without naming it.
    static QJsonArray devices(std::initializer_list<std::pair<const char *, const char *>> list) {
        QJsonArray out;
        for (const auto &[id, name] : list)
            out.append(QJsonObject{{"id", id}, {"name", name}});
        return out;
    }
    // Returns the item texts in row order, so a test can compare a picker's whole list at once.
    static QStringList items(const QComboBox *picker) {
        QStringList out;
        for (int i = 0; i < picker->count(); ++i)
            out.append(picker->itemText(i));
        return out;
    }
    // Checks visibility relative to the top-level window, so the check works before that window is
    // shown. isVisible() would be false for every widget of a view that was never shown.
    static bool shown(const QWidget *widget) { return widget->isVisibleTo(widget->window()); }
    // The page commands and the volumes sent, in order.
    static QList<double> volumesSent(const HostLineSession &session) {
        QList<double> out;
        // Keeps only calls whose script body names 'volume' and reads their value argument. Other
        // page commands in the log are skipped.
        for (const auto &call : pageOf(session).calls) {
            if (call.body.contains("'volume'"))
                out.append(call.arguments.value("value").toDouble());
        }
        return out;
    }
    static void choose(QComboBox *picker, const QString &text) {
        // Fails, printing the text, if no item matches. Emitting activated plays the user's pick,
        // which setCurrentIndex alone would not signal. drain() then lets the view act on it.
        const int index = picker->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        emit picker->activated(index);
        drain();
    }
};

// The setup sheet over a camera controller on in-memory cameras and the studio's engine.
class SetupSheetFixture : public SetupViewsFixture {
protected:
    void SetUp() override {
        // Three cameras: one with two YUYV sizes, one with a single size, and one with no formats
        // at all. Together they cover a full size picker, a short one and a missing one.
        world.cameras->setCameras({{"cam", "Desk Camera", {}, {yuyv(640, 480), yuyv(1280, 720)}},
                                   {"side", "Side Camera", {}, {yuyv(320, 240)}},
                                   {"bare", "No Formats", {}, {}}});
    }
    void TearDown() override {
        // The sheet is destroyed and its events drained before the controller it refers to is
        // stopped and destroyed.
        sheet.reset();
        drain();
        if (camera) {
            runTask(camera->stop());
            camera.reset();
        }
    }
    // Only width and height vary between formats; they are what the capture-size picker lists, as
    // "640 × 480" and the like.
    static CameraFormat yuyv(int width, int height) {
        return {CameraPixelFormat::yuyv, width, height, 30, 30, 0};
    }
    CameraController &cameraController() {
        // Created on first use and kept afterwards, so tests can reach the same controller through
        // camera once open() has run.
        if (!camera)
            camera = std::make_unique<CameraController>(
                service.studio().program(), *service.defaults, world.environment(), timers);
        return *camera;
    }
    // Replaces any earlier sheet. screen defaults to 1000 and may be nullopt, meaning an unknown
    // screen height, which sheetHeight() also accepts.
    VideoSetupView &open(VideoSetupView::Inputs inputs, std::optional<int> screen = 1000) {
        sheet = std::make_unique<VideoSetupView>(
            cameraController(), std::move(inputs),
            VideoSetupView::Environment{.openWindow = {},
                                        .timers = &timers,
                                        .installer = installer,
                                        .screenHeight = [screen] { return screen; }});
        // Shown and drained so that layout and the first state are settled before the caller reads
        // widgets.
        sheet->show();
        drain();
        return *sheet;
    }
    // The camera service's program and unit in a prefix of their own.
    void includeCameraService() {
        // Creates an empty program file and an empty unit file under a temporary prefix, then
        // points world.install at them, so the sheet finds the camera service in the install.
        ASSERT_TRUE(prefix.isValid());
        QDir(prefix.path()).mkpath("bin");
        QDir(prefix.path()).mkpath("lib/systemd/user");
        QFile service(prefix.filePath("bin/hostvrn-camera"));
        ASSERT_TRUE(service.open(QIODevice::WriteOnly));
        service.close();
        // The program file is made owner-executable. A newly written file lacks the execute bit.
        service.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile unit(prefix.filePath("lib/systemd/user/hostvrn-camera.service"));
        ASSERT_TRUE(unit.open(QIODevice::WriteOnly));
        world.install = {prefix.filePath("bin/hostvrn"), prefix.path()};
    }
    bool startCamera() {
        sheet->startStopButton()->click();
        // Presses the start button and waits until the controller runs and is no longer busy.
        // Returns false if that never happens within the wait.
        return waitUntil([&] { return camera->running() && !camera->busy(); });
    }

    FakeCameraEnvironment world;
    // An installer that reports the device as unregistered and whose install does nothing.
    VirtualProgramOutputView::Installer installer{[] { return false; }, [] {}, {}};
    QTemporaryDir prefix;
    std::unique_ptr<CameraController> camera;
    std::unique_ptr<VideoSetupView> sheet;
};
