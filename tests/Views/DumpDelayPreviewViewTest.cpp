/*
 * Tests the dump delay preview window. When no other feed holds program audio or the camera, it
 * starts both itself and records that it owns them. Hiding or closing stops only what it owns, and
 * minimising stops nothing. Tests also cover how it reports a refused microphone or a failed start
 * with a retry button, how its panels, meter, mute button and transcript notes follow the engine,
 * and that a refresh repaints only widgets whose state changed. Each test builds its view through
 * open(), which waits until the view has finished preparing. TearDown drops the view before
 * stopping and destroying the camera controller whose raw pointer it was given.
 */
#include "Views/DumpDelayPreviewView.h"

#include "DelayViewsFixture.h"
#include "FakeVirtualCamera.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/CameraController.h"
#include "Models/ProgramPreview.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Camera/InMemoryCameraSystem.h"
#include "Platform/Permissions/PermissionService.h"
#include "RunTask.h"
#include "Services/PreviewAudioMonitor.h"
#include "Views/AudioLevelView.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/DumpDelayView.h"
#include "Views/SpeakerTranscriptText.h"

#include <QComboBox>
#include <QHideEvent>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QTest>

namespace {

// Adds a microphone, a camera and a camera controller to the fixture's engine, and holds the one
// preview window each test opens.
class DumpDelayPreviewViewTest : public DelayViewsFixture {
protected:
    // The microphone is named in the preferences, so the window's own audio start has a chosen
    // input. The single camera offers one 640x480 format, which gives the controller something to
    // open.
    void SetUp() override {
        DelayViewsFixture::SetUp();
        addVirtualDevice();
        audioSystem->addDevice(AudioDevice{"mic", "Desk Mic", 1, 0});
        preferences.setInputName("Desk Mic");
        cameras->setCameras(
            {{"cam", "Camera", {}, {{CameraPixelFormat::yuyv, 640, 480, 30, 30, 0}}}});
        // Created only after the fixture's SetUp has run, and reset before the fixture's TearDown,
        // so the controller never outlives the engine, defaults and timers it is given.
        camera = std::make_unique<CameraController>(
            *engine, *defaults, fakeCameraEnvironment(cameras, permissions, feed), timers);
    }
    // The view goes first because it keeps camera.get(). settle lets the stops its hiding triggers
    // run. The camera is then stopped and its task awaited before the controller is destroyed.
    void TearDown() override {
        view.reset();
        settle();
        runTask(camera->stop());
        camera.reset();
        DelayViewsFixture::TearDown();
    }
    // The engine's preview model, which the tests read to see whether the window switched preview
    // on or off.
    ProgramPreview &preview() const { return *ProgramPreview::of(*engine); }
    // Each call replaces any earlier view. Showing it starts the window's preparation, and the
    // pump fails the test if preparing never ends.
    void open() {
        view = std::make_unique<DumpDelayPreviewView>(*engine, camera.get(), preferences, *defaults,
                                                      permissions, timers);
        view->show();
        ASSERT_TRUE(pumpUntil([&] { return !view->preparing(); }));
        settle();
    }
    // Hides the window rather than destroying it; the tests treat this as closing and then check
    // what it stopped.
    void close() {
        view->hide();
        settle();
    }

    // Fakes the tests reconfigure between steps: the camera list, the microphone permission and
    // the camera feed.
    std::shared_ptr<InMemoryCameraSystem> cameras = std::make_shared<InMemoryCameraSystem>();
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>();
    std::shared_ptr<FakeCameraFeed::State> feed = std::make_shared<FakeCameraFeed::State>();
    AudioSetupPreferences preferences{*defaults};
    std::unique_ptr<CameraController> camera;
    std::unique_ptr<DumpDelayPreviewView> view;
};

// Both inputs are started by the window, so there is nothing to retry and the start button stays
// hidden.
TEST_F(DumpDelayPreviewViewTest, OpensItsOwnInputsAndStopsThemAtClose) {
    open();
    EXPECT_TRUE(preview().enabled());
    EXPECT_TRUE(camera->running());
    EXPECT_FALSE(camera->sending());
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_TRUE(view->ownsAudio() && view->ownsCamera());
    EXPECT_FALSE(view->startInputsButton()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->listenPicker()->isEnabled());
    // The window's own dump bar shows only the host lane and cannot be collapsed.
    EXPECT_TRUE(view->dumpBar()->inputs().hostOnly && view->dumpBar()->inputs().alwaysExpanded);

    // Made key again: nothing restarts or clears.
    view->startPreview();
    EXPECT_TRUE(view->ownsAudio());

    close();
    EXPECT_FALSE(preview().enabled());
    EXPECT_FALSE(engine->audioRunning());
    // The camera stops asynchronously, so the test pumps until it reports stopped.
    pumpUntil([&] { return !camera->running(); });
    EXPECT_FALSE(camera->running());
    EXPECT_FALSE(view->ownsAudio() || view->ownsCamera());
}

TEST_F(DumpDelayPreviewViewTest, MinimisingKeepsThePreviewRunning) {
    open();
    ASSERT_TRUE(view->ownsAudio() && view->ownsCamera());
    view->setWindowState(Qt::WindowMinimized);
    QHideEvent hidden;
    QCoreApplication::sendEvent(view.get(), &hidden);
    settle();
    EXPECT_TRUE(preview().enabled());
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_TRUE(camera->running());
    EXPECT_TRUE(view->ownsAudio() && view->ownsCamera());

    view->setWindowState(Qt::WindowNoState);
    view->close();
    settle();
    EXPECT_FALSE(preview().enabled());
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_FALSE(view->ownsAudio() || view->ownsCamera());
}

// In each case another feed is active and program audio is already running before the window
// opens. The window must start no camera, own nothing, and leave that audio running at close.
TEST_F(DumpDelayPreviewViewTest, LeavesOtherFeedsAlone) {
    const struct {
        const char *what;
        void (*arrange)(ProgramMediaEngine &);
    } cases[] = {
        {"host call", [](ProgramMediaEngine &e) { e.setHostCallActive(true); }},
        {"video call", [](ProgramMediaEngine &e) { e.setVideoCallOpen(true); }},
        {"local audio setup", [](ProgramMediaEngine &e) { e.setLocalAudioSessionActive(true); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(*engine);
        startBufferOnly();
        open();
        EXPECT_FALSE(camera->running());
        EXPECT_FALSE(view->ownsAudio() || view->ownsCamera());
        EXPECT_FALSE(view->startInputsButton()->isVisibleTo(view.get()));
        close();
        EXPECT_TRUE(engine->audioRunning());
        // Reset everything between cases, so the next case starts with exactly one other feed
        // active.
        view.reset();
        stop();
        engine->setHostCallActive(false);
        engine->setVideoCallOpen(false);
        engine->setLocalAudioSessionActive(false);
    }

    // A host call that starts while the window runs its own inputs keeps them at close.
    open();
    ASSERT_TRUE(view->ownsAudio());
    // The window still owns its inputs here, yet close keeps audio and camera running because a
    // call now uses them.
    engine->setHostCallActive(true);
    close();
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_TRUE(camera->running());
}

// A denied microphone still lets the camera start; only audio is withheld, and the start button is
// shown so the host can retry.
TEST_F(DumpDelayPreviewViewTest, RefusedMicrophoneAndFailedAudio) {
    permissions->setStatus(PermissionService::Device::microphone,
                           PermissionService::Status::denied);
    open();
    EXPECT_TRUE(camera->running());
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_FALSE(view->ownsAudio());
    EXPECT_EQ(view->errorLabel()->text(), DumpDelayPreviewView::microphoneDeniedText);
    ASSERT_TRUE(view->startInputsButton()->isVisibleTo(view.get()));

    // A failed start owns nothing, so the close cannot stop audio that others start later.
    permissions->setStatus(PermissionService::Device::microphone,
                           PermissionService::Status::granted);
    // The retry now has permission but the microphone start fails with "busy". The camera
    // ownership from the first open is kept, and the error differs from the permission text.
    InMemoryAudioSystem::Failures failures;
    failures.microphoneStartError = QStringLiteral("busy");
    audioSystem->setFailures(failures);
    view->startInputsButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !view->preparing(); }));
    EXPECT_FALSE(engine->audioRunning());
    EXPECT_FALSE(view->ownsAudio());
    EXPECT_TRUE(view->ownsCamera());
    EXPECT_FALSE(view->errorLabel()->text().isEmpty());
    EXPECT_NE(view->errorLabel()->text(), DumpDelayPreviewView::microphoneDeniedText);
    audioSystem->setFailures({});
    startBufferOnly(); // someone else's program audio
    // Program audio started elsewhere survives close, while the camera the window owns is stopped.
    close();
    pumpUntil([&] { return !camera->running(); });
    EXPECT_TRUE(engine->audioRunning());
    EXPECT_FALSE(camera->running());
}

// No camera and no microphone, so every panel shows its waiting text. With dump delay off the
// output title reads 1 second, and with it on it reads the fresh engine's selected 5 seconds.
TEST_F(DumpDelayPreviewViewTest, PanelsLevelsAndTranscript) {
    permissions->setStatus(PermissionService::Device::microphone,
                           PermissionService::Status::denied);
    cameras->setCameras({});
    engine->setDumpDelayEnabled(false);
    open();
    EXPECT_EQ(view->inputPlaceholder()->text(), "Waiting for camera…");
    EXPECT_EQ(view->outputTitle()->text(), "Buffered output · 1 seconds");
    EXPECT_EQ(view->outputPlaceholder(now()), "Waiting for video input…");
    EXPECT_FALSE(view->listenPicker()->isEnabled());
    EXPECT_FALSE(view->muteButton()->isEnabled());
    EXPECT_DOUBLE_EQ(view->inputLevel(now()), 0);
    EXPECT_TRUE(view->transcriptHint()->isVisibleTo(view.get()));

    engine->setDumpDelayEnabled(true);
    transcription().setLiveTranscription(true);
    view->refresh();
    EXPECT_FALSE(view->transcriptHint()->isVisibleTo(view.get()));
    // Nothing heard yet: the names alone, no separator left dangling.
    EXPECT_EQ(view->inputTranscript()->text(), "Input");
    EXPECT_EQ(view->outputCaption()->transcript(), "Output");
    EXPECT_EQ(view->outputTitle()->text(), "Buffered output · 5 seconds");

    // The input meter: the host's level while written within 0.25 s, 0 once muted.
    startBufferOnly();
    // A level of 0.25 written over the last 20 ms reads 0.5 on the meter. At now + 0.3, past the
    // 0.25 s window, it reads 0, and muting also forces 0.
    writeLevel(0, now() - 0.02, now(), 0.25f);
    EXPECT_NEAR(view->inputLevel(now()), 0.5, 1e-3);
    EXPECT_DOUBLE_EQ(view->inputLevel(now() + 0.3), 0);
    engine->setMuted(true);
    EXPECT_DOUBLE_EQ(view->inputLevel(now()), 0);
    view->refresh();
    EXPECT_EQ(view->muteButton()->text(), "Unmute");

    // Program audio stopping switches the listen mode off.
    view->monitor().stop();
    stop();
    EXPECT_EQ(view->monitor().mode(), PreviewAudioMonitor::Mode::off);
    EXPECT_EQ(view->listenPicker()->currentText(), "Off");
}

// The window's Mute asks the host's one mute switch (the line's page while one holds it), so
// the main window's "Mute Me" and this button never disagree.
TEST_F(DumpDelayPreviewViewTest, MuteAsksTheHostsOneMuteSwitch) {
    open();
    ASSERT_TRUE(view->muteButton()->isEnabled());
    QObject line;
    QList<bool> asked;
    // With a switch holder registered, the button calls the holder's callback instead of muting
    // the engine. The test then mutes the engine as the page would report, and the button flips to
    // "Unmute", so its next click asks for false.
    engine->setMuteSwitch(&line, [&](bool muted) { asked << muted; });
    view->muteButton()->click();
    EXPECT_EQ(asked, QList<bool>{true});
    EXPECT_FALSE(engine->inputMuted()); // the page's report mutes the program
    engine->setMuted(true);
    view->refresh();
    EXPECT_EQ(view->muteButton()->text(), "Unmute");
    view->muteButton()->click();
    EXPECT_EQ(asked, (QList<bool>{true, false}));
}

// Every place that offers transcription says why it cannot run in the one sentence of the
// transcription model, steadily: a retry that loads the model again does not take the note
// away, and a retry that works does.
TEST_F(DumpDelayPreviewViewTest, TheTranscriptionSentenceComesFromOneSourceWhereverItIsSaid) {
    const QString reason = QStringLiteral(
        "The speech model could not be downloaded because its server cannot be reached. Check "
        "this computer's internet connection, then try again.");
    // Makes every model load of the fake recognizer fail with this reason.
    speech->loadError = reason;
    open();
    ASSERT_TRUE(engine->audioRunning());
    defaults->setBoolean(ConsoleDumpBar::expandedKey, true); // the filter row's area shows
    ConsoleDumpBar console(*engine, *defaults, {.configureFilter = [] {}}, timers);
    DumpDelayView delay(*engine, {}, timers);
    console.show();
    delay.show();
    transcription().setLiveTranscription(true);
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return transcription().unavailable(); }));
    // Every place must show exactly this text: the fixed prefix followed by the recognizer's own
    // reason.
    const QString sentence = QStringLiteral("Transcription unavailable: ") + reason;
    EXPECT_EQ(transcription().unavailableReason(), sentence);

    // What each window says about transcription being unavailable, shown.
    const auto said = [](QWidget *window) {
        QStringList texts;
        for (QLabel *label : window->findChildren<QLabel *>())
            if (label->isVisibleTo(window) && label->text().contains("unavailable"))
                texts << label->text();
        return texts;
    };
    const struct {
        const char *where;
        QWidget *window;
    } places[] = {{"Dump Delay Preview", view.get()},
                  {"console dump bar", &console},
                  {"Delay & Transcribe", &delay}};
    // Only the preview window is refreshed by hand before each comparison; the console bar and the
    // delay view are expected to be current already.
    const auto check = [&](const QStringList &expected) {
        view->refresh();
        for (const auto &place : places) {
            SCOPED_TRACE(place.where);
            EXPECT_EQ(said(place.window), expected);
        }
    };
    check({sentence});

    // A retry while the model loads: the sentence stays.
    QPromise<void> loading;
    loading.start();
    speech->loadGate = loading.future();
    transcription().update(*engine);
    settle();
    EXPECT_EQ(transcription().status(), "Loading local Parakeet model…");
    check({sentence});
    loading.finish();
    ASSERT_TRUE(pumpUntil([&] { return transcription().status() == sentence; }));
    check({sentence});

    // A retry that works: nothing is unavailable any more.
    speech->loadError.reset();
    speech->loadGate.reset();
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return !transcription().unavailable(); }));
    check({});
}

// Without a usable speech model the transcript says why instead of showing bare "Input" and
// "Output"; an audio-only show on air with no camera running shows no empty picture boxes
// but says there is no video.
TEST_F(DumpDelayPreviewViewTest, SaysWhyTheTranscriptAndThePicturesAreMissing) {
    // First the window owns audio and camera, so the picture panels show with the transcription
    // note in place of the transcripts.
    speech->loadError = QStringLiteral("The speech model could not be downloaded.");
    open();
    ASSERT_TRUE(engine->audioRunning() && camera->running());
    transcription().setLiveTranscription(true);
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return transcription().unavailable(); }));
    view->refresh();
    EXPECT_TRUE(view->transcriptionNote()->isVisibleTo(view.get()));
    EXPECT_EQ(view->transcriptionNote()->text(),
              "Transcription unavailable: The speech model could not be downloaded.");
    EXPECT_FALSE(view->inputTranscript()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->outputCaption()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->inputPanel()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->noVideoNote()->isVisibleTo(view.get()));
    close();
    view.reset();
    ASSERT_TRUE(pumpUntil([&] { return !camera->running() && !engine->audioRunning(); }));

    // Then a host call holds the audio and the window starts no camera. With no picture the panels
    // are hidden and a note says there is no video.
    engine->setHostCallActive(true);
    startBufferOnly();
    open();
    EXPECT_FALSE(camera->running());
    EXPECT_FALSE(view->inputPanel()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->outputPlaceholderLabel()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->outputTitle()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->noVideoNote()->isVisibleTo(view.get()));
    // A video call brings the pictures back.
    engine->setVideoCallOpen(true);
    view->refresh();
    EXPECT_TRUE(view->inputPanel()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->noVideoNote()->isVisibleTo(view.get()));
    engine->setVideoCallOpen(false);
    engine->setHostCallActive(false);
}

// Counts the paints a widget and its children receive.
struct PaintCounter : QObject {
    int paints = 0;
    void watch(QWidget *widget) {
        widget->installEventFilter(this);
        for (QWidget *child : widget->findChildren<QWidget *>())
            child->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The window refreshes ten times a second; what did not change is not drawn again (in a
// window that a repaint sends through the compositor, every one of them costs).
TEST_F(DumpDelayPreviewViewTest, ARefreshRepaintsOnlyWhatChanged) {
    // A denied microphone and no cameras keep everything still between refreshes, except what the
    // test changes itself.
    permissions->setStatus(PermissionService::Device::microphone,
                           PermissionService::Status::denied);
    cameras->setCameras({});
    open();
    // The window is made tall enough for every watched widget to be on screen, since widgets off
    // screen would get no paints and pass trivially.
    view->resize(1000, 2000); // all of it on screen
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_TRUE(view->muteButton()->isVisible());
    startBufferOnly();
    view->refresh();
    settle();
    PaintCounter mute, meter, picture;
    mute.watch(view->muteButton());
    meter.watch(view->inputMeter());
    picture.watch(view->inputPlaceholder()->parentWidget());
    // Ten refreshes, one second at the window's rate, with nothing changed, must cause no paint at
    // all.
    for (int i = 0; i < 10; ++i) {
        view->refresh();
        settle();
    }
    EXPECT_EQ(mute.paints, 0);
    EXPECT_EQ(meter.paints, 0);
    EXPECT_EQ(picture.paints, 0);

    // What changes is drawn.
    engine->setMuted(true);
    view->refresh();
    settle();
    EXPECT_EQ(view->muteButton()->text(), "Unmute");
    EXPECT_GE(mute.paints, 1);
    engine->setMuted(false);
    // Unmuting and writing a 0.25 level changes only the meter, which now reads 0.5 and must be
    // drawn.
    writeLevel(0, now() - 0.02, now(), 0.25f);
    view->refresh();
    settle();
    EXPECT_NEAR(view->inputMeter()->level(), 0.5, 1e-3);
    EXPECT_GE(meter.paints, 1);
}

} // namespace
