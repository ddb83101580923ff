/*
 * Takes screenshots of the video setup sheet and of the main window's confirmation boxes under a
 * real X display. Each state is driven through fixture helpers that inject session state, add
 * in-memory audio devices, deliver camera pictures and replace installer hooks. The first test
 * walks through its states in order, opening and closing a fresh view for each. Later sections in
 * it depend on shared settings such as installer.isRegistered and world.feed->answers, which are
 * set and then restored in place. The second test checks that the host is asked before the
 * screener's caller is dropped through Close or Sign Out, and that Cancel keeps the caller.
 */
#include "DisplayScreenshot.h"
#include "Models/ProgramMediaEngine.h"
#include "Services/NativeProgramAudio.h"
#include "SetupViewsFixture.h"
#include "UserFacingError.h"
#include "Views/DumpDelayView.h"
#include "Views/MainToolbar.h"
#include "Views/NativeHostAudioControls.h"
#include "Views/ScreenerSetupView.h"
#include "Views/VirtualProgramOutputView.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <vector>

namespace {

// The setup sheet in a real X server, each tab in its main states.
class SetupViewsDisplayTest : public SetupSheetFixture {
protected:
    // A 640 × 480 YUYV test picture: a horizontal grey ramp with coloured bands.
    void deliverPicture() {
        // YUYV packs two pixels into four bytes, Y0 U Y1 V, so a row is width * 2 = 1280 bytes and
        // the buffer is 614400 bytes.
        const int width = 640;
        const int height = 480;
        std::vector<uint8_t> pixels(std::size_t(width) * height * 2);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; x += 2) {
                // x steps by 2, so each pass writes one four-byte pair at byte offset (y * width +
                // x) * 2.
                uint8_t *p = &pixels[(std::size_t(y) * width + x) * 2];
                // Both pixels of a pair share one luma value, ranging from 30 at x = 0 to 229 at x
                // = 638 (638 * 200 / 640 = 199).
                p[0] = p[2] = uint8_t(30 + x * 200 / width);
                // U changes at the vertical middle, and V (p[3]) changes at one third of the
                // height, which gives the coloured bands.
                p[1] = uint8_t(y < height / 2 ? 90 : 170);
                p[3] = uint8_t(y < height / 3 ? 200 : 110);
            }
        }
        // The stride is width * 2 because rows are packed with no padding.
        RawCameraPicture picture{CameraPixelFormat::yuyv, width,         height,       width * 2,
                                 pixels.data(),           pixels.size(), std::nullopt, 0};
        // Waiting for a non-null preview ensures the next screenshot shows the frame rather than
        // an empty preview.
        ASSERT_TRUE(world.cameras->deliver(picture));
        ASSERT_TRUE(waitUntil([&] { return !camera->preview().isNull(); }));
    }
    // Later screenshots need a window that the X server has actually exposed.
    void expose(VideoSetupView &view) { ASSERT_TRUE(QTest::qWaitForWindowExposed(&view)); }
};

TEST_F(SetupViewsDisplayTest, SetupSheetTabs) {
    // The message explains how to run the test when the platform is not xcb.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb")
        << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    includeCameraService();
    world.feed->answers = false;

    // A system without a microphone, once detection has ended: said plainly, and the
    // speaker still chosen from the system's outputs.
    audioSystem->addDevice(AudioDevice{"speakers", "Speakers", 0, 2});
    const std::shared_ptr<HostLineSession> bare = localSession();
    // The page reports only blank-id devices; once detection ends, the picker says plainly that no
    // microphone exists.
    state(*bare, "idle",
          {{"inputs", devices({{"", ""}})},
           {"outputs", devices({{"", ""}})},
           {"inputID", ""},
           {"outputSupported", true}});
    VideoSetupView &noMicrophone = open({bare, false, false}, 1000);
    expose(noMicrophone);
    ASSERT_TRUE(noMicrophone.audioControls());
    // The picker's contents are checked only after system detection has finished.
    ASSERT_TRUE(
        waitUntil([&] { return noMicrophone.audioControls()->systemDevicesDetected(); }));
    EXPECT_EQ(items(noMicrophone.audioControls()->microphonePicker()),
              QStringList{"No microphone found"});
    screenshot(&noMicrophone, "setup-00a-audio-local-no-microphone");
    noMicrophone.close();

    // The local audio setup as it opens, before the page may use the microphone: the
    // system's devices, the default in use, no blank row.
    audioSystem->addDevice(AudioDevice{"desk-mic", "Built-in Microphone", 1, 0});
    audioSystem->addDevice(AudioDevice{"usb-mic", "USB Headset Microphone", 1, 0});
    const std::shared_ptr<HostLineSession> opening = localSession();
    state(*opening, "idle",
          {{"inputs", devices({{"", ""}})},
           {"outputs", devices({{"", ""}})},
           {"inputID", ""},
           {"outputSupported", true}});
    VideoSetupView &idle = open({opening, false, false}, 1000);
    expose(idle);
    ASSERT_TRUE(idle.audioControls());
    ASSERT_TRUE(waitUntil([&] { return idle.audioControls()->systemDevicesDetected(); }));
    screenshot(&idle, "setup-00-audio-local-idle");
    // The blank page entry is not shown; "System default" comes first and is the current choice.
    EXPECT_EQ(items(idle.audioControls()->microphonePicker()),
              (QStringList{"System default", "Built-in Microphone", "USB Headset Microphone"}));
    EXPECT_EQ(idle.audioControls()->microphonePicker()->currentText(), "System default");
    idle.close();

    // A local audio setup that is running, with its devices.
    const std::shared_ptr<HostLineSession> local = localSession();
    // inputID "m2" and outputID "s2" select the USB headset devices.
    state(*local, "ready",
          {{"inputs", devices({{"m1", "Built-in Microphone"}, {"m2", "USB Headset Microphone"}})},
           {"inputID", "m2"},
           {"outputs", devices({{"s1", "Speakers"}, {"s2", "USB Headset"}})},
           {"outputID", "s2"},
           {"outputSupported", true},
           {"inputLevel", 0.45},
           {"volume", 0.8},
           {"programAvailable", true}});
    VideoSetupView &view = open({local, false, false}, 1000);
    expose(view);
    screenshot(&view, "setup-01-audio-local");

    // Scrolled down: the virtual program output box with the program running into the buffer.
    runTask(service.studio().program().startAudio(std::nullopt, true));
    // drain() processes pending events so the running state is drawn before the scroll and
    // screenshot.
    drain();
    // Tab 0 is wrapped in a QScrollArea, so the output box has to be scrolled into view.
    auto *audioTab = qobject_cast<QScrollArea *>(view.tabWidget()->widget(0));
    ASSERT_TRUE(audioTab);
    audioTab->ensureWidgetVisible(view.outputView());
    screenshot(&view, "setup-02-audio-output-running");
    runTask(service.studio().program().stopAudio());

    view.selectTab(VideoSetupView::Tab::video);
    drain();
    screenshot(&view, "setup-03-video-stopped");
    // The camera must be started before a picture can be delivered to it.
    ASSERT_TRUE(startCamera());
    deliverPicture();
    drain();
    screenshot(&view, "setup-04-video-preview");
    auto *videoTab = qobject_cast<QScrollArea *>(view.tabWidget()->widget(1));
    ASSERT_TRUE(videoTab);
    // Scrolling to the maximum brings the virtual camera section at the bottom of the tab into
    // view.
    videoTab->verticalScrollBar()->setValue(videoTab->verticalScrollBar()->maximum());
    screenshot(&view, "setup-05-video-virtual-camera");

    view.selectTab(VideoSetupView::Tab::delayAndTranscribe);
    screenshot(&view, "setup-06-delay");
    view.close();
    // The camera is stopped so that later sections start with it off.
    runTask(camera->stop());

    // A host line that is connected, sending selected applications.
    const std::shared_ptr<HostLineSession> line = makeSession();
    state(*line, "connected",
          {{"inputs", devices({{"m1", "Built-in Microphone"}})},
           {"inputID", "m1"},
           {"inputLevel", 0.3},
           {"outputLevel", 0.6},
           {"programAvailable", false}});
    // The line is set to send selected applications, with an empty selection.
    runTask(line->setSystemAudio(SystemAudioMode::selected, {}));
    VideoSetupView &hostLine = open({line, false, false}, 1000);
    expose(hostLine);
    screenshot(&hostLine, "setup-07-audio-host-line");
    hostLine.close();

    // A connected line whose page names no device of its lists: the system's default ones.
    const std::shared_ptr<HostLineSession> onDefaults = makeSession();
    // The empty inputID and outputID make the view fall back to the system's default devices.
    state(*onDefaults, "connected",
          {{"inputs", devices({{"m1", "Built-in Microphone"}, {"m2", "USB Headset"}})},
           {"inputID", ""},
           {"outputs", devices({{"s1", "Speakers"}, {"s2", "USB Headset"}})},
           {"outputID", ""},
           {"outputSupported", true},
           {"inputLevel", 0.4},
           {"programAvailable", false}});
    VideoSetupView &connected = open({onDefaults, false, false}, 1000);
    expose(connected);
    screenshot(&connected, "setup-07a-connected-default-devices");
    auto *connectedAudio = qobject_cast<QScrollArea *>(connected.tabWidget()->widget(0));
    ASSERT_TRUE(connectedAudio);
    connectedAudio->ensureWidgetVisible(connected.outputView());
    screenshot(&connected, "setup-07b-connected-program-output");
    connected.close();

    // On air, clearing the program send asks first; once the host stops it the box says so.
    installer.isRegistered = [] { return true; };
    ProgramMediaEngine &program = onDefaults->program();
    const auto engineAudio =
        std::dynamic_pointer_cast<InMemoryAudioSystem>(program.audio().audioSystem());
    ASSERT_TRUE(engineAudio);
    // The virtual device is added to the engine's own audio system; the cast asserts that this
    // system is the in-memory one.
    engineAudio->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                       NativeProgramAudio::virtualDeviceName, 0, 2});
    runTask(program.startAudio(std::nullopt, false));
    ASSERT_FALSE(program.error());
    VideoSetupView &sending = open({onDefaults, false, false}, 1000);
    expose(sending);
    auto *sendingAudio = qobject_cast<QScrollArea *>(sending.tabWidget()->widget(0));
    ASSERT_TRUE(sendingAudio);
    VirtualProgramOutputView *output = sending.outputView();
    output->sendSwitch()->click();
    QMessageBox *question = nullptr;
    // The question is shown asynchronously, so findChild is polled until a visible box appears.
    ASSERT_TRUE(waitUntil([&] {
        question = sending.findChild<QMessageBox *>();
        return question && question->isVisible();
    }));
    screenshot(question, "setup-07c-send-program-question");
    // The button is matched by its text because "Stop Sending" is a custom button.
    for (QAbstractButton *button : question->buttons())
        if (button->text() == "Stop Sending")
            button->click();
    drain();
    // Once the command ends, the state the host would report is pushed, with programRequested
    // false, so the box shows sending as off.
    ASSERT_TRUE(waitUntil([&] { return !onDefaults->isPerformingCommand(); }));
    state(*onDefaults, "connected",
          {{"inputs", devices({{"m1", "Built-in Microphone"}, {"m2", "USB Headset"}})},
           {"inputID", ""},
           {"outputs", devices({{"s1", "Speakers"}, {"s2", "USB Headset"}})},
           {"outputID", ""},
           {"outputSupported", true},
           {"inputLevel", 0.4},
           {"programRequested", false},
           {"programAvailable", true}});
    EXPECT_FALSE(output->sendSwitch()->isChecked());
    sendingAudio->ensureWidgetVisible(output);
    screenshot(&sending, "setup-07d-send-program-off");
    EXPECT_TRUE(program.outputPaused());

    // On air, the camera sent to the virtual camera stops only after a question too.
    world.feed->answers = true;
    sending.selectTab(VideoSetupView::Tab::video);
    ASSERT_TRUE(startCamera());
    deliverPicture();
    // Turning on the send switch starts sending to the virtual camera; the test waits until the
    // camera is sending and no longer busy before asking to stop.
    sending.sendSwitch()->click();
    ASSERT_TRUE(waitUntil([&] { return camera->sending() && !camera->busy(); }));
    sending.startStopButton()->click();
    QMessageBox *stopQuestion = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        stopQuestion = sending.findChild<QMessageBox *>();
        return stopQuestion && stopQuestion->isVisible();
    }));
    screenshot(stopQuestion, "setup-07e-stop-camera-question");
    // Cancel must leave the camera sending, which is checked after draining events.
    stopQuestion->button(QMessageBox::Cancel)->click();
    drain();
    EXPECT_TRUE(camera->sending());
    runTask(camera->stop());
    world.feed->answers = false;
    sending.close();
    runTask(program.stopAudio());
    installer.isRegistered = [] { return false; };

    // Screener setup: devices only, Audio and Video tabs.
    const std::shared_ptr<HostLineSession> screening = localSession();
    // The screener flag (the third field) limits the sheet to the Audio and Video tabs; the
    // session has nothing but an error.
    state(*screening, "idle", {{"error", "Microphone access is disabled."}});
    VideoSetupView &screener = open({screening, false, true}, 1000);
    expose(screener);
    screenshot(&screener, "setup-08-screening-audio");
    screener.selectTab(VideoSetupView::Tab::video);
    screenshot(&screener, "setup-09-screening-video");
    screener.close();

    // No session: the output box offers install and refresh; an installer failure shows.
    installer.open = [] {
        throw UserFacingError(
            QStringLiteral("The audio device installer is missing from this build."));
    };
    VideoSetupView &none = open({nullptr, false, false}, 1000);
    expose(none);
    ASSERT_TRUE(none.outputView());
    none.outputView()->installButton()->click();
    screenshot(&none, "setup-10-output-no-session");
    none.close();

    // During a video call only Delay & Transcribe, on a small screen.
    VideoSetupView &call = open({nullptr, true, false}, 520);
    expose(call);
    screenshot(&call, "setup-11-video-call-small-screen");
    call.close();
}

// The questions before a caller on the screener's line is dropped from the main window, as
// the host sees them: the screening's Close and Sign Out.
TEST_F(SetupViewsDisplayTest, TheMainWindowAsksBeforeItDropsTheScreenersCaller) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb")
        << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    giveStudioACamera();
    // One live show lets the helper put a caller on the screener line.
    service.production.setShows("host-production",
                                {StudioStandIn::show(1, "Morning Call-In", "live")});
    signIn();
    ContentView window(service.studio(), OpenWindowAction(), timers, nullptr, services());
    window.resize(1000, 680);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The helper's ASSERTs only return from the helper, so this stops the test if any of them
    // failed.
    ASSERT_NO_FATAL_FAILURE(putCallerOnScreenerLine(window, service.model->shows().front()));
    const struct {
        const char *shot;
        std::function<void()> take;
    } ways[] = {
        {"screening-close-question", [&] { window.screenerView()->closeButton()->click(); }},
        {"screening-sign-out-question", [&] { window.toolbar()->signOutAction()->trigger(); }},
    };
    // SCOPED_TRACE tags any failure with the screenshot name of the way being tried.
    for (const auto &way : ways) {
        SCOPED_TRACE(way.shot);
        way.take();
        QMessageBox *box = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            box = window.findChild<QMessageBox *>();
            return box && box->isVisible();
        }));
        EXPECT_EQ(box->informativeText(), "The caller on the screener line is disconnected.");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        screenshot(box, way.shot);
        for (QAbstractButton *button : box->buttons())
            if (button->text() == "Cancel")
                button->click();
        drain();
        // Waiting for the box to go before the next way keeps findChild from returning this stale
        // box.
        ASSERT_TRUE(waitUntil([&] { return !window.findChild<QMessageBox *>(); }));
        // Cancelling either question must leave the caller on the screener line.
        EXPECT_TRUE(window.screenerView() && window.screenerView()->callerOnLine());
    }
}

} // namespace
