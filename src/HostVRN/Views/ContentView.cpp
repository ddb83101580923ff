/*
 * Runs one window's whole host flow: a root stack switches between sign-in, an administrator's
 * server choice and the signed-in page, where a toolbar sits above a content stack holding the
 * show list, a start page, a screener page or the call console. The record of what the host is
 * doing is the flow state plus a few opening and ending fields: the show being started, screened
 * or ended, the host line, the video connection and any local audio session. updateFlow derives
 * every widget, sheet and bar from that record in a fixed order. It also publishes this window's
 * claim on the shared program engine to ProgramSessions, which refuses other windows while it is
 * held. Openings and closings run as coroutines that hold a QPointer to the view and check it
 * after every wait. Session and connection changes arrive queued and are folded into the record by
 * runReactions, which calls updateFlow again.
 */
#include "ContentView.h"

#include "AdminServerChoiceView.h"
#include "BackgroundHostAudio.h"
#include "CallConsoleView.h"
#include "ConsoleDumpBar.h"
#include "HostConnectionBar.h"
#include "HostLineView.h"
#include "HostVideoWindowView.h"
#include "LiveSessionQuestion.h"
#include "MainToolbar.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/CameraController.h"
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramSessions.h"
#include "Models/StudioModel.h"
#include "MyShowsView.h"
#include "ScreenerSetupView.h"
#include "ServerSwitchView.h"
#include "Services/HostLineSession.h"
#include "Services/NativeProgramAudio.h"
#include "SessionCommands.h"
#include "ShowBrowserView.h"
#include "SignInView.h"
#include "StartShowView.h"
#include "VideoConnectionBar.h"
#include "VideoSetupView.h"
#include "WindowBehaviour.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

namespace {

// One pass of the refresh loop: refresh, then sleep before the next pass. A pass that
// finds its generation outdated ends the loop.
QCoro::Task<> refreshPass(QPointer<ContentView> view, QPointer<StudioModel> studio,
                          std::function<bool()> current, std::function<void()> scheduleNext) {
    // With the studio gone there is nothing to refresh, and no further pass is scheduled, so the
    // loop stops here.
    if (!studio)
        co_return;
    // The whole refresh is awaited before the next pass is scheduled, so passes never overlap: the
    // next timer starts only after this refresh has finished.
    QCoro::Task<> refreshing = studio->refreshShows();
    co_await refreshing;
    // Either the view went during the refresh, or the scene went inactive and bumped the
    // generation. For example, a loop started at generation 3 whose window was minimised meanwhile
    // (now 4) finds current() false and schedules nothing.
    if (view && current())
        scheduleNext();
}

// Used as the screener page's step before it connects; a camera controller that has been destroyed
// meanwhile is skipped through the QPointer.
QCoro::Task<> stopCamera(QPointer<CameraController> camera) {
    if (camera)
        co_await camera->stop();
}

} // namespace

// A widget goes only after the event that asked for it: the pages call back from inside
// their own handlers. What is still waiting goes with this view.
void ContentView::dropLater(QWidget *widget) {
    // A null widget is ignored, so callers may hand over a QPointer that was already cleared.
    if (!widget)
        return;
    // Hidden and unparented at once, so it leaves its stack or layout right away while the
    // deletion itself waits for the event loop.
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
    // Entries whose deleteLater has already run are null by now; pruning them keeps the list to
    // widgets still waiting, which the destructor deletes directly.
    std::erase_if(m_dropped, [](const QPointer<QWidget> &w) { return w.isNull(); });
    m_dropped.emplace_back(widget);
}

// The end page runs this script. If the page has no 'dropall' form and its text already says the
// show is offline or ended, it returns quietly. Otherwise it needs the form with a confirmYN field
// set to '1' and submits it through the form's submit input. Anything else throws, and the error's
// message reaches endPageFailed through runEndScript.
const QString ContentView::endScript = QStringLiteral(R"js(
const form = document.forms.namedItem('dropall');
const body = document.body ? document.body.innerText : '';
if (!form && /is now offline|session ended/i.test(body))
    return;
const confirm = form ? form.elements.namedItem('confirmYN') : null;
if (!form || !confirm || confirm.value !== '1')
    throw new Error('The session could not be ended. Refresh and try again.');
const submitter = Array.from(form.getElementsByTagName('input'))
    .find((input) => input.type === 'submit');
form.requestSubmit(submitter);
)js");

// Fills in the services the caller left empty, then builds the bar place, the root stack and the
// signed-in column. It wires the studio's signals into updateScreen, updateFlow and updateToolbar,
// and ends by showing the first screen.
ContentView::ContentView(StudioModel &studio, OpenWindowAction openWindow, MainThreadTimers &timers,
                         QWidget *parent, Services services)
    : QWidget(parent), m_studio(studio), m_openWindow(std::move(openWindow)), m_timers(timers),
      m_services(std::move(services)) {
    if (!m_services.makeSession) {
        MainThreadTimers *sessionTimers = &m_timers;
        // The default factory captures only the timers' address, not the view. The sessions it
        // makes therefore reach nothing of this window besides the timers.
        m_services.makeSession =
            [sessionTimers](BackendClient::Server server, std::optional<qint64> showID,
                            std::optional<QString> token, AudioSetupPreferences &preferences,
                            ProgramMediaEngine &program) {
                HostLineSession::Services services;
                // The session uses the audio system of the engine it is handed, so a screener's
                // own engine (see screenShow) gets its own audio system rather than the program's.
                services.audioSystem = program.audio().audioSystem();
                services.timers = sessionTimers;
                return std::make_shared<HostLineSession>(server, showID, token, preferences,
                                                         program, std::move(services));
            };
    }
    // The feed format is remembered with the studio's own settings.
    if (!m_services.video.defaults)
        m_services.video.defaults = &m_studio.defaults();
    // Without a window factory from the caller, each video connection presents itself in a
    // HostVideoWindowView built around it.
    if (!m_services.video.makeWindow)
        m_services.video.makeWindow = [](HostVideoConnection &connection) {
            return std::make_unique<HostVideoWindowView>(connection);
        };
    // The column puts m_barPlace above the root stack. The video bar and the connection bar are
    // added there, so they sit above whichever screen is showing.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_barPlace = new QVBoxLayout;
    m_barPlace->setSpacing(0);
    column->addLayout(m_barPlace);
    // The root stack holds the sign-in page and the signed-in page for the view's lifetime; the
    // server choice page is added only while it is shown.
    m_root = new QStackedWidget(this);
    column->addWidget(m_root);

    m_signIn = new SignInView(m_studio, m_root);
    m_root->addWidget(m_signIn);

    m_signedIn = new QWidget(m_root);
    auto *signedInColumn = new QVBoxLayout(m_signedIn);
    signedInColumn->setContentsMargins(0, 0, 0, 0);
    signedInColumn->setSpacing(0);
    // The toolbar only reports its buttons. Every action comes back into this view, and the state
    // it shows is pushed by updateToolbar.
    m_toolbar = new MainToolbar({.switchServer = [this] { openServerSwitch(); },
                                 .back = [this] { back(); },
                                 // In the console it configures the delay instead.
                                 .setup =
                                     [this] {
                                         if (!m_flow.showingConsole)
                                             openMediaSetup(false);
                                         else if (m_openWindow)
                                             m_openWindow(QStringLiteral("dump-delay-settings"));
                                     },
                                 .refresh = [this] { refreshShows(); },
                                 .signOut = [this] { requestSignOut(); }},
                                m_signedIn);
    signedInColumn->addWidget(m_toolbar);
    // The show list stays in the content stack for good. The start, screener and console pages are
    // added and dropped by updateContent and updateScreenerView as the flow changes.
    m_content = new QStackedWidget(m_signedIn);
    m_shows = new MyShowsView(m_content);
    m_content->addWidget(m_shows);
    signedInColumn->addWidget(m_content, 1);
    m_root->addWidget(m_signedIn);

    // Session pages and the end page run here, out of sight.
    m_hidden = new QWidget(this);
    // A real, shown child, so the holders and the end page placed in it live and load. At 1 by 1
    // and ignoring the mouse, the host never sees or clicks them.
    m_hidden->setGeometry(0, 0, 1, 1);
    m_hidden->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Nor does the keyboard reach them: Tab would vanish into a page nobody sees.
    m_hidden->setEnabled(false);
    // Lowered beneath the column's widgets, so the stack covers the pixel it occupies.
    m_hidden->lower();

    // Account and server-choice changes can change the screen itself. updateScreen picks it and
    // then runs updateFlow.
    connect(&m_studio, &StudioModel::accountChanged, this, &ContentView::updateScreen);
    connect(&m_studio, &StudioModel::awaitingServerChoiceChanged, this, &ContentView::updateScreen);
    // The table is rebuilt only when what it shows changes; the toolbar follows busy too.
    for (auto signal : {&StudioModel::serverChanged, &StudioModel::selectedShowIDChanged,
                        &StudioModel::tokenChanged})
        connect(&m_studio, signal, this, &ContentView::updateFlow);
    // A message written since takes the place of this window's refusal.
    connect(&m_studio, &StudioModel::messageChanged, this, [this] {
        // A newer studio message replaces both this window's refusal and its ended notice, which
        // updateSignedIn would otherwise show ahead of the message.
        if (m_studio.message()) {
            m_studio.sessions().clearRefusal(this);
            m_endedNotice.reset();
        }
        updateFlow();
    });
    // reactToShows first brings the flow in line with the new list, ending flows whose show
    // stopped and closing what went off the air. updateFlow then rebuilds from that adjusted
    // state.
    connect(&m_studio, &StudioModel::showsChanged, this, [this] {
        reactToShows();
        updateFlow();
    });
    // Busy affects only the toolbar (through canSwitchServer), so it skips the full updateFlow.
    connect(&m_studio, &StudioModel::busyChanged, this, &ContentView::updateToolbar);
    // Another window's flow took or left the engine: the server switch and refusals follow.
    connect(&m_studio.sessions(), &ProgramSessions::changed, this, &ContentView::updateFlow,
            Qt::QueuedConnection);
    // Whoever ends this window's screening asks while a caller is on the screener's line.
    m_studio.sessions().setScreenerLine(
        this, [this] { return m_screenerView && m_screenerView->callerOnLine(); });
    // Picks the first screen, which also runs the first updateFlow.
    updateScreen();
}

// Tears down in dependency order: widgets whose callbacks reach into the view go first, then this
// window's entries in the shared sessions registry, then the video connection, the audio holders
// and the widgets still waiting for deletion.
ContentView::~ContentView() {
    // Sheets and pages first: their callbacks reach into this view.
    delete m_setupSheet;
    // Deleted through their QPointers: any that has already gone is null, and deleting null does
    // nothing.
    delete m_hostLineSheet;
    delete m_startView;
    delete m_screenerView;
    delete m_consoleView;
    delete m_endPage;
    delete m_connectionBar;
    delete m_videoBar;
    *m_destroying = true;
    // The engine is free for the other windows; nothing of the studio reaches back here.
    disconnect(&m_studio, nullptr, this, nullptr);
    // With the studio's signals and the registry's signals disconnected, nothing called below can
    // start another updateFlow on a half-destroyed view.
    disconnect(&m_studio.sessions(), nullptr, this, nullptr);
    // Clears this window's refusal, its claim on the engine (an empty holding) and its
    // screener-line callback, so other windows neither refuse on it nor call into it.
    m_studio.sessions().clearRefusal(this);
    m_studio.sessions().update(this, std::nullopt);
    m_studio.sessions().setScreenerLine(this, nullptr);
    // Reset after m_destroying is set, so the connection's deleter deletes it at once instead of
    // through deleteLater.
    m_flow.videoConnection.reset();
    // Each holder is deleted directly rather than dropped later; going with it shuts its session
    // down, the same as in updateHiddenViews.
    for (auto &[session, holder] : m_holders)
        delete holder;
    // Widgets queued by dropLater that have not been deleted yet go now. Entries already deleted
    // hold null, and deleting null does nothing.
    for (const QPointer<QWidget> &widget : m_dropped)
        delete widget.data();
}

// Signed in wins over an open server choice; the choice applies only before sign-in.
ContentView::Screen ContentView::screen() const {
    if (m_studio.signedIn())
        return Screen::signedIn;
    if (m_studio.awaitingServerChoice())
        return Screen::serverChoice;
    return Screen::signIn;
}

bool ContentView::canSwitchServer() const {
    // Switching also needs no other window to be holding the engine, since a switch would pull the
    // server out from under that window's session.
    return m_flow.canSwitchServer(m_studio.busy()) && !m_studio.sessions().heldByOther(this);
}

// Shows the root page that screen() calls for, making or deleting the server choice page as
// needed, then updates the flow for it.
void ContentView::updateScreen() {
    const Screen now = screen();
    // The choice starts at production each time it is shown.
    if (now != Screen::serverChoice && m_serverChoice)
        delete m_serverChoice;
    switch (now) {
    case Screen::signIn:
        m_root->setCurrentWidget(m_signIn);
        break;
    case Screen::serverChoice:
        if (!m_serverChoice) {
            m_serverChoice = new AdminServerChoiceView(m_studio, m_root);
            m_root->addWidget(m_serverChoice);
        }
        m_root->setCurrentWidget(m_serverChoice);
        break;
    case Screen::signedIn:
        m_root->setCurrentWidget(m_signedIn);
        break;
    }
    // The signed-in page's content, bars and sheets depend on the screen, so the whole flow
    // follows.
    updateFlow();
}

void ContentView::updateToolbar() {
    const bool administrator =
        m_studio.account() && StudioModel::isAdministrator(m_studio.account()->id);
    // Back shows while a start page or the console is in view; back() clears both and returns to
    // the list that backTitle names.
    m_toolbar->setState({.administrator = administrator,
                         .server = m_studio.server(),
                         .canSwitchServer = canSwitchServer(),
                         .showBack = m_flow.startingShow.has_value() || m_flow.showingConsole,
                         .backTitle = MyShowsView::heading(m_studio.shows()),
                         .showingConsole = m_flow.showingConsole});
}

void ContentView::orderTabs() {
    // As the window is seen: the connection bar, the tool bar, then what it shows; in the
    // console the dump bar above the page, whatever the page made since.
    QList<QWidget *> parts{m_videoBar, m_connectionBar, m_toolbar};
    // The console view can exist without being current (another content is showing); only the
    // current one's dump bar and page join the order.
    if (m_consoleView && m_content->currentWidget() == m_consoleView)
        parts << m_consoleView->dumpBar() << m_consoleView->page();
    else
        parts << m_content->currentWidget();
    WindowBehaviour::orderTabs(parts);
}

// Refreshes the toolbar, then hands the show list its inputs only when one of them differs from
// what it has. Each row's actions are deferred so a click never rebuilds the table under itself.
void ContentView::updateSignedIn() {
    updateToolbar();
    const std::optional<qint64> connectedHere = connectedShowID();
    // One program per application: a show connected in any window is connected here too.
    const std::optional<qint64> onAirShowID =
        connectedHere ? connectedHere : m_studio.sessions().liveShowID();
    const QString websiteURL =
        BackendClient::rawValue(m_studio.server()) + QStringLiteral("/accounts/myshows.php");
    const std::optional<qint64> endingShowID =
        m_flow.endingShow ? std::optional(m_flow.endingShow->id) : std::nullopt;
    // A refusal shows only in the window that was refused.
    std::optional<QString> message = m_studio.sessions().refusal(this);
    if (!message)
        message = m_endedNotice;
    if (!message)
        message = m_studio.message();
    const MyShowsView::Inputs &shown = m_shows->inputs();
    // openShow is empty only before the first setInputs, so the first call always builds. After
    // that an unchanged set of inputs returns early and keeps the table as it is.
    if (shown.openShow && shown.shows == m_studio.shows() && shown.websiteURL == websiteURL &&
        shown.message == message && shown.connectedShowID == connectedHere &&
        shown.onAirShowID == onAirShowID && shown.endingShowID == endingShowID)
        return;
    // A row's button starts its action after its click: the table may be rebuilt by it.
    QPointer<ContentView> self(this);
    // Wraps a member function as a row callback that runs on the next event loop turn, and only if
    // the view is still there then.
    const auto later = [self](void (ContentView::*operation)(const HostShow &)) {
        return [self, operation](const HostShow &show) {
            QTimer::singleShot(0, self, [self, operation, show] {
                if (self)
                    (self->*operation)(show);
            });
        };
    };
    m_shows->setInputs({.shows = m_studio.shows(),
                        .websiteURL = websiteURL,
                        .message = message,
                        .connectedShowID = connectedHere,
                        .onAirShowID = onAirShowID,
                        .screenShow = m_services.makeEngine
                                          ? later(&ContentView::screenShow)
                                          : std::function<void(const HostShow &)>(),
                        .openShow = later(&ContentView::openShow),
                        .endingShowID = endingShowID,
                        .endShow = later(&ContentView::requestEndShow)});
}

std::optional<qint64> ContentView::connectedShowID() const {
    // A video connection that has connected takes precedence over the host line; otherwise the
    // line counts only once its session is connected.
    if (m_flow.videoConnected())
        return m_flow.videoConnection->show().id;
    if (m_flow.hostLine && m_flow.hostLine->session->connected())
        return m_flow.hostLine->show.id;
    return std::nullopt;
}

void ContentView::back() {
    // Clearing both the start page and the console flag leaves content() at the show list.
    m_flow.startingShow.reset();
    m_flow.showingConsole = false;
    updateFlow();
}

void ContentView::refreshShows() {
    // Started and not awaited: the refresh runs on by itself and its results arrive through
    // showsChanged.
    QCoro::Task<> refreshing = m_studio.refreshShows();
    Q_UNUSED(refreshing);
}

void ContentView::openServerSwitch() {
    // Only one switch dialog at a time, and none while a session would forbid it.
    if (!canSwitchServer() || m_serverSwitch)
        return;
    QString login = m_studio.username();
    // The account's email stands in when the studio keeps no username.
    if (login.isEmpty() && m_studio.account())
        login = m_studio.account()->email;
    m_flow.showingServerSwitch = true;
    m_serverSwitch = new ServerSwitchView(m_studio, m_studio.server(), login, this);
    // Deleted later because finished is emitted from inside the dialog itself; clearing the
    // QPointer lets the next request open a new one.
    connect(m_serverSwitch, &QDialog::finished, this, [this] {
        m_flow.showingServerSwitch = false;
        if (m_serverSwitch)
            m_serverSwitch->deleteLater();
        m_serverSwitch.clear();
        updateFlow();
    });
    // open() shows the dialog window-modal and returns at once; the rest happens in the finished
    // handler.
    m_serverSwitch->open();
}

void ContentView::requestSignOut() {
    // The question may be answered after the view has gone, hence the QPointer check before
    // signing out.
    const auto signingOut = [self = QPointer<ContentView>(this)] {
        if (!self)
            return;
        QCoro::Task<> task = self->signOut();
        Q_UNUSED(task);
    };
    // Signing out ends every caller's line, in whichever window: the host is asked first.
    const ProgramSessions &sessions = m_studio.sessions();
    if (!sessions.callerOnLine()) {
        signingOut();
        return;
    }
    // A question already open is left alone rather than opened twice.
    if (m_signOutQuestion)
        return;
    // The extra text appears only when it is a screener's caller who would be dropped.
    m_signOutQuestion = LiveSessionQuestion::open(
        window(), QStringLiteral("End the live session and sign out?"), QStringLiteral("Sign Out"),
        signingOut,
        sessions.screenerCallerOnLine() ? LiveSessionQuestion::screenerCallerDropped : QString());
}

// Asks only while a caller is on this window's screener line; otherwise the screening closes at
// once.
void ContentView::requestCloseScreening() {
    const auto closing = [self = QPointer<ContentView>(this)] {
        if (self)
            self->closeScreening();
    };
    if (!m_studio.sessions().screenerCallerOnLine(this)) {
        closing();
        return;
    }
    if (m_screeningQuestion)
        return;
    m_screeningQuestion = LiveSessionQuestion::open(
        window(), QStringLiteral("End the live session and close the screening?"),
        QStringLiteral("Close"), closing, LiveSessionQuestion::screenerCallerDropped);
}

void ContentView::closeScreening() {
    // Dropping the session takes its hidden page, which shuts it down.
    m_flow.screeningShow.reset();
    m_flow.screenerAudio.reset();
    updateFlow();
}

// Signs out only after every session has closed: other windows' first, then this window's. It
// checks the view after each wait, clears the flow and signs the studio out.
QCoro::Task<> ContentView::signOut() {
    QPointer<ContentView> self(this);
    // A line or a connection still being opened gives up rather than open on the session
    // this ends, whichever wait finishes first.
    m_signingOut = true;
    // Another window's sessions close first: none outlives the signed-in session.
    if (m_studio.sessions().heldByOther(this)) {
        // Waits for the holding window's own close callback (closeSessionsOf) before closing
        // anything here.
        co_await m_studio.sessions().closeHeld();
        if (!self)
            co_return;
    }
    co_await closeSessions();
    if (!self)
        co_return;
    // The flow is cleared and published while the studio still has the session; a second
    // updateFlow follows once the studio has signed out and the flag is down.
    m_flow.resetForSignOut();
    m_endedNotice.reset();
    updateFlow();
    m_studio.signOut();
    m_signingOut = false;
    updateFlow();
}

// Closes this window's sessions in a fixed order and waits for each: the video connection at once,
// then the host line's shutdown, the camera, the local audio session, and finally the line's
// presentation.
QCoro::Task<> ContentView::closeSessions() {
    QPointer<ContentView> self(this);
    // Every session closes in order before the studio model forgets the session.
    if (m_flow.hostLine)
        m_endingHere = m_flow.hostLine->session.get();
    if (m_flow.videoConnection) {
        m_flow.videoConnection->close();
        m_flow.videoConnection.reset();
        updateFlow();
    }
    if (m_flow.hostLine) {
        // A local copy keeps the session alive through the wait, even if the flow drops its own
        // pointer meanwhile.
        const std::shared_ptr<HostLineSession> line = m_flow.hostLine->session;
        co_await line->shutdown();
        if (!self)
            co_return;
    }
    if (CameraController *camera = m_studio.camera()) {
        co_await camera->stop();
        if (!self)
            co_return;
    }
    if (const std::shared_ptr<HostLineSession> local = m_flow.localAudio) {
        co_await local->shutdown();
        if (!self)
            co_return;
        m_flow.localAudio.reset();
    }
    // Checked again after the waits, since a close task or reaction may have dropped the line
    // meanwhile.
    if (m_flow.hostLine) {
        m_flow.showingHostLine = false;
        m_flow.showingConsole = false;
        m_flow.hostLine.reset();
    }
    updateFlow();
}

// Watches the top-level window for minimise and visibility changes, moving the filter when the
// view lands in another window. The studio's restore starts once, on the first show.
void ContentView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (m_watchedWindow != window()) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = window();
        m_watchedWindow->installEventFilter(this);
    }
    updateSceneActive();
    // The flag keeps later shows from restoring again; the task is not awaited.
    if (!m_restoreStarted) {
        m_restoreStarted = true;
        QCoro::Task<> restoring = m_studio.restore();
        Q_UNUSED(restoring);
    }
}

void ContentView::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    updateSceneActive();
}

// Tabs are reordered on the next turn when the console's page gains a child, because the page
// makes the widget it renders in after it loads.
bool ContentView::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::ChildAdded && m_consoleView &&
        watched == m_consoleView->page()->pageWidget())
        QTimer::singleShot(0, this, [self = QPointer<ContentView>(this)] {
            if (self)
                self->orderTabs();
        });
    // The window's state changes and its own show and hide decide whether the refresh loop runs.
    if (watched == m_watchedWindow &&
        (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Show ||
         event->type() == QEvent::Hide))
        updateSceneActive();
    // Events pass on untouched; the filter only observes.
    return QWidget::eventFilter(watched, event);
}

void ContentView::keyPressEvent(QKeyEvent *event) {
    // A button outside a dialog leaves Return to its parents: it comes here.
    const bool enter = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                       !(event->modifiers() & ~Qt::KeypadModifier);
    auto *button = qobject_cast<QAbstractButton *>(QApplication::focusWidget());
    // Only a usable button inside this view is clicked, so Return never presses a button in
    // another window or a hidden one.
    if (enter && button && isAncestorOf(button) && button->isEnabled() &&
        button->isVisible()) {
        button->animateClick();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Runs the refresh loop only while the view is visible and its window is not minimised. Each
// change of state starts a new generation.
void ContentView::updateSceneActive() {
    const bool active = isVisible() && !window()->isMinimized();
    // No change means the loop already matches, so a running loop is not restarted.
    if (active == m_sceneActive)
        return;
    m_sceneActive = active;
    // The pending timer handle is dropped, and the bumped generation makes any pass still
    // refreshing schedule nothing. Example: shown at generation 5, minimised makes 6, restored
    // makes 7 and starts a fresh loop for 7.
    m_refreshTimer.reset();
    const quint64 generation = ++m_refreshGeneration;
    if (active)
        startRefreshLoop(generation);
}

// Each pass refreshes, then arms one timer for refreshInterval that starts the next pass if the
// generation is still the same.
void ContentView::startRefreshLoop(quint64 generation) {
    QPointer<ContentView> self(this);
    QCoro::Task<> pass = refreshPass(
        self, &m_studio,
        [self, generation] { return self && self->m_refreshGeneration == generation; },
        [self, generation] {
            // scheduleNext is called only after current() has confirmed self, so self is valid
            // here; the timer callback checks again because the view may go before it fires.
            self->m_refreshTimer = self->m_timers.after(refreshInterval, [self, generation] {
                if (self && self->m_refreshGeneration == generation)
                    self->startRefreshLoop(generation);
            });
        });
    Q_UNUSED(pass);
}

// --- the show flow -------------------------------------------------------------------

ContentView::Content ContentView::content() const {
    // Every content other than the list needs the token. The order decides: screening wins over a
    // start page, which wins over the console.
    const bool token = m_studio.token().has_value();
    // A screening needs both the show and its audio session; closeScreening clears both.
    if (m_flow.screeningShow && token && m_flow.screenerAudio)
        return Content::screening;
    if (m_flow.startingShow && token)
        return Content::starting;
    if (m_flow.showingConsole && m_studio.selectedShow() && token)
        return Content::console;
    return Content::showList;
}

const HostShow *ContentView::listedShow(qint64 id) const {
    // The pointer points into the studio's list and stays valid only until the shows change.
    for (const HostShow &show : m_studio.shows()) {
        if (show.id == id)
            return &show;
    }
    return nullptr;
}

HostShow ContentView::freshCopy(const HostShow &show) const {
    const HostShow *listed = listedShow(show.id);
    // Prefers the list's newer copy of the show; a show no longer listed keeps the copy given.
    return listed ? *listed : show;
}

StartShowView *ContentView::startView() const {
    return m_startView;
}

ScreenerSetupView *ContentView::screenerView() const {
    return m_screenerView;
}

CallConsoleView *ContentView::consoleView() const {
    return m_consoleView;
}

HostConnectionBar *ContentView::connectionBar() const {
    return m_connectionBar;
}

VideoConnectionBar *ContentView::videoBar() const {
    return m_videoBar;
}

HostLineView *ContentView::hostLineSheet() const {
    return m_hostLineSheet;
}

ShowBrowserView *ContentView::endPage() const {
    return m_endPage;
}

BackgroundHostAudio *ContentView::backgroundHolder(const HostLineSession *session) const {
    const auto found = m_holders.find(session);
    // Null when there is no holder, or when the holder has already been deleted (a QPointer reads
    // null then).
    return found == m_holders.end() ? nullptr : found->second.data();
}

// Brings every part of the window in line with the flow. The claim is published first, so the
// parts that follow see this window's current claims, and the bars and content exist before the
// tab order is set. Reactions are scheduled last, to compare connection states after this pass.
void ContentView::updateFlow() {
    publishSessions();
    updateHiddenViews();
    updateEndPage();
    updateContent();
    updateConnectionBar();
    updateSignedIn();
    orderTabs();
    updateSetupSheet();
    updateHostLineSheet();
    scheduleReactions();
}

// Claims the engine for a session being opened: published before the opening first waits,
// and released on every way out of it, also when the task ends early or its view goes.
class ContentView::OpeningClaim {
public:
    // Sets the given opening field (m_openingLine or m_openingVideo) to the show and publishes at
    // once, before the task's first wait, so another window is refused meanwhile.
    OpeningClaim(ContentView *view, std::optional<HostShow> ContentView::*opening,
                 const HostShow &show)
        : m_view(view), m_opening(opening) {
        (view->*opening) = show;
        view->publishSessions();
    }
    // If the task already cleared the field itself, or the view has gone, there is nothing to
    // release and nothing to publish again.
    ~OpeningClaim() {
        if (!m_view || !(m_view->*m_opening))
            return;
        (m_view->*m_opening).reset();
        m_view->publishSessions();
    }
    OpeningClaim(const OpeningClaim &) = delete;
    OpeningClaim &operator=(const OpeningClaim &) = delete;

private:
    // A QPointer, because the task holding the claim may outlive the view it was opened on.
    QPointer<ContentView> m_view;
    // A pointer to member, so one claim type serves both the line and the video openings.
    std::optional<HostShow> ContentView::*m_opening;
};

bool ContentView::refusedByOther(std::optional<qint64> wantedShowID) {
    // True when the registry refused this window for the wanted show; the flow is then updated so
    // the refusal shows in the list.
    if (!m_studio.sessions().refuseOther(this, wantedShowID))
        return false;
    updateFlow();
    return true;
}

// Gathers this window's sessions into a single holding for the registry. The first present session
// names it, and each later one can only raise live.
void ContentView::publishSessions() {
    std::optional<ProgramSessions::Holding> holding;
    // Example: a connected video call for show 4 plus a local audio session gives a holding named
    // after show 4, live, with show ID 4; the local audio adds nothing but keeps live as it is.
    const auto hold = [&](const QString &name, bool live, std::optional<qint64> showID) {
        if (!holding)
            holding = ProgramSessions::Holding{
                name, live, [self = QPointer<ContentView>(this)] { return closeSessionsOf(self); },
                showID};
        holding->live = holding->live || live;
    };
    // Any open connection counts: a connection not yet connected still holds the engine, but it is
    // not live.
    if (m_flow.videoConnectionOpen())
        hold(m_flow.videoConnection->show().title, m_flow.videoConnected(),
             m_flow.videoConnection->show().id);
    if (m_openingVideo)
        hold(m_openingVideo->title, false, m_openingVideo->id);
    if (m_flow.hostLine)
        hold(m_flow.hostLine->show.title, m_flow.hostLine->session->onAir(),
             m_flow.hostLine->show.id);
    if (m_openingLine)
        hold(m_openingLine->title, false, m_openingLine->id);
    if (m_flow.localAudio)
        hold(ProgramSessions::setupName, false, std::nullopt);
    // The connected show goes along separately from the holding's show, which may be one only
    // being opened.
    m_studio.sessions().update(this, std::move(holding), connectedShowID());
}

QCoro::Task<> ContentView::closeSessionsOf(QPointer<ContentView> view) {
    // Static, with a QPointer: the registry may call it after this view has gone, and it then does
    // nothing.
    if (view)
        co_await view->closeSessions();
}

std::shared_ptr<HostLineSession> ContentView::makeHostLine(const HostShow &show,
                                                           const QString &token) {
    // Opened on the program engine with the studio's server and audio preferences, then watched
    // for phase and on-air changes.
    std::shared_ptr<HostLineSession> session = m_services.makeSession(
        m_studio.server(), show.id, token, m_studio.audioPreferences(), m_studio.program());
    watchSession(session);
    m_endingHere = nullptr; // a new line: none of this window's own endings is for it yet
    return session;
}

// Connects the session's phase changes to the reactions and its on-air changes straight to
// publishSessions.
void ContentView::watchSession(const std::shared_ptr<HostLineSession> &session) {
    // Reactions run once the session's own change has finished.
    connect(session.get(), &HostLineSession::phaseChanged, this, &ContentView::scheduleReactions,
            Qt::QueuedConnection);
    // At once: a Quit pressed together with Connect already finds the line on air.
    connect(session.get(), &HostLineSession::onAirChanged, this, &ContentView::publishSessions);
}

// A show not live opens its start page. A live show passes the refusal, video-connection and line
// checks, and then shows the existing line's console or sheet or opens a new line.
void ContentView::openShow(const HostShow &show) {
    m_endedNotice.reset();
    if (!show.isLive()) {
        // The selection is the studio's: the console of another window's live flow follows
        // it, and the start page here does not need it.
        if (!m_studio.sessions().heldByOther(this))
            m_studio.setSelectedShowID(show.id);
        m_flow.startingShow = show;
        updateFlow();
        return;
    }
    // One flow at a time on the engine, whichever window it runs in. A refused show is not
    // selected: the selection is the studio's, and retargets the console of every window.
    if (refusedByOther(show.id))
        return;
    // A host line never opens beside the video connection, which dropped the line.
    if (videoConnectionDecides(show))
        return;
    // A line being opened counts as open.
    const std::optional<HostShow> lineShow =
        m_flow.hostLine ? std::optional(m_flow.hostLine->show) : m_openingLine;
    // Example: a line open or opening for show 3 while the host asks for show 8 is refused with
    // show 3's title; nothing is selected or opened.
    if (lineShow && lineShow->id != show.id) {
        m_studio.sessions().refuse(this, lineShow->title);
        updateFlow();
        return;
    }
    m_studio.setSelectedShowID(show.id);
    // A line for this same show is already being opened; its task shows the sheet when it
    // finishes.
    if (m_openingLine)
        return;
    if (m_flow.hostLine) {
        // A connected line goes straight to the console; one still connecting shows its sheet
        // again.
        if (m_flow.hostLine->session->connected())
            m_flow.showingConsole = true;
        else
            m_flow.showingHostLine = true;
        updateFlow();
        return;
    }
    // Not awaited: the task holds its claim and reports through updateFlow.
    QCoro::Task<> opening = openHostLineTask(this, show);
    Q_UNUSED(opening);
}

// Claims the engine, shuts any local audio down, then makes the line and shows its sheet. If there
// is no token or a sign-out has begun, no line is made.
QCoro::Task<> ContentView::openHostLineTask(QPointer<ContentView> view, HostShow show) {
    const OpeningClaim claim(view, &ContentView::m_openingLine, show);
    if (const std::shared_ptr<HostLineSession> local = view->m_flow.localAudio) {
        co_await local->shutdown();
        if (!view)
            co_return;
        view->m_flow.localAudio.reset();
    }
    const std::optional<QString> token = view->m_studio.token();
    // The token is read after the wait, so a sign-out during the shutdown leaves no line on the
    // ended session.
    if (token && !view->m_signingOut) {
        view->m_flow.hostLine = HostLinePresentation{show, view->makeHostLine(show, *token)};
        view->m_flow.showingHostLine = true;
    }
    // Cleared before the update, so the published holding shows the line itself rather than its
    // opening; the claim's destructor then finds nothing left to release.
    view->m_openingLine.reset();
    view->updateFlow();
}

// Called once the start page reports the show started. It refreshes the list, goes on only if the
// show is listed live and nothing refuses it, then reuses or makes the line and shows its sheet.
QCoro::Task<> ContentView::finishStartingShow(HostShow show) {
    QPointer<ContentView> self(this);
    co_await m_studio.refreshShows();
    if (!self)
        co_return;
    const std::optional<QString> token = m_studio.token();
    if (!token || m_signingOut)
        co_return;
    const HostShow *listed = listedShow(show.id);
    // A show that did not come back live is left on the list with no line opened.
    if (!listed || !listed->isLive())
        co_return;
    const HostShow fresh = *listed;
    if (refusedByOther(fresh.id) || videoConnectionDecides(fresh))
        co_return;
    m_studio.setSelectedShowID(fresh.id);
    // The sheet is shown rather than the console; runReactions moves to the console once the line
    // connects.
    m_flow.showingConsole = false;
    // An existing line is kept as it is; only its sheet is shown again.
    if (!m_flow.hostLine) {
        if (const std::shared_ptr<HostLineSession> local = m_flow.localAudio) {
            co_await local->shutdown();
            if (!self)
                co_return;
            m_flow.localAudio.reset();
            // Signed out meanwhile: no line on the ended session.
            if (m_signingOut || m_studio.token() != token) {
                updateFlow();
                co_return;
            }
        }
        m_flow.hostLine = HostLinePresentation{fresh, makeHostLine(fresh, *token)};
    }
    m_flow.showingHostLine = true;
    updateFlow();
}

// Marks the line as ending here, closes any video connection at once, and starts the line's
// shutdown in the background.
void ContentView::closeHostLine() {
    if (m_flow.hostLine)
        m_endingHere = m_flow.hostLine->session.get();
    // The video connection goes too, whether or not a line exists.
    if (m_flow.videoConnection) {
        m_flow.videoConnection->close();
        m_flow.videoConnection.reset();
        updateFlow();
    }
    if (!m_flow.hostLine)
        return;
    QCoro::Task<> closing = closeHostLineTask(this, m_flow.hostLine->session);
    Q_UNUSED(closing);
}

QCoro::Task<> ContentView::closeHostLineTask(QPointer<ContentView> view,
                                             std::shared_ptr<HostLineSession> session) {
    // Waits for the session's shutdown before dropping its presentation.
    co_await session->shutdown();
    // A line opened meanwhile for another session is left alone.
    if (!view || !view->m_flow.hostLine || view->m_flow.hostLine->session != session)
        co_return;
    view->m_flow.showingHostLine = false;
    view->m_flow.hostLine.reset();
    view->updateFlow();
}

// Returns true when an open video connection handles the request. A different show is refused, a
// connected one shows the console, and one not yet connected brings its window forward.
bool ContentView::videoConnectionDecides(const HostShow &show) {
    if (!m_flow.videoConnectionOpen())
        return false;
    HostVideoConnection &connection = *m_flow.videoConnection;
    if (connection.show().id != show.id) {
        m_studio.sessions().refuse(this, connection.show().title);
        updateFlow();
        return true;
    }
    m_studio.setSelectedShowID(show.id);
    if (connection.connected()) {
        m_flow.showingHostLine = false;
        m_flow.showingConsole = true;
        updateFlow();
    } else {
        connection.present();
    }
    return true;
}

// An open connection is brought forward. Otherwise a new one is opened, unless there is no token,
// an opening is already under way, a sign-out has begun or another window refuses it.
void ContentView::openVideoConnection(const HostShow &show, std::optional<bool> widescreen) {
    m_endedNotice.reset();
    if (m_flow.videoConnectionOpen()) {
        m_flow.videoConnection->present();
        return;
    }
    const std::optional<QString> token = m_studio.token();
    // One connection at a time, also while the first is still being opened.
    if (!token || m_openingVideo || m_signingOut || refusedByOther(show.id))
        return;
    // The console request comes back to the window behind the sheet that asked.
    QWidget *active = QApplication::activeWindow();
    // When a dialog of this window is active, the console later returns to the window behind that
    // dialog rather than to the dialog.
    if (active && qobject_cast<QDialog *>(active) && active->parentWidget())
        m_returnWindow = active->parentWidget()->window();
    else
        m_returnWindow = window();
    QCoro::Task<> opening = openVideoTask(this, show, widescreen, *token);
    Q_UNUSED(opening);
}

// Claims the engine, drops the host line, shuts down local audio and stops the camera. It then
// makes the connection on the camera's output, puts it in the flow, and presents it.
QCoro::Task<> ContentView::openVideoTask(QPointer<ContentView> view, HostShow show,
                                         std::optional<bool> widescreen, QString token) {
    // Claimed before the first wait: another window is refused while this one opens.
    const OpeningClaim claim(view, &ContentView::m_openingVideo, show);
    // The line is dropped from the flow before its shutdown is awaited, so the window stops
    // showing it at once.
    if (view->m_flow.hostLine) {
        const std::shared_ptr<HostLineSession> dropped = view->m_flow.hostLine->session;
        view->m_flow.showingHostLine = false;
        view->m_flow.hostLine.reset();
        view->updateFlow();
        co_await dropped->shutdown();
        if (!view)
            co_return;
    }
    if (const std::shared_ptr<HostLineSession> local = view->m_flow.localAudio) {
        co_await local->shutdown();
        if (!view)
            co_return;
        view->m_flow.localAudio.reset();
    }
    // The camera is stopped, so the connection can take over its output.
    CameraController *camera = view->m_studio.camera();
    if (camera) {
        co_await camera->stop();
        if (!view)
            co_return;
    }
    // No wait follows, so the claim ends here; from now on the connection itself, or nothing,
    // holds the engine.
    view->m_openingVideo.reset();
    // The feed goes to the virtual camera: without the studio's camera there is none. A
    // sign-out meanwhile ended the session the connection would have used.
    if (!camera || view->m_signingOut || view->m_studio.token() != token) {
        view->updateFlow();
        co_return;
    }
    // A line opened meanwhile (the show's Host button) goes too: never a line beside the
    // connection. Dropping it takes its hidden page, which shuts it down.
    if (view->m_flow.hostLine) {
        view->m_flow.showingHostLine = false;
        view->m_flow.hostLine.reset();
    }
    StudioModel &studio = view->m_studio;
    // The camera's current selection supplies the device name and capture size the connection
    // uses.
    const CameraController::PresentSelection selected = camera->presentSelection();
    // Deleted once the event that dropped it is over: it may be calling back right now.
    std::shared_ptr<HostVideoConnection> connection(
        new HostVideoConnection(
            show, BackendClient::rawValue(studio.server()), token, studio.program(),
            camera->output(), selected.name, studio.audioPreferences().inputName(),
            studio.audioPreferences().outputName(), selected.captureSize, view->m_services.video),
        [viewGoing = view->m_destroying](HostVideoConnection *dropped) {
            // With its view gone no event loop may follow (the application quits).
            if (*viewGoing)
                delete dropped;
            else
                dropped->deleteLater();
        });
    // Without a choice here, the connection keeps the feed format remembered with the studio's
    // settings.
    if (widescreen)
        connection->selectFeedFormat(*widescreen);
    // Asking for the console from the connection's window comes back through
    // videoConsoleRequested, while the view still exists.
    connection->onViewConsole = [view] {
        if (view)
            view->videoConsoleRequested();
    };
    // State changes reach the reactions queued, after the connection has finished its own change.
    connect(connection.get(), &HostVideoConnection::stateChanged, view.data(),
            &ContentView::scheduleReactions, Qt::QueuedConnection);
    view->m_flow.videoConnection = connection;
    view->m_flow.showingHostLine = false;
    view->updateFlow();
    // Presented only after the flow and the bars have been updated for it.
    connection->present();
}

// Shows the connection's show in the console, then restores and raises the window that asked for
// it (m_returnWindow) or, failing that, this view's window.
void ContentView::videoConsoleRequested() {
    if (!m_flow.videoConnection)
        return;
    m_studio.setSelectedShowID(m_flow.videoConnection->show().id);
    m_flow.showingHostLine = false;
    m_flow.showingConsole = true;
    updateFlow();
    QWidget *target = m_returnWindow ? m_returnWindow.data() : window();
    // Only the minimised bit is cleared, so a maximised or full-screen window stays that way.
    target->setWindowState(target->windowState() & ~Qt::WindowMinimized);
    target->show();
    target->raise();
    target->activateWindow();
}

QCoro::Task<> ContentView::resumeCamera(QPointer<ContentView> view) {
    // Checked when it runs, since the line may have dropped or gone between the connection and
    // this deferred call.
    if (!view || !view->m_flow.hostLine || !view->m_flow.hostLine->session->connected())
        co_return;
    if (CameraController *camera = view->m_studio.camera())
        co_await camera->resumeRequestedOutput();
}

// Opens a screening for the show: a separate engine with program output off and an unclaimed
// session on it, both bound to screenerAudio.
void ContentView::screenShow(const HostShow &show) {
    m_endedNotice.reset();
    if (!m_services.makeEngine || refusedByOther(show.id))
        return;
    // Its own engine without program output: a screener's microphone test stays off the air.
    std::shared_ptr<ProgramMediaEngine> engine = m_services.makeEngine(m_studio.defaults());
    engine->audio().setProgramOutputEnabled(false);
    std::shared_ptr<HostLineSession> session = m_services.makeSession(
        m_studio.server(), std::nullopt, std::nullopt, m_studio.audioPreferences(), *engine);
    watchSession(session);
    // The engine lives as long as the session that feeds it, and goes after it.
    HostLineSession *raw = session.get();
    // The pointer aims at the session, but its deleter owns the session and the engine. When the
    // last copy goes, the session is released first and then the engine it was feeding.
    m_flow.screenerAudio = std::shared_ptr<HostLineSession>(
        raw, [session = std::move(session), engine = std::move(engine)](HostLineSession *) mutable {
            session.reset();
            engine.reset();
        });
    m_flow.screeningShow = show;
    updateFlow();
}

// Asks before ending the show; only one question is open at a time.
void ContentView::requestEndShow(const HostShow &show) {
    if (m_endQuestion)
        return;
    const auto ending = [self = QPointer<ContentView>(this), show] {
        // Meanwhile the show may have gone on air, here or in another window: it is ended
        // only where it is held.
        if (self && self->connectedShowID() != show.id &&
            self->m_studio.sessions().liveShowID() != show.id)
            self->endShow(show);
    };
    m_endQuestion = LiveSessionQuestion::open(
        window(), QStringLiteral("End ") + show.title + QLatin1Char('?'), QStringLiteral("End"),
        ending, QStringLiteral("The show ends for your callers and cannot be resumed."));
}

// Records the show as ending and clears the messages; updateEndPage then makes the hidden page
// that ends it.
void ContentView::endShow(const HostShow &show) {
    m_endedNotice.reset();
    m_studio.sessions().clearRefusal(this);
    m_studio.setMessage(std::nullopt);
    // A fresh ending starts with its request not yet completed, so updateEndPage wants a page
    // again.
    m_flow.endingRequestCompleted = false;
    m_flow.endingShow = show;
    updateFlow();
}

// Shows the failure as the studio's message and drops the ending, so End is offered again.
void ContentView::endPageFailed(const QString &message) {
    m_studio.setMessage(message);
    m_flow.endingShow.reset();
    updateFlow();
}

QCoro::Task<> ContentView::runEndScript(QPointer<ContentView> view, WebPage *page) {
    std::optional<QString> failure;
    try {
        // Runs the end script on the page with no arguments; an error the script throws arrives as
        // a WebPageError with the script's message.
        co_await page->call(endScript, {});
    } catch (const WebPageError &error) {
        failure = error.message();
    }
    // A page that went meanwhile (the show reported ended) took its script with it.
    if (view && failure && view->m_endPage && &view->m_endPage->browser().page() == page)
        view->endPageFailed(*failure);
}

// --- the parts of the window ----------------------------------------------------------

void ContentView::updateHiddenViews() {
    // Keeps exactly one BackgroundHostAudio holder for each of the host line, the local audio and
    // the screener sessions, keyed by the session's address, and drops holders whose session has
    // left the flow.
    std::set<const HostLineSession *> wanted;
    for (const std::shared_ptr<HostLineSession> &session :
         {m_flow.hostLine ? m_flow.hostLine->session : nullptr, m_flow.localAudio,
          m_flow.screenerAudio}) {
        if (!session)
            continue;
        wanted.insert(session.get());
        if (!m_holders.count(session.get())) {
            // Made in the hidden container and shown, so it runs out of sight.
            auto *holder = new BackgroundHostAudio(session, m_hidden);
            holder->move(0, 0);
            holder->show();
            m_holders[session.get()] = holder;
        }
    }
    // A session dropped from the state goes with its holder, which shuts it down.
    for (auto it = m_holders.begin(); it != m_holders.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        // dropLater before erasing, so the holder goes after the current event; going with it
        // shuts the session down.
        dropLater(it->second);
        it = m_holders.erase(it);
    }
}

// Keeps a hidden end page only while a show is ending, its request has not completed and a token
// exists. Example: ending show 7 gives a page for 7; once onEnded marks it completed, the page is
// dropped.
void ContentView::updateEndPage() {
    const std::optional<QString> &token = m_studio.token();
    const bool wanted = m_flow.endingShow && !m_flow.endingRequestCompleted && token;
    const std::optional<qint64> showID =
        wanted ? std::optional(m_flow.endingShow->id) : std::nullopt;
    // The same page is kept while it serves the same show, so a reload never starts the ending
    // twice.
    if (m_endPage && m_endPageShowID == showID)
        return;
    // An existing page for another show, or for none, is dropped before any new one is made.
    dropLater(m_endPage);
    m_endPage.clear();
    m_endPageShowID = showID;
    if (!wanted)
        return;
    QPointer<ContentView> self(this);
    AuthenticatedShowBrowser::Callbacks callbacks;
    // The end script runs each time the page reports ready.
    callbacks.onReady = [self](WebPage &page) {
        QCoro::Task<> ending = runEndScript(self, &page);
        Q_UNUSED(ending);
    };
    // The request is marked completed and the list refreshed; reactToShows ends the flow once the
    // show is listed as not live or leaves the list.
    callbacks.onEnded = [self] {
        if (!self)
            return;
        self->m_flow.endingRequestCompleted = true;
        self->updateFlow();
        self->refreshShows();
    };
    m_endPage = new ShowBrowserView({.destination = AuthenticatedShowBrowser::Destination::end,
                                     .showID = m_flow.endingShow->id,
                                     .baseAddress = BackendClient::rawValue(m_studio.server()),
                                     .token = *token,
                                     .showTitle = QString()},
                                    std::move(callbacks), m_services.pages, m_hidden);
    // Kept at 1 by 1 inside the hidden container.
    m_endPage->setGeometry(0, 0, 1, 1);
    m_endPage->show();
    // Any failure the page reports ends the flow, so End is offered again.
    ShowBrowserView *page = m_endPage;
    // Only errors from the current end page count; a page replaced or dropped meanwhile is
    // ignored.
    connect(&page->browser(), &AuthenticatedShowBrowser::errorChanged, this, [self, page] {
        if (self && self->m_endPage == page && page->browser().error())
            self->endPageFailed(*page->browser().error());
    });
}

// Makes, keeps or drops the screener, start and console pages for what content() asks, then puts
// the right one in front.
void ContentView::updateContent() {
    const Content now = content();
    const std::optional<QString> &token = m_studio.token();

    // Done first, because the switch below sets the screener page current when screening.
    updateScreenerView();

    const std::optional<qint64> startID =
        now == Content::starting ? std::optional(m_flow.startingShow->id) : std::nullopt;
    // A start view for another show, or for none, goes; one for the same show is kept.
    if (m_startView && m_startView->show().id != startID) {
        dropLater(m_startView);
        m_startView.clear();
    }
    if (startID && !m_startView) {
        const HostShow show = *m_flow.startingShow;
        m_startView = new StartShowView(show, m_studio.server(), *token,
                                        {.onNavigation = [this] { refreshShows(); },
                                         .onStarted =
                                             [this, show] {
                                                 m_flow.startingShow.reset();
                                                 updateFlow();
                                                 QCoro::Task<> finishing = finishStartingShow(show);
                                                 Q_UNUSED(finishing);
                                             },
                                         .onDone =
                                             [this] {
                                                 m_flow.startingShow.reset();
                                                 updateFlow();
                                                 refreshShows();
                                             }},
                                        m_services.pages, m_content);
        m_content->addWidget(m_startView);
    }

    // The console follows the studio's selection, which other windows' flows may change too.
    const std::optional<qint64> consoleID =
        now == Content::console ? m_studio.selectedShowID() : std::nullopt;
    // A console for another show, or any console while the content is not the console, is dropped.
    if (m_consoleView && m_consoleView->showID() != consoleID) {
        dropLater(m_consoleView);
        m_consoleView.clear();
    }
    if (consoleID && !m_consoleView) {
        m_consoleView =
            new CallConsoleView(*m_studio.selectedShow(), m_studio.server(), *token,
                                {.onNavigation = [this] { refreshShows(); },
                                 .onFocusVideo =
                                     [this] {
                                         const HostShow *selected = m_studio.selectedShow();
                                         // Brings the open connection forward when it is for the
                                         // selected show; otherwise opens a connection for the
                                         // selected show, which openVideoConnection may refuse.
                                         if (m_flow.videoConnectionOpen() && selected &&
                                             m_flow.videoConnection->show().id == selected->id)
                                             m_flow.videoConnection->present();
                                         else if (selected)
                                             openVideoConnection(*selected, std::nullopt);
                                     },
                                 .onEnded =
                                     [this] {
                                         // The console closes and the line shuts down once the
                                         // page reports the show ended.
                                         m_flow.showingConsole = false;
                                         closeHostLine();
                                         updateFlow();
                                         refreshShows();
                                     }},
                                m_services.pages, m_content);
        // The dump bar starts with video included if the connection is connected; the block below
        // keeps it current on every later pass.
        m_consoleView->setDumpBar(
            new ConsoleDumpBar(m_studio.program(), m_studio.defaults(),
                               {.includeVideo = m_flow.videoConnected(),
                                .alwaysExpanded = false,
                                .hostOnly = false,
                                .configureFilter =
                                    [this] {
                                        if (m_openWindow)
                                            m_openWindow(QStringLiteral("dump-delay-settings"));
                                    },
                                .controlLabelWidth = 112},
                               m_timers));
        m_content->addWidget(m_consoleView);
        // The page makes the widget it renders in once it loads, and again later: the
        // keyboard's order takes it in each time.
        if (QWidget *page = m_consoleView->page()->pageWidget())
            page->installEventFilter(this);
    }
    // Dumps cover the video while the video connection is connected.
    if (m_consoleView)
        if (auto *bar = qobject_cast<ConsoleDumpBar *>(m_consoleView->dumpBar()))
            bar->setIncludeVideo(m_flow.videoConnected());

    // Each case's page was made above for that same content, so the pointer is set.
    switch (now) {
    case Content::screening:
        m_content->setCurrentWidget(m_screenerView);
        break;
    case Content::starting:
        m_content->setCurrentWidget(m_startView);
        break;
    case Content::console:
        m_content->setCurrentWidget(m_consoleView);
        break;
    case Content::showList:
        m_content->setCurrentWidget(m_shows);
        break;
    }
}

// Keeps a screener page for the screened show, giving it the list's newer copy of the show on each
// pass; it is built once for the screening's session.
void ContentView::updateScreenerView() {
    const std::optional<qint64> showID =
        content() == Content::screening ? std::optional(m_flow.screeningShow->id) : std::nullopt;
    if (m_screenerView && m_screenerView->show().id != showID) {
        dropLater(m_screenerView);
        m_screenerView.clear();
    }
    if (!showID)
        return;
    const HostShow show = freshCopy(*m_flow.screeningShow);
    if (m_screenerView) {
        m_screenerView->setShow(show);
        return;
    }
    // A QPointer, because the callbacks below may run after the camera controller has gone.
    QPointer<CameraController> camera = m_studio.camera();
    ScreenerSetupView::Inputs inputs{
        .show = show,
        .server = m_studio.server(),
        .token = *m_studio.token(),
        .camera = camera,
        .preferences = &m_studio.audioPreferences(),
        .audioSession = m_flow.screenerAudio,
        .prepareConnection = [camera] { return stopCamera(camera); },
        .onClose = [this] { requestCloseScreening(); },
        // For screening: the screening session, no program output.
        .makeSetupSheet = [this, camera](QWidget *parent) -> QDialog * {
            // No camera or no screening session means no setup sheet; the page is given null.
            if (!camera || !m_flow.screenerAudio)
                return nullptr;
            return new VideoSetupView(
                *camera,
                {.audioSession = m_flow.screenerAudio, .videoCallOpen = false, .screening = true},
                {.openWindow = m_openWindow,
                 .timers = &m_timers,
                 .installer = m_services.audioDevice,
                 .screenHeight = {}},
                parent);
        }};
    // A studio without its camera (some tests) has no setup sheet to show.
    if (!camera)
        inputs.makeSetupSheet = nullptr;
    m_screenerView = new ScreenerSetupView(std::move(inputs), m_services.pages, m_content);
    m_content->addWidget(m_screenerView);
}

void ContentView::updateVideoBar() {
    HostVideoConnection *connection =
        m_flow.videoConnectionOpen() ? m_flow.videoConnection.get() : nullptr;
    // A bar for another connection is replaced, so a bar is only ever for the open connection.
    if (m_videoBar && &m_videoBar->connection() != connection) {
        dropLater(m_videoBar);
        m_videoBar.clear();
    }
    if (!connection)
        return;
    if (m_videoBar) {
        // An existing bar only learns whether the console is showing.
        m_videoBar->setShowingConsole(m_flow.showingConsole);
        return;
    }
    const qint64 showID = connection->show().id;
    m_videoBar = new VideoConnectionBar(*connection, m_flow.showingConsole,
                                        {.present = [connection] { connection->present(); },
                                         .openConsole =
                                             [this, showID] {
                                                 m_studio.setSelectedShowID(showID);
                                                 m_flow.showingConsole = true;
                                                 updateFlow();
                                             }},
                                        this);
    m_barPlace->addWidget(m_videoBar);
}

// A host line gets its connection bar only while no video connection is open; with a connection
// open, the video bar stands instead.
void ContentView::updateConnectionBar() {
    // The open video connection has the bar; a host line only when there is none.
    updateVideoBar();
    if (!m_flow.hostLine || m_flow.videoConnectionOpen()) {
        if (m_connectionBar) {
            dropLater(m_connectionBar);
            m_connectionBar.clear();
        }
        return;
    }
    const HostLinePresentation &line = *m_flow.hostLine;
    // While the start page is open, the bar does not count the console as showing.
    const bool showingConsole = m_flow.showingConsole && !m_flow.startingShow;
    // A bar made for an earlier line's session is replaced.
    if (m_connectionBar && m_connectionBar->session() != line.session) {
        dropLater(m_connectionBar);
        m_connectionBar.clear();
    }
    if (m_connectionBar) {
        m_connectionBar->setShowingConsole(showingConsole);
        return;
    }
    const qint64 showID = line.show.id;
    const std::shared_ptr<HostLineSession> session = line.session;
    m_connectionBar = new HostConnectionBar(
        line.show, session, showingConsole,
        {.openAudio = [this] { openMediaSetup(false); },
         .openConsole =
             [this, showID] {
                 m_studio.setSelectedShowID(showID);
                 m_flow.showingConsole = true;
                 updateFlow();
             },
         // The line closes when the session reports it is no longer connected. A connected
         // line is on air: the host is asked first, and Cancel changes nothing.
         .close =
             [this, session, title = line.show.title] {
                 // Marks the session as ended here first, so its drop is not reported as happening
                 // outside this window.
                 const auto disconnecting = [self = QPointer<ContentView>(this), session] {
                     if (self)
                         self->m_endingHere = session.get();
                     SessionCommands::perform(session, QStringLiteral("disconnect"));
                 };
                 // A line not yet connected disconnects without a question.
                 if (!session->connected()) {
                     disconnecting();
                     return;
                 }
                 if (m_disconnectQuestion)
                     return;
                 m_disconnectQuestion = LiveSessionQuestion::open(
                     window(), QStringLiteral("Disconnect from ") + title + QLatin1Char('?'),
                     QStringLiteral("Disconnect"), disconnecting,
                     QStringLiteral("The live host line ends and your callers drop off the "
                                    "air."));
             }},
        this);
    m_barPlace->addWidget(m_connectionBar);
}

// Keeps the host-line sheet while it is wanted for the current line's session. It is rebuilt for a
// new session, and its own closing is turned back into flow state.
void ContentView::updateHostLineSheet() {
    const bool wanted = m_flow.showingHostLine && m_flow.hostLine && screen() == Screen::signedIn;
    // The sheet's "session" property holds the address of the session it was made for; a different
    // address means a new line.
    if (m_hostLineSheet && (!wanted || m_hostLineSheet->property("session").value<void *>() !=
                                           m_flow.hostLine->session.get())) {
        // Cleared before done(), so the finished handler finds another sheet current and returns;
        // hostLineSheetClosed is then called here instead.
        HostLineView *sheet = m_hostLineSheet;
        m_hostLineSheet.clear();
        sheet->done(QDialog::Accepted);
        hostLineSheetClosed();
        dropLater(sheet);
    }
    if (!wanted)
        return;
    const HostLinePresentation &line = *m_flow.hostLine;
    const HostLineView::Inputs inputs{.show = freshCopy(line.show),
                                      .token = m_studio.token(),
                                      .videoOpen = m_flow.videoConnectionOpen()};
    // An existing sheet for the same session only takes the new inputs.
    if (m_hostLineSheet) {
        m_hostLineSheet->setInputs(inputs);
        return;
    }
    m_hostLineSheet =
        new HostLineView(inputs, line.session,
                         {.close = [this] { closeHostLine(); },
                          // The show as the line was opened with, not the list's newer copy.
                          .openVideo =
                              [this](std::optional<bool> widescreen) {
                                  if (m_flow.hostLine)
                                      openVideoConnection(m_flow.hostLine->show, widescreen);
                              },
                          // The setup sheet takes this sheet's place once it has gone.
                          .openSetup =
                              [this] {
                                  m_flow.setupAfterConnectionSheet = true;
                                  m_flow.showingHostLine = false;
                                  updateFlow();
                              }},
                         m_services.pages, this);
    // Tagged with the session's address for the check above.
    m_hostLineSheet->setProperty("session", QVariant::fromValue<void *>(line.session.get()));
    HostLineView *sheet = m_hostLineSheet;
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // The sheet dismissed itself (Close while the line is connected).
        if (m_hostLineSheet != sheet)
            return;
        m_hostLineSheet.clear();
        m_flow.showingHostLine = false;
        hostLineSheetClosed();
        dropLater(sheet);
        updateFlow();
    });
    // open() returns at once; the finished handler takes over.
    sheet->open();
}

// Opens the setup sheet in place of the host-line sheet, when its Setup button asked for that.
void ContentView::hostLineSheetClosed() {
    if (!m_flow.setupAfterConnectionSheet)
        return;
    m_flow.setupAfterConnectionSheet = false;
    // After the event that closed the sheet: the flow is being brought in line right now.
    QTimer::singleShot(0, this, [this] { openMediaSetup(true); });
}

VideoSetupView *ContentView::setupSheet() const {
    return m_setupSheet;
}

// Shows the setup sheet. When no video connection, line or local session exists, a local audio
// session is made for it on the program engine.
void ContentView::openMediaSetup(bool fromConnection) {
    m_endedNotice.reset();
    if (refusedByOther())
        return;
    if (!m_flow.videoConnectionOpen() && !m_flow.hostLine && !m_flow.localAudio) {
        m_flow.localAudio = m_services.makeSession(m_studio.server(), std::nullopt, std::nullopt,
                                                   m_studio.audioPreferences(), m_studio.program());
    }
    // Remembers whether the host-line sheet should come back when the setup sheet closes.
    m_flow.returnToConnection = fromConnection;
    m_flow.showingVideoSetup = true;
    updateFlow();
}

void ContentView::updateSetupSheet() {
    // The camera is made on first use: only a sheet to show asks for it. A studio without
    // its camera (some tests) has no sheet to show.
    CameraController *camera = nullptr;
    if (m_flow.showingVideoSetup && screen() == Screen::signedIn)
        camera = m_studio.camera();
    const bool wanted = camera != nullptr;
    if (!wanted) {
        if (m_setupSheet) {
            VideoSetupView *sheet = m_setupSheet;
            m_setupSheet.clear();
            sheet->done(QDialog::Accepted);
            dropLater(sheet);
        }
        return;
    }
    // The sheet tests the host line's session when there is one, otherwise the local audio
    // session.
    const VideoSetupView::Inputs inputs{.audioSession = m_flow.hostLine ? m_flow.hostLine->session
                                                                        : m_flow.localAudio,
                                        .videoCallOpen = m_flow.videoConnectionOpen(),
                                        .screening = false};
    if (m_setupSheet) {
        m_setupSheet->setInputs(inputs);
        return;
    }
    // Made once and then only given new inputs; closing it goes through setupSheetClosed.
    m_setupSheet = new VideoSetupView(*camera, inputs,
                                      {.openWindow = m_openWindow,
                                       .timers = &m_timers,
                                       .installer = m_services.audioDevice,
                                       .screenHeight = {}},
                                      this);
    VideoSetupView *sheet = m_setupSheet;
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // A sheet already replaced or closed by the flow is ignored.
        if (m_setupSheet != sheet)
            return;
        m_setupSheet.clear();
        dropLater(sheet);
        setupSheetClosed();
    });
    sheet->open();
}

void ContentView::setupSheetClosed() {
    // The flag is cleared, so updateSetupSheet does not reopen it.
    m_flow.showingVideoSetup = false;
    // Back to the host-line sheet it replaced, unless the line connected meanwhile.
    if (m_flow.returnToConnection && m_flow.hostLine && !m_flow.hostLine->session->connected()) {
        m_flow.returnToConnection = false;
        m_flow.showingHostLine = true;
    }
    updateFlow();
}

// --- change reactions -------------------------------------------------------------------

void ContentView::scheduleReactions() {
    // Several signals within one event loop turn lead to a single run of the reactions.
    if (m_reactionsScheduled)
        return;
    m_reactionsScheduled = true;
    QTimer::singleShot(0, this, &ContentView::runReactions);
}

// Compares each connection's state with the last one seen (none while closed) and turns each
// transition into a flow change, updating the flow only if something changed.
void ContentView::runReactions() {
    m_reactionsScheduled = false;
    bool changed = false;

    const std::optional<bool> videoBefore = m_videoConnected;
    const std::optional<bool> videoNow =
        m_flow.videoConnection ? std::optional(m_flow.videoConnection->connected()) : std::nullopt;
    m_videoConnected = videoNow;
    // Example: empty before, true now (just connected) shows the console; true before, false now
    // leaves it.
    if (videoNow != videoBefore) {
        changed = true;
        if (videoNow == true) {
            m_flow.showingHostLine = false;
            m_studio.setSelectedShowID(m_flow.videoConnection->show().id);
            m_flow.showingConsole = true;
        } else if (videoBefore == true) {
            m_flow.showingConsole = false;
        }
    }
    // A connection that reports it has closed leaves the flow, and its last state is forgotten.
    if (m_flow.videoConnection && m_flow.videoConnection->closed()) {
        changed = true;
        m_flow.videoConnection.reset();
        m_videoConnected.reset();
    }

    // The host line is handled the same way, with the line's own last state kept apart from the
    // video's.
    const std::optional<bool> lineBefore = m_hostLineConnected;
    const std::optional<bool> lineNow =
        m_flow.hostLine ? std::optional(m_flow.hostLine->session->connected()) : std::nullopt;
    m_hostLineConnected = lineNow;
    if (lineNow != lineBefore) {
        changed = true;
        if (lineNow == true) {
            m_flow.showingHostLine = false;
            m_studio.setSelectedShowID(m_flow.hostLine->show.id);
            m_flow.showingConsole = true;
            // A camera feed the host had asked for comes back with the line.
            QPointer<ContentView> self(this);
            // Deferred to the next turn, after this update of the flow; resumeCamera checks again
            // that the line is still connected.
            QTimer::singleShot(0, this, [self] {
                QCoro::Task<> resuming = resumeCamera(self);
                Q_UNUSED(resuming);
            });
        } else if (lineBefore == true && lineNow == false) {
            // A line that drops is closed; one dropped while connected changes nothing here.
            // Dropped by a way this window did not take: it says so.
            const HostLineSession &session = *m_flow.hostLine->session;
            // A line not marked as ending by this window gets a notice, with the session's error
            // when it has one.
            if (m_endingHere != &session) {
                QString notice = QStringLiteral("The host line of ") + m_flow.hostLine->show.title +
                                 QStringLiteral(" was disconnected outside this window.");
                if (session.error())
                    notice += QLatin1Char(' ') + *session.error();
                m_endedNotice = notice;
            }
            // The line is closed in the background; its presentation goes when its shutdown ends.
            m_flow.showingConsole = false;
            m_flow.showingHostLine = false;
            closeHostLine();
        }
    }
    // Runs only on a transition, so repeated phase signals with the same state do nothing.
    if (changed)
        updateFlow();
}

// Brings the flow in line with the newly fetched list: ends an ending that finished, leaves a
// console whose show is no longer live, and closes whatever was on the air for a show that is no
// longer live.
void ContentView::reactToShows() {
    const QList<HostShow> &shows = m_studio.shows();
    if (m_flow.endingShow) {
        const HostShow *listed = listedShow(m_flow.endingShow->id);
        // Once ended, a show that left the list or came back not live has ended too.
        const bool gone = m_flow.endingRequestCompleted && (!listed || !listed->isLive());
        // A show listed as "stopped" ends the ending flow even before its request has completed.
        if (gone || (listed && listed->status == QLatin1String("stopped"))) {
            m_flow.endingShow.reset();
            m_flow.endingRequestCompleted = false;
        }
    }
    // The console needs its selected show listed and live.
    if (m_flow.showingConsole) {
        const HostShow *selected = m_studio.selectedShow();
        if (!selected || !selected->isLive())
            m_flow.showingConsole = false;
    }
    const auto listedLive = [&shows](qint64 id) {
        return std::any_of(shows.begin(), shows.end(),
                           [id](const HostShow &show) { return show.id == id && show.isLive(); });
    };
    // The show on air here ended, and not by this window's own hand: it says so.
    if (const std::optional<qint64> onAir = connectedShowID(); onAir && !listedLive(*onAir)) {
        // Only the host line can be marked as ending here; a connected video call that went off
        // the list always gets the notice.
        const bool endingHere = !m_flow.videoConnected() && m_flow.hostLine &&
                                m_endingHere == m_flow.hostLine->session.get();
        if (!endingHere)
            m_endedNotice = (m_flow.videoConnected() ? m_flow.videoConnection->show().title
                                                     : m_flow.hostLine->show.title) +
                            QStringLiteral(" was ended outside this window.");
    }
    // The connection closes at once when its show is no longer listed live.
    if (m_flow.videoConnection && !listedLive(m_flow.videoConnection->show().id)) {
        m_flow.videoConnection->close();
        m_flow.videoConnection.reset();
    }
    // The line shuts down in the background; closeHostLine also marks it as ending here, so its
    // drop brings no second notice.
    if (m_flow.hostLine && !listedLive(m_flow.hostLine->show.id))
        closeHostLine();
}
