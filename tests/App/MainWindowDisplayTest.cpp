#include "DisplayScreenshot.h"
#include "HostVRNApp.h"
#include "MainWindow.h"
#include "StudioStandIn.h"
#include "Views/AboutView.h"
#include "Views/AdminServerChoiceView.h"
#include "Views/ContentView.h"
#include "Views/MainToolbar.h"
#include "Views/MyShowsView.h"
#include "Views/SignInView.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// Selecting all before typing makes the keys replace what the field already holds, so typing the
// administrator's name later does not append to the earlier host's name.
void typeInto(QLineEdit *field, const QString &text) {
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
    QTest::keyClicks(field, text);
}

TEST(MainWindowDisplayTest, SignInShowListServerChoiceAndAbout) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb")
        << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    ASSERT_EQ(ServiceStandIn::certificateError(), QString());
    StudioStandIn service;
    const double now = double(QDateTime::currentSecsSinceEpoch());
    QJsonObject live = StudioStandIn::show(1, "Morning Call-In", "live");
    live["can_start"] = true;
    // 3725 seconds is one hour, two minutes and five seconds before now, so the list shows a
    // session that has been running for over an hour.
    live["session_started_at"] = now - 3725;
    QJsonObject meeting = StudioStandIn::show(2, "Board Meeting");
    meeting["type"] = "meeting";
    meeting["can_start"] = true;
    QJsonObject screening = StudioStandIn::show(3, "Late Night Talk", "live");
    screening["role"] = "screener";
    // 65 seconds is one minute and five seconds, a running time under an hour to set beside the
    // other live show.
    screening["session_started_at"] = now - 65;
    service.production.setShows("host-production", {live, meeting, screening});

    HostVRNApp app({.defaults = *service.defaults,
                    .secrets = service.keyring,
                    .makeEngine = &StudioStandIn::makeEngine});
    app.finishLaunching();
    MainWindow *window = app.newMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    SignInView *form = window->content()->signInView();
    screenshot(window, "01-sign-in");

    // A rejected sign-in shows the service's text in red.
    typeInto(form->usernameField(), "host@example.com");
    // Return in the username field has to move focus to the password field, and the next assertion
    // checks that it did.
    QTest::keyClick(form->usernameField(), Qt::Key_Return);
    ASSERT_TRUE(form->passwordField()->hasFocus());
    QTest::keyClicks(form->passwordField(), "wrong");
    QTest::keyClick(form->passwordField(), Qt::Key_Return);
    // The form is disabled while the request runs, so the test waits for both the message and the
    // form to be usable again before taking the picture.
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return app.studio().message().has_value(); }));
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return form->isEnabled(); }));
    screenshot(window, "02-sign-in-rejected");

    QTest::keyClicks(form->passwordField(), "secret");
    QTest::keyClick(form->passwordField(), Qt::Key_Return);
    // Waits both for the signed-in screen and for all three shows to be listed, so the screenshot
    // is never taken of a list that is still filling in.
    ASSERT_TRUE(StudioStandIn::waitUntil([&] {
        return window->content()->screen() == ContentView::Screen::signedIn &&
               window->content()->showsView()->inputs().shows.size() == 3;
    }));
    EXPECT_EQ(window->content()->showsView()->headingLabel()->text(), "My Shows & Meetings");
    screenshot(window, "03-show-list");

    // Tabbing through the list shows where the keyboard is, in Fusion and the plain style.
    MyShowsView *list = window->content()->showsView();
    // Focus starts on the first row's screen button, and one Tab must land on another push button
    // inside the list.
    list->screenButton(0)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto *focused = qobject_cast<QPushButton *>(QApplication::focusWidget());
    ASSERT_TRUE(focused);
    EXPECT_TRUE(list->isAncestorOf(focused)) << focused->text().toStdString();
    screenshot(window, "03a-show-list-focus-fusion");
    // The current style name is kept and set back after the Windows picture, so later screenshots
    // are drawn in the same style as before.
    const QString style = QApplication::style()->name();
    QApplication::setStyle(QStringLiteral("Windows"));
    screenshot(window, "03b-show-list-focus-windows");
    QApplication::setStyle(style);

    // Every stop of Tab from the tool bar round the list and back, one picture each.
    QWidget *setup =
        window->content()->toolbar()->widgetForAction(window->content()->toolbar()->setupAction());
    setup->setFocus(Qt::TabFocusReason);
    screenshot(window, "03c-tab-00");
    // There are at most 16 presses, and file names are padded to two digits, so press 3 saves
    // "03c-tab-03". The loop stops early once focus is back on Setup, and the check after it fails
    // if 16 presses never get there.
    for (int press = 1; press <= 16; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        screenshot(window, QStringLiteral("03c-tab-%1").arg(press, 2, 10, QLatin1Char('0')));
        if (QApplication::focusWidget() == setup)
            break;
    }
    EXPECT_EQ(QApplication::focusWidget(), setup);

    // The administrator: server choice, then the switch sheet.
    window->content()->toolbar()->signOutAction()->trigger();
    ASSERT_TRUE(StudioStandIn::waitUntil(
        [&] { return window->content()->screen() == ContentView::Screen::signIn; }));
    typeInto(form->usernameField(), "admin");
    typeInto(form->passwordField(), "adminpw");
    QTest::keyClick(form->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(StudioStandIn::waitUntil(
        [&] { return window->content()->screen() == ContentView::Screen::serverChoice; }));
    screenshot(window, "04-server-choice");
    // The test waits for the studio to be signed in and no longer busy before it presses the
    // server button, which opens the switch sheet.
    window->content()->serverChoiceView()->continueButton()->click();
    ASSERT_TRUE(
        StudioStandIn::waitUntil([&] { return app.studio().signedIn() && !app.studio().busy(); }));
    window->content()->toolbar()->serverButton()->click();
    ASSERT_TRUE(window->content()->serverSwitchView());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->content()->serverSwitchView()));
    screenshot(window->content()->serverSwitchView(), "05-server-switch");
    // Rejecting the sheet closes it before the About window is opened.
    window->content()->serverSwitchView()->reject();

    window->aboutAction()->trigger();
    QWidget *about = app.windows().window(HostVRNApp::aboutWindow);
    ASSERT_TRUE(about);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    screenshot(about, "06-about");
    auto *aboutView = about->findChild<AboutView *>();
    ASSERT_TRUE(aboutView);
    // Index 3 is the fourth notice toggle; the focus loop below looks for this same toggle.
    aboutView->noticeToggles().at(3)->click();
    screenshot(about, "07-about-notice-open");
    // The groups show keyboard focus too.
    for (int tab = 0; tab < 20 && QApplication::focusWidget() != aboutView->noticeToggles().at(3);
         ++tab)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : about,
                        Qt::Key_Tab);
    // The loop above presses Tab at most 20 times, and sends the key to the About window whenever
    // no widget has focus.
    EXPECT_EQ(QApplication::focusWidget(), aboutView->noticeToggles().at(3));
    screenshot(about, "08-about-focus");
}

} // namespace
