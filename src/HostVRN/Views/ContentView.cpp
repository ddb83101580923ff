#include "ContentView.h"

#include "AdminServerChoiceView.h"
#include "MainToolbar.h"
#include "Models/MainThreadTimers.h"
#include "Models/StudioModel.h"
#include "MyShowsView.h"
#include "ServerSwitchView.h"
#include "SignInView.h"

#include <QEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// One pass of the refresh loop: refresh, then sleep before the next pass. A pass that
// finds its generation outdated ends the loop.
QCoro::Task<> refreshPass(QPointer<ContentView> view, QPointer<StudioModel> studio,
                          std::function<bool()> current, std::function<void()> scheduleNext) {
    if (!studio)
        co_return;
    QCoro::Task<> refreshing = studio->refreshShows();
    co_await refreshing;
    if (view && current())
        scheduleNext();
}

} // namespace

ContentView::ContentView(StudioModel &studio, OpenWindowAction openWindow, MainThreadTimers &timers,
                         QWidget *parent)
    : QWidget(parent), m_studio(studio), m_openWindow(std::move(openWindow)), m_timers(timers) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_root = new QStackedWidget(this);
    column->addWidget(m_root);

    m_signIn = new SignInView(m_studio, m_root);
    m_root->addWidget(m_signIn);

    m_signedIn = new QWidget(m_root);
    auto *signedInColumn = new QVBoxLayout(m_signedIn);
    signedInColumn->setContentsMargins(0, 0, 0, 0);
    signedInColumn->setSpacing(0);
    m_toolbar = new MainToolbar({.switchServer = [this] { openServerSwitch(); },
                                 .back = [this] { back(); },
                                 .setup = {},
                                 .refresh = [this] { refreshShows(); },
                                 .signOut =
                                     [this] {
                                         QCoro::Task<> signingOut = signOut();
                                         Q_UNUSED(signingOut);
                                     }},
                                m_signedIn);
    signedInColumn->addWidget(m_toolbar);
    m_shows = new MyShowsView(m_signedIn);
    signedInColumn->addWidget(m_shows, 1);
    m_root->addWidget(m_signedIn);

    connect(&m_studio, &StudioModel::accountChanged, this, &ContentView::updateScreen);
    connect(&m_studio, &StudioModel::awaitingServerChoiceChanged, this, &ContentView::updateScreen);
    // The table is rebuilt only when what it shows changes; the toolbar follows busy too.
    for (auto signal :
         {&StudioModel::showsChanged, &StudioModel::messageChanged, &StudioModel::serverChanged})
        connect(&m_studio, signal, this, &ContentView::updateSignedIn);
    connect(&m_studio, &StudioModel::busyChanged, this, &ContentView::updateToolbar);
    updateScreen();
}

ContentView::~ContentView() = default;

ContentView::Screen ContentView::screen() const {
    if (m_studio.signedIn())
        return Screen::signedIn;
    if (m_studio.awaitingServerChoice())
        return Screen::serverChoice;
    return Screen::signIn;
}

bool ContentView::canSwitchServer() const {
    return m_flow.canSwitchServer(m_studio.busy());
}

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
    updateSignedIn();
}

void ContentView::updateToolbar() {
    const bool administrator =
        m_studio.account() && StudioModel::isAdministrator(m_studio.account()->id);
    m_toolbar->setState({.administrator = administrator,
                         .server = m_studio.server(),
                         .canSwitchServer = canSwitchServer(),
                         .showBack = m_flow.startingShow.has_value() || m_flow.showingConsole,
                         .backTitle = MyShowsView::heading(m_studio.shows()),
                         .showingConsole = m_flow.showingConsole});
}

void ContentView::updateSignedIn() {
    updateToolbar();
    // Row actions join with the show flow; until then they stay disabled.
    m_shows->setInputs(
        {.shows = m_studio.shows(),
         .websiteURL =
             BackendClient::rawValue(m_studio.server()) + QStringLiteral("/accounts/myshows.php"),
         .message = m_studio.message(),
         .connectedShowID = std::nullopt,
         .screenShow = {},
         .openShow = {},
         .endingShowID = m_flow.endingShow ? std::optional(m_flow.endingShow->id) : std::nullopt,
         .endShow = {}});
}

void ContentView::back() {
    m_flow.startingShow.reset();
    m_flow.showingConsole = false;
    updateSignedIn();
}

void ContentView::refreshShows() {
    QCoro::Task<> refreshing = m_studio.refreshShows();
    Q_UNUSED(refreshing);
}

void ContentView::openServerSwitch() {
    if (!canSwitchServer() || m_serverSwitch)
        return;
    QString login = m_studio.username();
    if (login.isEmpty() && m_studio.account())
        login = m_studio.account()->email;
    m_flow.showingServerSwitch = true;
    m_serverSwitch = new ServerSwitchView(m_studio, m_studio.server(), login, this);
    connect(m_serverSwitch, &QDialog::finished, this, [this] {
        m_flow.showingServerSwitch = false;
        if (m_serverSwitch)
            m_serverSwitch->deleteLater();
        m_serverSwitch.clear();
        updateSignedIn();
    });
    m_serverSwitch->open();
}

QCoro::Task<> ContentView::signOut() {
    // The sessions of the show flow close here first, in order, once they exist; the
    // studio model forgets the session only after every one has shut down.
    m_flow.resetForSignOut();
    m_studio.signOut();
    updateSignedIn();
    co_return;
}

void ContentView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (m_watchedWindow != window()) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = window();
        m_watchedWindow->installEventFilter(this);
    }
    updateSceneActive();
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

bool ContentView::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_watchedWindow &&
        (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Show ||
         event->type() == QEvent::Hide))
        updateSceneActive();
    return QWidget::eventFilter(watched, event);
}

void ContentView::updateSceneActive() {
    const bool active = isVisible() && !window()->isMinimized();
    if (active == m_sceneActive)
        return;
    m_sceneActive = active;
    m_refreshTimer.reset();
    const quint64 generation = ++m_refreshGeneration;
    if (active)
        startRefreshLoop(generation);
}

void ContentView::startRefreshLoop(quint64 generation) {
    QPointer<ContentView> self(this);
    QCoro::Task<> pass = refreshPass(
        self, &m_studio,
        [self, generation] { return self && self->m_refreshGeneration == generation; },
        [self, generation] {
            self->m_refreshTimer = self->m_timers.after(refreshInterval, [self, generation] {
                if (self && self->m_refreshGeneration == generation)
                    self->startRefreshLoop(generation);
            });
        });
    Q_UNUSED(pass);
}
