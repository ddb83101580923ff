#include "HostVRNApp.h"
#include "MainWindow.h"
#include "Services/HostLineSession.h"
#include "Services/NativeProgramAudio.h"
#include "StandInShowPages.h"
#include "StudioStandIn.h"
#include "Views/CallConsoleView.h"
#include "Views/ContentView.h"
#include "Views/HostConnectionBar.h"
#include "Views/HostLineView.h"
#include "Views/MainToolbar.h"
#include "Views/MyShowsView.h"
#include "Views/ShowBrowserView.h"
#include "Views/StartShowView.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace {

void screenshot(QWidget *window, const QString &name) {
    QTest::qWait(400); // let the pages and the X server paint
    QDir().mkpath(HOSTVRN_SCREENSHOT_DIR);
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QStringLiteral(HOSTVRN_SCREENSHOT_DIR "/%1.png").arg(name)));
}

bool eventually(const std::function<bool()> &done) {
    return StudioStandIn::waitUntil(done, 20000);
}

int rowOf(MyShowsView *shows, const QString &title) {
    const auto found = shows->table()->findItems(title, Qt::MatchExactly);
    return found.isEmpty() ? -1 : found.front()->row();
}

QString statusOf(StudioModel &studio, qint64 id) {
    for (const HostShow &show : studio.shows())
        if (show.id == id)
            return show.status;
    return {};
}

// The program output finds "Varnow Audio Mix" once the line connects.
std::unique_ptr<ProgramMediaEngine> engineWithAudioMix(UserDefaults &defaults) {
    auto audio = std::make_shared<InMemoryAudioSystem>();
    audio->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                 NativeProgramAudio::virtualDeviceName, 0, 2});
    return std::make_unique<ProgramMediaEngine>(defaults, audio,
                                                std::make_shared<AlertSoundInMemory>());
}

// The whole host flow against the stand-in's pages in real Chromium: start a stopped show,
// prepare and connect its host line, mute, and end it from the list.
TEST(ShowFlowDisplayTest, StartHostMuteAndEndAShow) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb")
        << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    ASSERT_EQ(ServiceStandIn::certificateError(), QString());
    trustWebCertificateForTesting(ServiceStandIn::certificateDer());
    StudioStandIn service;
    serveShowPages(service.production);
    QJsonObject morning = StudioStandIn::show(2, "Morning Call-In with a rather long title");
    morning["can_start"] = true;
    morning["video_enabled"] = false;
    service.production.setShows("host-production", {morning});

    HostVRNApp app({.defaults = *service.defaults,
                    .secrets = service.keyring,
                    .makeEngine = &engineWithAudioMix});
    app.finishLaunching();
    MainWindow *window = app.newMainWindow();
    window->resize(1100, 760);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ContentView *content = window->content();
    app.studio().setUsername("host@example.com");
    app.studio().setPassword("secret");
    runTask(app.studio().signIn());
    ASSERT_TRUE(eventually([&] { return content->showsView()->inputs().shows.size() == 1; }));

    const int row = rowOf(content->showsView(), morning["title"].toString());
    ASSERT_GE(row, 0);
    content->showsView()->primaryButton(row)->click();
    ASSERT_TRUE(eventually(
        [&] { return content->startView() && content->startView()->startButton()->isEnabled(); }));
    screenshot(window, "10-start-page");

    content->startView()->startButton()->click();
    ASSERT_TRUE(eventually([&] { return content->hostLineSheet() != nullptr; }));
    HostLineView *sheet = content->hostLineSheet();
    ASSERT_TRUE(eventually([&] { return sheet->connectButton()->isEnabled(); }))
        << sheet->statusLabel()->text().toStdString();
    EXPECT_EQ(statusOf(app.studio(), 2), "live");
    EXPECT_TRUE(content->connectionBar());
    screenshot(sheet, "11-host-line-sheet");

    sheet->connectButton()->click();
    ASSERT_TRUE(eventually([&] {
        return content->content() == ContentView::Content::console && !content->hostLineSheet();
    }));
    HostConnectionBar *bar = content->connectionBar();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(eventually(
        [&] { return bar->muteButton()->isVisible() && bar->muteButton()->isEnabled(); }));
    EXPECT_EQ(bar->statusLabel()->text(), "Connected");
    screenshot(window, "12-console");

    bar->muteButton()->click();
    ASSERT_TRUE(eventually([&] { return bar->muteButton()->text() == "Unmute Me"; }));
    screenshot(window, "13-console-muted");

    // "End Show" on the console page: the end form, then back to the list.
    WebPage &console = content->consoleView()->page()->browser().page();
    runTask(console.call("setTimeout(() => document.getElementById('endshow').click(), 0);", {}));
    ASSERT_TRUE(eventually([&] { return console.url().path() == "/hostcenter/end_show.php"; }));
    QTest::qWait(300);
    runTask(console.call(
        "setTimeout(() => document.forms.namedItem('dropall').requestSubmit(), 0);", {}));
    ASSERT_TRUE(eventually([&] { return content->content() == ContentView::Content::showList; }));
    ASSERT_TRUE(eventually([&] { return !content->flow().hostLine; }));
    ASSERT_TRUE(eventually([&] { return statusOf(app.studio(), 2) == "stopped"; }));
    EXPECT_FALSE(content->connectionBar());
    screenshot(window, "15-show-ended");
    trustWebCertificateForTesting({});
}

} // namespace
