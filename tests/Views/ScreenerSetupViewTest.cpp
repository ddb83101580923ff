#include "Views/ScreenerSetupView.h"

#include "Models/AudioSetupPreferences.h"
#include "Services/NativeProgramAudio.h"
#include "ShowFlowFixture.h"
#include "Views/BackgroundHostAudio.h"
#include "Views/MyShowsView.h"
#include "Views/LiveSessionQuestion.h"
#include "Views/VideoSetupView.h"

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

namespace {

// Runs each test with one camera, "Desk Camera" with id "cam" and a single 640 by 480 format,
// already selected.
class ScreenerSetupViewTest : public ShowFlowFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(ServiceStandIn::certificateError(), QString());
        giveStudioACamera();
        cameras->setCameras(
            {{"cam", "Desk Camera", {}, {{CameraPixelFormat::yuyv, 640, 480, 30, 30, 0}}}});
        // Refreshes before selecting, so the camera's id is known when it is chosen.
        camera().refresh();
        camera().setSelectedID("cam");
    }
    void TearDown() override {
        // The view goes first, so its pending work drains and ends before the camera is stopped.
        view.reset();
        drain();
        runTask(camera().stop());
    }
    CameraController &camera() { return *service.studio().camera(); }
    // Every show has id 7 and the same title; only status, the listed video flag and type vary.
    static HostShow showOf(const QString &status, std::optional<bool> videoEnabled = {},
                           std::optional<QString> type = {}) {
        HostShow show;
        show.id = 7;
        show.title = "Late Night";
        show.status = status;
        show.videoEnabled = videoEnabled;
        show.type = type;
        return show;
    }
    // Replaces any earlier view; a given factory becomes the setup sheet, and without one the
    // Setup button stays off.
    void make(const HostShow &show, std::function<QDialog *(QWidget *)> setupSheet = {}) {
        view = std::make_unique<ScreenerSetupView>(
            ScreenerSetupView::Inputs{.show = show,
                                      .server = BackendClient::Server::production,
                                      .token = "host-production",
                                      .camera = &camera(),
                                      .preferences = &service.studio().audioPreferences(),
                                      .audioSession = nullptr,
                                      .prepareConnection = [this]() -> QCoro::Task<> {
                                          // Counts each preparation, so tests can tell whether a
                                          // launch went as far as stopping the camera.
                                          ++prepared;
                                          return stopStudioCamera(&camera());
                                      },
                                      .onClose = [this] { ++closed; },
                                      .makeSetupSheet = std::move(setupSheet)},
            pages());
        view->resize(900, 600);
        // Qualified because the view's own show() returns its HostShow rather than showing the
        // widget.
        view->QWidget::show();
        drain();
    }
    static QCoro::Task<> stopStudioCamera(CameraController *camera) { co_await camera->stop(); }
    FakeWebPage &page() const { return pageOf(view->page()); }
    QUrl at(const QString &path) const { return QUrl(service.production.baseAddress() + path); }
    // The screening page reports ready; the probe answers as given.
    void ready(const QString &path, QJsonValue probeAnswer = QJsonValue::Undefined) {
        // Every script the page evaluates answers probeAnswer; Undefined is the default and means
        // no answer.
        page().evaluator = [probeAnswer](const QString &) { return probeAnswer; };
        page().finishLoad(at(path));
        drain();
    }
    void launchesAnswerLater() {
        // A nullopt reply leaves each launch call pending until the test resolves or fails it.
        page().responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    }
    bool sheetShown() const { return view->connectionSheet()->isVisible(); }

    std::unique_ptr<ScreenerSetupView> view;
    int prepared = 0;
    int closed = 0;
};

TEST_F(ScreenerSetupViewTest, TheSheetOpensTheScreeningPageAndTheProbeDecidesVideo) {
    struct Case {
        std::optional<bool> videoEnabled;
        QJsonValue probe;
        bool videoButton;
        bool note;
    };
    // Each case pairs the show's listed video flag and the probe's answer with whether Video is
    // enabled and the note is shown.
    const Case cases[] = {
        {std::nullopt, QJsonValue::Undefined, false, false}, // no answer and no listing
        {std::nullopt, QJsonValue("yes"), false, false},     // not a Boolean
        {false, true, true, false},                          // the page's answer wins
        {true, false, false, true},
    };
    for (const Case &c : cases) {
        make(showOf("live", c.videoEnabled));
        ASSERT_TRUE(sheetShown());
        EXPECT_EQ(view->statusLabel()->text(), "Opening screening setup…");
        EXPECT_TRUE(view->spinner()->isVisibleTo(view->connectionSheet()));
        EXPECT_FALSE(view->audioButton()->isEnabled());
        // The first load asks for the screening destination.
        EXPECT_TRUE(page().loads.front().body.contains("destination=screen"));
        // Escape does not close it.
        QTest::keyClick(view->connectionSheet(), Qt::Key_Escape);
        EXPECT_TRUE(sheetShown());

        ready("/hostcenter/start_screening.php", c.probe);
        // Only the video probe was evaluated.
        EXPECT_EQ(page().evaluations, QStringList{ScreenerSetupView::videoProbe});
        EXPECT_EQ(view->statusLabel()->text(), "Ready to connect");
        EXPECT_FALSE(view->spinner()->isVisibleTo(view->connectionSheet()));
        EXPECT_TRUE(view->audioButton()->isEnabled());
        EXPECT_EQ(view->videoButton()->isEnabled(), c.videoButton);
        EXPECT_EQ(view->videoNote()->isVisibleTo(view->connectionSheet()), c.note);
        EXPECT_TRUE(sheetShown());
        // The setup page being ready is not the console being ready.
        EXPECT_FALSE(view->consoleReady());
    }
    // Both Close buttons hand back to the main window.
    view->sheetCloseButton()->click();
    view->closeButton()->click();
    EXPECT_EQ(closed, 2);
}

// Ctrl+Q on the screener line's sheet reaches the quit command of the window it belongs
// to, and the application's end closes the sheet, which Escape and its close do not.
TEST_F(ScreenerSetupViewTest, CtrlQOnTheSheetQuitsAndTheEndClosesIt) {
    make(showOf("live", false));
    ASSERT_TRUE(sheetShown());
    // Parented to the view, which owns it; Ctrl+Q is its shortcut.
    auto *quit = new QAction(QStringLiteral("Quit"), view.get());
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    view->addAction(quit);
    int quits = 0;
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    // Makes the sheet the active window, so the shortcut is resolved there as it would be for a
    // real key press.
    QApplication::setActiveWindow(view->connectionSheet()); // as the key comes to it
    QTest::keyClick(view->connectionSheet(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(sheetShown());
    // close() refuses, and the sheet stays open.
    EXPECT_FALSE(view->connectionSheet()->close());
    EXPECT_TRUE(sheetShown());
    // Reset afterwards because the flag is set through a static call and is not tied to this view.
    LiveSessionQuestion::setApplicationEnding(true);
    EXPECT_TRUE(view->connectionSheet()->close());
    LiveSessionQuestion::setApplicationEnding(false);
    EXPECT_FALSE(sheetShown());
}

TEST_F(ScreenerSetupViewTest, ALaunchStopsTheCameraClicksOnceAndShowsTheFailure) {
    make(showOf("live", true));
    ready("/hostcenter/start_screening.php", true);
    // A running camera gives the launch something to stop.
    runTask(camera().start(false));
    ASSERT_TRUE(camera().running());
    launchesAnswerLater();
    view->audioButton()->click();
    // The second click and the direct call come while a launch is pending, so no second call may
    // follow.
    view->audioButton()->click(); // disabled by now
    view->connectScreener(true);  // a launch runs already
    // The click waits for the camera's stop, which ends on the capture's own thread.
    ASSERT_TRUE(waitUntil([&] { return !page().calls.empty(); }));
    drain();
    EXPECT_EQ(prepared, 1);
    EXPECT_FALSE(camera().running());
    ASSERT_EQ(page().calls.size(), 1u);
    EXPECT_EQ(page().calls[0].body, ScreenerSetupView::launchScript);
    // The audio button launches with video false.
    EXPECT_EQ(page().calls[0].arguments, (QJsonObject{{"video", false}}));
    EXPECT_TRUE(view->opening());
    EXPECT_FALSE(view->audioButton()->isEnabled() || view->videoButton()->isEnabled());

    // A failed launch shows its message on the sheet and in the view, and enables the buttons
    // again.
    page().calls[0].reply.fail("Audio screening is unavailable for this session.");
    drain();
    EXPECT_FALSE(view->opening());
    EXPECT_EQ(view->sheetErrorLabel()->text(), "Audio screening is unavailable for this session.");
    EXPECT_EQ(view->errorLabel()->text(), "Audio screening is unavailable for this session.");
    EXPECT_TRUE(view->audioButton()->isEnabled());

    // A new launch clears the error; video passes its flag.
    view->videoButton()->click();
    ASSERT_TRUE(waitUntil([&] { return page().calls.size() == 2; }));
    // The error clears when the new launch starts, before any reply.
    EXPECT_FALSE(view->error());
    ASSERT_EQ(page().calls.size(), 2u);
    EXPECT_EQ(page().calls[1].arguments, (QJsonObject{{"video", true}}));
    page().calls[1].reply.resolve(QJsonValue());
    drain();
    EXPECT_FALSE(view->opening() || view->error());
}

TEST_F(ScreenerSetupViewTest, TheConsoleClosesTheSheetAndTheSetupPageBringsItBack) {
    make(showOf("live", true));
    ready("/hostcenter/start_screening.php", true);
    // Loading the console path hides the sheet.
    ready(ScreenerSetupView::consolePath);
    EXPECT_TRUE(view->consoleReady());
    EXPECT_FALSE(sheetShown());
    EXPECT_EQ(page().evaluations.size(), 1); // the console is not probed
    // The page takes the mouse only while the sheet is hidden.
    EXPECT_FALSE(view->page()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(view->screenerVideoButton()->isVisibleTo(view.get()));

    // Returning to the setup page shows the sheet again and puts the page back under it.
    ready("/hostcenter/start_screening.php", true);
    EXPECT_FALSE(view->consoleReady());
    EXPECT_TRUE(sheetShown());
    EXPECT_TRUE(view->page()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(ScreenerSetupViewTest, AShowNotLiveWaitsAndOneThatStopsBeingLiveResetsThePage) {
    // A stopped show has no page; the waiting text uses the show's type.
    make(showOf("stopped", std::nullopt, QString("meeting")));
    EXPECT_FALSE(view->page());
    EXPECT_EQ(view->waitingLabel()->text(),
              "Cannot screen meeting until meeting is in session. Wait here until the host "
              "starts the meeting, or exit.");
    EXPECT_TRUE(view->waitingLabel()->isVisibleTo(view->connectionSheet()));
    EXPECT_FALSE(view->audioButton()->isVisibleTo(view->connectionSheet()));
    // "Live" with a capital does not count as live, and without a type the text says show.
    view->setShow(showOf("Live"));
    EXPECT_FALSE(view->page());
    EXPECT_EQ(view->waitingLabel()->text(),
              "Cannot screen show until show is in session. Wait here until the host starts "
              "the show, or exit.");

    // Only the lowercase "live" status creates the page.
    view->setShow(showOf("live"));
    ASSERT_TRUE(view->page());
    EXPECT_TRUE(view->audioButton()->isVisibleTo(view->connectionSheet()));
    ready(ScreenerSetupView::consolePath);
    // A 403 on the console gives the access error, while the sheet stays hidden.
    page().delegate()->allowResponse(at(ScreenerSetupView::consolePath), 403);
    drain();
    EXPECT_EQ(view->error(), "Host access was denied for this session.");
    EXPECT_FALSE(sheetShown());

    // Stopping drops the page, the console state and the error, and brings back the waiting sheet.
    view->setShow(showOf("stopped"));
    drain();
    EXPECT_FALSE(view->page());
    EXPECT_FALSE(view->consoleReady());
    EXPECT_FALSE(view->error());
    EXPECT_FALSE(view->errorLabel()->isVisibleTo(view.get()));
    EXPECT_TRUE(sheetShown());
    EXPECT_TRUE(view->waitingLabel()->isVisibleTo(view->connectionSheet()));
}

// A launch still running when the show stops being live fails with its page; the waiting
// sheet shows no error for it.
TEST_F(ScreenerSetupViewTest, ALaunchCutShortByTheShowStoppingLeavesNoError) {
    make(showOf("live", true));
    ready("/hostcenter/start_screening.php", true);
    launchesAnswerLater();
    view->audioButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !page().calls.empty(); }));
    // The show stops while the launch call is still pending.
    view->setShow(showOf("stopped"));
    drain();
    EXPECT_FALSE(view->page());
    EXPECT_FALSE(view->opening());
    EXPECT_FALSE(view->error());
    EXPECT_FALSE(view->errorLabel()->isVisibleTo(view.get()));

    // Live again, the page is ready and the buttons launch again.
    view->setShow(showOf("live", true));
    ready("/hostcenter/start_screening.php", true);
    EXPECT_TRUE(view->audioButton()->isEnabled());
}

TEST_F(ScreenerSetupViewTest, AFailureBeforeThePageIsReadyCannotConnect) {
    make(showOf("live", true));
    // A 404 on the setup page arrives before it is ready.
    page().delegate()->allowResponse(at("/hostcenter/start_screening.php"), 404);
    drain();
    EXPECT_EQ(view->statusLabel()->text(), "Unable to connect");
    EXPECT_EQ(view->sheetErrorLabel()->text(),
              "The session sign-in endpoint or selected session is unavailable.");
    EXPECT_FALSE(view->audioButton()->isEnabled());
    // Connecting now does nothing: no preparation and no camera stop.
    view->connectScreener(false);
    EXPECT_EQ(prepared, 0);
}

// A camera that is gone has no saved size either.
TEST_F(ScreenerSetupViewTest, TheDevicesNameThePresentCameraAndItsSavedSize) {
    // Set before the view is made; the devices report these names and the volume.
    AudioSetupPreferences &preferences = service.studio().audioPreferences();
    preferences.setInputName("Desk Mic");
    preferences.setOutputName("Monitors");
    preferences.setVolume(0.4);
    // A stopped show is enough, since the devices do not need the page.
    make(showOf("stopped"));
    struct Case {
        const char *selected;
        std::optional<CameraCaptureSize> saved;
        const char *name;
        int width;
        int height;
    };
    // Width and height are 0 without a saved size, and the name is empty with the size zeroed for
    // an id no camera has.
    const Case cases[] = {
        {"cam", CameraCaptureSize{640, 480}, "Desk Camera", 640, 480},
        {"cam", std::nullopt, "Desk Camera", 0, 0},
        {"gone", CameraCaptureSize{640, 480}, "", 0, 0},
        {"gone", std::nullopt, "", 0, 0},
    };
    for (const Case &c : cases) {
        camera().setSelectedID(c.selected);
        camera().setCaptureSize(c.saved);
        EXPECT_EQ(view->screenerDevices(), (QJsonObject{{"camera", c.name},
                                                        {"microphone", "Desk Mic"},
                                                        {"speaker", "Monitors"},
                                                        {"volume", 0.4},
                                                        {"width", c.width},
                                                        {"height", c.height}}))
            << c.selected;
    }
    // The camera unplugged after its size was saved.
    camera().setSelectedID("cam");
    camera().setCaptureSize(CameraCaptureSize{640, 480});
    // The selection and the saved size stay, yet with no camera present the width reports 0.
    cameras->setCameras({});
    EXPECT_EQ(view->screenerDevices().value("width"), 0);
}

TEST_F(ScreenerSetupViewTest, TheSetupSheetOpensOverTheConnectionSheetAndStopsTheCamera) {
    make(showOf("live"));
    // Without a setup sheet factory, Setup is disabled.
    EXPECT_FALSE(view->setupButton()->isEnabled()); // no setup sheet to open
    QPointer<QDialog> setup;
    // The QPointer goes null once the dialog is deleted.
    make(showOf("live"), [&setup](QWidget *parent) {
        setup = new QDialog(parent);
        return setup.data();
    });
    ASSERT_TRUE(view->setupButton()->isEnabled());
    view->setupButton()->click();
    ASSERT_TRUE(setup);
    // The setup dialog is parented to the connection sheet, so it opens over it.
    EXPECT_EQ(setup->parentWidget(), view->connectionSheet());
    EXPECT_TRUE(setup->isVisible());
    // Starts the camera while setup is open, so closing setup has something to stop.
    runTask(camera().start(false));
    ASSERT_TRUE(camera().running());
    setup->accept();
    ASSERT_TRUE(waitUntil([&] { return !camera().running(); }));
    drain();
    // Accepting stops the camera and deletes the dialog; the connection sheet stays.
    EXPECT_FALSE(setup);
    EXPECT_TRUE(sheetShown());
}

// The main window's screening: a local session on an engine of its own that plays nothing
// into the program output, shown before any other content, replaced by a new screening.
class ScreeningFlowTest : public ShowFlowFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(ServiceStandIn::certificateError(), QString());
        giveStudioACamera();
        // Show 1 is live and can be screened; show 2 is stopped.
        service.production.setShows("host-production",
                                    {StudioStandIn::show(1, "Morning", "live"),
                                     StudioStandIn::show(2, "Board", "stopped")});
        signIn();
        view = std::make_unique<ContentView>(service.studio(), OpenWindowAction(), timers, nullptr,
                                             services());
        view->resize(1000, 700);
        view->show();
    }
    void TearDown() override {
        view.reset();
        // Checked after the view is gone, so every session it started has ended.
        EXPECT_TRUE(flowSessionsEnded());
        drain();
        runTask(service.studio().camera()->stop());
    }
    // Returns a default HostShow when no listed show has the id.
    HostShow listed(qint64 id) const {
        for (const HostShow &show : service.model->shows())
            if (show.id == id)
                return show;
        return {};
    }
    std::unique_ptr<ContentView> view;
};

TEST_F(ScreeningFlowTest, ScreeningRunsOnItsOwnEngineWithoutProgramOutput) {
    // Finds the live show's row by its title.
    const auto found = view->showsView()->table()->findItems("Morning", Qt::MatchStartsWith);
    ASSERT_EQ(found.size(), 1);
    const int row = found.front()->row();
    ASSERT_TRUE(view->showsView()->screenButton(row)->isEnabled());
    view->showsView()->screenButton(row)->click();
    ASSERT_TRUE(waitUntil([&] { return view->content() == ContentView::Content::screening; }));
    HostLineSession *first = view->flow().screenerAudio.get();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isLocal());
    // The screening has its own program, with output off, while the studio's program output stays
    // on.
    EXPECT_NE(&first->program(), &service.studio().program());
    EXPECT_FALSE(first->program().audio().programOutputEnabled());
    EXPECT_TRUE(service.studio().program().audio().programOutputEnabled());
    // Exactly one engine was made, for the screening.
    EXPECT_EQ(enginesMade, 1);
    EXPECT_TRUE(view->backgroundHolder(first));
    ASSERT_TRUE(view->screenerView());
    EXPECT_EQ(view->screenerView()->show().id, 1);
    EXPECT_TRUE(view->screenerView()->connectionSheet()->isVisible());
    // The server cannot be switched while screening.
    EXPECT_FALSE(view->canSwitchServer());

    // Its setup sheet is the screening's: its session, no program output parts.
    ASSERT_TRUE(view->screenerView()->setupButton()->isEnabled());
    view->screenerView()->setupButton()->click();
    auto *setup = qobject_cast<VideoSetupView *>(view->screenerView()->setupSheet());
    ASSERT_TRUE(setup);
    // The setup sheet is flagged for screening, has no video call open and uses the screening's
    // session.
    EXPECT_TRUE(setup->inputs().screening);
    EXPECT_FALSE(setup->inputs().videoCallOpen);
    EXPECT_EQ(setup->inputs().audioSession.get(), first);
    setup->done(QDialog::Accepted);
    drain();
    EXPECT_FALSE(view->screenerView()->setupSheet());

    // The screening keeps its place before a start page.
    view->openShow(listed(2));
    EXPECT_EQ(view->content(), ContentView::Content::screening);

    // A new screening replaces the session; the old one shuts down.
    view->screenShow(listed(1));
    drain();
    // A second engine is made for the new session, and the old session loses its background
    // holder.
    EXPECT_EQ(enginesMade, 2);
    EXPECT_NE(view->flow().screenerAudio.get(), first);
    EXPECT_FALSE(view->backgroundHolder(first));

    // Closing ends the screening and clears both the show and the session.
    view->screenerView()->closeButton()->click();
    drain();
    EXPECT_FALSE(view->flow().screeningShow || view->flow().screenerAudio);
    EXPECT_NE(view->content(), ContentView::Content::screening);
    EXPECT_FALSE(view->screenerView());
    EXPECT_TRUE(flowSessionsEnded());
}

} // namespace
