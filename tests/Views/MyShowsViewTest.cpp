/*
 * Checks MyShowsView, the list of a host's shows and meetings with a button row for each. makeShow
 * and inputsWith build shows and inputs whose open, screen and end callbacks are all set, since a
 * missing callback leaves its button disabled. The tests cover the heading chosen by show kind,
 * the elapsed-time format and its ticking from an injected clock, and the buttons and status that
 * follow each show's role, status and flags. They also check the ending and empty states, that
 * markup and ampersands from the service show as they stand, and keyboard movement through the
 * rows.
 */
#include "Views/MyShowsView.h"

#include "ShownText.h"
#include "Views/MainToolbar.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// The title is "Show <id>" and the role is host. canStart and type stay unset unless given, so
// tests can check how a missing value is read.
HostShow makeShow(qint64 id, const QString &status, std::optional<bool> canStart = std::nullopt,
                  std::optional<QString> type = std::nullopt) {
    HostShow show;
    show.id = id;
    show.title = QStringLiteral("Show %1").arg(id);
    show.status = status;
    show.role = "host";
    show.canStart = canStart;
    show.type = std::move(type);
    return show;
}

// openShow counts its calls in *opened when a counter is passed. screenShow and endShow do
// nothing, but they must be set for their buttons to enable.
MyShowsView::Inputs inputsWith(QList<HostShow> shows, int *opened = nullptr) {
    MyShowsView::Inputs inputs;
    inputs.shows = std::move(shows);
    inputs.websiteURL = "https://www.example.com/accounts/myshows.php";
    inputs.openShow = [opened](const HostShow &) {
        if (opened)
            ++*opened;
    };
    inputs.screenShow = [](const HostShow &) {};
    inputs.endShow = [](const HostShow &) {};
    return inputs;
}

TEST(MyShowsViewTest, HeadingsByKind) {
    const auto meeting = makeShow(1, "stopped", {}, "meeting");
    const auto show = makeShow(2, "stopped");
    // Only the exact type "meeting" counts as a meeting, so "Meeting" is read as a show.
    const auto other = makeShow(3, "stopped", {}, "Meeting");
    EXPECT_EQ(MyShowsView::heading({}), "My Shows");
    EXPECT_EQ(MyShowsView::heading({show, other}), "My Shows");
    EXPECT_EQ(MyShowsView::heading({meeting, meeting}), "My Meetings");
    EXPECT_EQ(MyShowsView::heading({meeting, show}), "My Shows & Meetings");
}

TEST(MyShowsViewTest, TimeInSession) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Under two minutes the time reads m:ss with the fraction dropped and negatives shown as 0:00.
    // From 120 s it reads whole minutes, and from an hour hours plus any non-zero minutes, with
    // seconds dropped.
    const std::vector<std::pair<double, QString>> cases = {
        {-5, "0:00"},
        {0, "0:00"},
        {5.9, "0:05"},
        {119, "1:59"},
        {119.99, "1:59"},
        {120, "2m"},
        {125, "2m"},
        {3600, "1h"},
        {3659, "1h"},
        {3725, "1h 2m"},
        {36000 + 60, "10h 1m"},
    };
    for (const auto &[elapsed, text] : cases)
        EXPECT_EQ(MyShowsView::timeInSession(elapsed, english), text) << elapsed;
}

TEST(MyShowsViewTest, RowTextsAndButtonsFollowTheShow) {
    HostShow screener = makeShow(1, "live", true);
    screener.role = "screener";
    HostShow noScreen = makeShow(2, "stopped", true);
    noScreen.canScreen = false;
    HostShow meeting = makeShow(3, "live", true, "meeting");
    HostShow connected = makeShow(4, "live", true);
    HostShow notStartable = makeShow(5, "stopped");
    // "Live" does not match "live", so this row reads Stopped and shows no time even with a start
    // set.
    HostShow wrongCase = makeShow(6, "Live", true);
    wrongCase.sessionStartedAt = 100;
    HostShow liveNoStart = makeShow(7, "live", false);

    MyShowsView view;
    int opened = 0;
    auto inputs = inputsWith(
        {screener, noScreen, meeting, connected, notStartable, wrongCase, liveNoStart}, &opened);
    // Show 4 is the connected one, so its primary button reads "Call Console".
    inputs.connectedShowID = 4;
    view.setInputs(inputs);

    struct Row {
        QString primary;
        bool primaryEnabled;
        QString screen;
        bool screenEnabled;
        QString end; // empty: no end button
        QString status;
    };
    // One row per show, in the order given: the screener row cannot host, the show that cannot
    // screen has that button disabled, and the show with no canStart cannot host.
    const std::vector<Row> expected = {
        {"Host Show", false, "Screen Show", true, "End Show", "In Session"},
        {"Host Show", true, "Screen Show", false, "", "Stopped"},
        {"Host Meeting", true, "Screen Meeting", true, "End Meeting", "In Session"},
        {"Call Console", true, "Screen Show", true, "", "In Session"},
        {"Host Show", false, "Screen Show", true, "", "Stopped"},
        {"Host Show", true, "Screen Show", true, "", "Stopped"},
        {"Host Show", true, "Screen Show", true, "", "In Session"},
    };
    for (int row = 0; row < int(expected.size()); ++row) {
        const Row &e = expected[size_t(row)];
        SCOPED_TRACE(row);
        EXPECT_EQ(view.primaryButton(row)->text(), e.primary);
        EXPECT_EQ(view.primaryButton(row)->isEnabled(), e.primaryEnabled);
        EXPECT_EQ(view.screenButton(row)->text(), e.screen);
        EXPECT_EQ(view.screenButton(row)->isEnabled(), e.screenEnabled);
        EXPECT_EQ(view.endButton(row) ? view.endButton(row)->text() : QString(), e.end);
        EXPECT_EQ(view.statusText(row), e.status);
        EXPECT_EQ(view.timeText(row), QString());
    }
    // Row 2's primary button calls openShow exactly once.
    view.primaryButton(2)->click();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(view.emptyState()->isHidden());
    EXPECT_EQ(view.table()->item(0, 0)->text(), "Show 1");
}

// While one show is ending, every row's buttons are disabled. Only the ending row's end button
// gets the "Ending…" name and a progress bar named for assistive technology.
TEST(MyShowsViewTest, EndingDisablesEveryRowAndMarksItsOwn) {
    MyShowsView view;
    auto inputs = inputsWith({makeShow(1, "live", true), makeShow(2, "live", true)});
    inputs.endingShowID = 2;
    view.setInputs(inputs);
    for (int row : {0, 1}) {
        EXPECT_FALSE(view.primaryButton(row)->isEnabled());
        EXPECT_FALSE(view.screenButton(row)->isEnabled());
        EXPECT_FALSE(view.endButton(row)->isEnabled());
    }
    EXPECT_EQ(view.endButton(0)->text(), "End Show");
    EXPECT_EQ(view.endButton(1)->accessibleName(), "Ending…");
    auto *spinner = view.endButton(1)->findChild<QProgressBar *>();
    ASSERT_TRUE(spinner);
    EXPECT_EQ(spinner->accessibleName(), "Ending show");
}

// The inputs carry no callbacks, so no button can be enabled, even on a live show that can start.
TEST(MyShowsViewTest, MissingActionsLeaveButtonsDisabled) {
    MyShowsView view;
    MyShowsView::Inputs inputs;
    inputs.shows = {makeShow(1, "live", true)};
    view.setInputs(inputs);
    EXPECT_FALSE(view.primaryButton(0)->isEnabled());
    EXPECT_FALSE(view.screenButton(0)->isEnabled());
    EXPECT_FALSE(view.endButton(0)->isEnabled());
}

TEST(MyShowsViewTest, TimeInSessionTicksFromTheStartAndOnlyForLiveRows) {
    double now = 1'000'000;
    // The view reads the time from the lambda, so the test moves time by changing now.
    MyShowsView view(nullptr, [&] { return now; });
    HostShow live = makeShow(1, "live", true);
    live.sessionStartedAt = now - 119;
    HostShow future = makeShow(2, "live", true);
    future.sessionStartedAt = now + 30;
    HostShow unset = makeShow(3, "live", true);
    // A start of 0 counts as unset and shows no time; a start in the future shows 0:00.
    unset.sessionStartedAt = 0;
    view.setInputs(inputsWith({live, future, unset}));
    EXPECT_EQ(view.timeText(0), "1:59");
    EXPECT_EQ(view.timeText(1), "0:00");
    EXPECT_EQ(view.timeText(2), QString());
    now += 1;
    // One more second crosses 120 s, and the view's own timer must refresh the text to "2m" within
    // 2 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.timeText(0) == "2m"; }, 2000));
}

TEST(MyShowsViewTest, EmptyListAndMessage) {
    MyShowsView view;
    auto inputs = inputsWith({});
    inputs.message = "<b>Service</b> failed.";
    view.setInputs(inputs);
    EXPECT_FALSE(view.emptyState()->isHidden());
    EXPECT_EQ(view.headingLabel()->text(), "My Shows");
    EXPECT_FALSE(view.messageLabel()->isHidden());
    EXPECT_EQ(view.messageLabel()->text(), "<b>Service</b> failed.");
    // The service's message is shown as plain text, so its tags stay visible.
    EXPECT_EQ(view.messageLabel()->textFormat(), Qt::PlainText);
    QList<QString> texts;
    for (auto *label : view.emptyState()->findChildren<QLabel *>())
        texts.append(label->text());
    EXPECT_TRUE(texts.contains("No shows or meetings found"));
    EXPECT_TRUE(texts.contains("Refresh to check this account again."));
}

} // namespace

// Titles come from the service: a tooltip shows them as they stand, markup and all.
TEST(MyShowsViewTest, TitleTooltipShowsMarkupAsText) {
    for (const QString &title : {QStringLiteral("<b>Late</b> & <i>Loud</i>"),
                                 QStringLiteral("Plain title"), QStringLiteral("a < b &amp; c")}) {
        SCOPED_TRACE(title.toStdString());
        HostShow show = makeShow(1, "stopped", true);
        show.title = title;
        MyShowsView view;
        view.setInputs(inputsWith({show}));
        QTextDocument shown;
        // Reading the tooltip back through QTextDocument gives the title only if its markup and
        // entity-like text are escaped.
        shown.setHtml(view.table()->item(0, 0)->toolTip());
        EXPECT_EQ(shown.toPlainText(), title);
    }
}

// Qt reads "&" in button texts as a mnemonic marker: every text of the toolbar and the show
// list shows its ampersands as they stand.
TEST(MyShowsViewTest, ToolbarAndListShowAmpersandsAsTheyStand) {
    const auto meeting = makeShow(1, "live", true, "meeting");
    const auto show = makeShow(2, "stopped", true);
    for (const QList<HostShow> &shows :
         {QList<HostShow>{meeting, show}, QList<HostShow>{show}, QList<HostShow>{meeting}}) {
        const QString heading = MyShowsView::heading(shows);
        SCOPED_TRACE(heading.toStdString());
        MainToolbar toolbar({});
        toolbar.setState({.administrator = true, .showBack = true, .backTitle = heading});
        auto *back = qobject_cast<QToolButton *>(toolbar.widgetForAction(toolbar.backAction()));
        ASSERT_TRUE(back);
        // The toolbar's back button must show the heading with its ampersand rather than turning
        // it into a mnemonic.
        EXPECT_EQ(shownMnemonicText(back->text()), heading);
        EXPECT_EQ(shownMnemonicText(toolbar.serverButton()->text()), "Live");

        MyShowsView view;
        auto inputs = inputsWith(shows);
        inputs.shows[0].title = "Q&A <b>night</b>";
        view.setInputs(inputs);
        EXPECT_EQ(shownRichText(view.headingLabel()->text()), heading);
        EXPECT_EQ(view.table()->item(0, 0)->text(), "Q&A <b>night</b>");
        for (QPushButton *button : view.findChildren<QPushButton *>()) {
            const QString text = button->text();
            // A button's text shows as it stands only when each literal ampersand is doubled, so
            // the shown text must equal the text with each "&&" collapsed to "&".
            EXPECT_EQ(shownMnemonicText(text), QString(text).replace("&&", "&"))
                << text.toStdString();
        }
    }
}

// The list never holds the keyboard: Tab and Shift+Tab go through the link and every row's
// buttons in reading order and on out of the list; Up and Down move between rows.
TEST(MyShowsViewTest, TabGoesThroughEveryRowAndOutAndTheArrowsMoveBetweenRows) {
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *before = new QPushButton("Before", &window);
    column->addWidget(before);
    auto *view = new MyShowsView(&window);
    column->addWidget(view);
    auto *after = new QPushButton("After", &window);
    column->addWidget(after);
    auto inputs = inputsWith({makeShow(1, "live", true), makeShow(2, "stopped"),
                              makeShow(3, "stopped", true, "meeting")});
    inputs.shows[1].canScreen = false; // a row with nothing to press: skipped
    view->setInputs(inputs);
    // A rebuild (the main window's refresh) keeps the order.
    view->setInputs(inputs);
    window.resize(1000, 600);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // Names a focused widget for the expected lists: a list button by its row and text, another
    // button by its text, a label by its shown text, anything else by its class.
    const auto name = [&](QWidget *w) -> QString {
        if (!w)
            return "none";
        for (int row = 0; row < view->table()->rowCount(); ++row)
            for (QPushButton *b :
                 {view->primaryButton(row), view->screenButton(row), view->endButton(row)})
                if (b == w)
                    return QStringLiteral("%1 %2").arg(row).arg(b->text());
        if (auto *b = qobject_cast<QPushButton *>(w))
            return b->text();
        if (auto *label = qobject_cast<QLabel *>(w))
            return shownRichText(label->text());
        return w->metaObject()->className();
    };
    // Row 1 has nothing to press and is skipped. After the last row, Tab leaves the list to
    // "After" and then wraps to "Before".
    const QStringList forward{"Open My Shows", "0 Host Show",    "0 Screen Show",
                              "0 End Show",    "2 Host Meeting", "2 Screen Meeting",
                              "After",         "Before",         "Open My Shows"};
    // The controls in the order the keys reach them.
    const auto press = [&](Qt::KeyboardModifiers modifiers, qsizetype count) {
        QStringList reached;
        // The 40-press limit stops the loop if the focus never reaches the expected count. A press
        // that leaves the focus where it was adds nothing.
        for (int i = 0; i < 40 && reached.size() < count; ++i) {
            // Shift+Tab arrives as Backtab, as from a keyboard.
            QTest::keyClick(QApplication::focusWidget(), modifiers ? Qt::Key_Backtab : Qt::Key_Tab,
                            modifiers);
            const QString now = name(QApplication::focusWidget());
            if (reached.isEmpty() || reached.last() != now)
                reached << now;
        }
        return reached.join(" | ").toStdString();
    };
    before->setFocus();
    EXPECT_EQ(press(Qt::NoModifier, forward.size()), forward.join(" | ").toStdString());
    before->setFocus();
    const QStringList backward{"After",         "2 Screen Meeting", "2 Host Meeting",
                               "0 End Show",    "0 Screen Show",    "0 Host Show",
                               "Open My Shows", "Before",           "After"};
    EXPECT_EQ(press(Qt::ShiftModifier, backward.size()), backward.join(" | ").toStdString());

    // The arrows: the same button a row down or up, the nearest one where it cannot be
    // pressed, rows without one skipped; past the ends the focus stays.
    const struct {
        const char *from;
        int key;
        const char *to;
    } moves[] = {
        {"0 Screen Show", Qt::Key_Down, "2 Screen Meeting"},
        {"2 Screen Meeting", Qt::Key_Down, "2 Screen Meeting"},
        {"2 Screen Meeting", Qt::Key_Up, "0 Screen Show"},
        {"0 Screen Show", Qt::Key_Up, "0 Screen Show"},
        {"0 End Show", Qt::Key_Down, "2 Screen Meeting"},
    };
    for (const auto &m : moves) {
        SCOPED_TRACE(m.from);
        QWidget *start = nullptr;
        for (QPushButton *b : view->findChildren<QPushButton *>())
            if (name(b) == m.from)
                start = b;
        ASSERT_TRUE(start);
        start->setFocus();
        QTest::keyClick(start, Qt::Key(m.key));
        EXPECT_EQ(name(QApplication::focusWidget()), m.to);
    }
}
