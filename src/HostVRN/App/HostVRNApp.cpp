#include "HostVRNApp.h"

#include "MainWindow.h"
#include "Models/CameraController.h"
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramSessions.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Web/WebPage.h"
#include "Services/NativeProgramAudio.h"
#include "Services/UpdateController.h"
#include "Views/AboutView.h"
#include "Views/ContentView.h"
#include "Views/DumpDelayPreviewView.h"
#include "Views/DumpDelayView.h"
#include "Views/LiveSessionQuestion.h"
#include "Views/WindowBehaviour.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

namespace {

QCoro::Task<> runUpdateCheck(UpdateController *updater, QPointer<QWidget> parent) {
    QCoro::Task<UpdateController::Result> checking = updater->checkForUpdates();
    const UpdateController::Result result = co_await checking;
    auto *box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Check for Updates"));
    box->setTextFormat(Qt::PlainText);
    box->setText(result.message);
    using Kind = UpdateController::Result::Kind;
    box->setIcon(result.kind == Kind::failed ? QMessageBox::Warning : QMessageBox::Information);
    if (result.kind == Kind::available) {
        QPushButton *download =
            box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        box->setDefaultButton(download);
        QObject::connect(download, &QPushButton::clicked, box,
                         [page = result.downloadPage] { QDesktopServices::openUrl(page); });
    } else {
        box->addButton(QMessageBox::Ok);
    }
    box->open();
}

} // namespace

HostVRNApp::HostVRNApp(Setup setup, QObject *parent)
    : QObject(parent), m_setup(std::move(setup)),
      m_timers(m_setup.timers ? m_setup.timers : &MainThreadTimers::qt()) {
    LiveSessionQuestion::setApplicationEnding(false);
    m_windows.declare(aboutWindow, {.title = QStringLiteral("About Varnow Host"),
                                    .defaultSize = QSize(640, 560),
                                    .inset = 0,
                                    .closesOnEscape = true,
                                    .makeContent = [] { return new AboutView(); }});
    m_windows.declare(delaySettingsWindow, {.title = QStringLiteral("Delay & Transcribe"),
                                            .defaultSize = QSize(660, 650),
                                            .inset = 16,
                                            .makeContent = [this] { return makeDelaySettings(); }});
    m_windows.declare(delayPreviewWindow, {.title = QStringLiteral("Dump Delay Preview"),
                                           .defaultSize = QSize(900, 900),
                                           .inset = 0,
                                           .closesOnEscape = true,
                                           .makeContent = [this] { return makeDelayPreview(); }});
    qApp->installEventFilter(this);
}

bool HostVRNApp::eventFilter(QObject *watched, QEvent *event) {
    // Between one window closing (a sheet that goes as its line connects) and the next one
    // being activated no window is active, and then no shortcut matches: Ctrl+Q still
    // reaches a window of ours as a key press, and quits from there.
    if (event->type() != QEvent::KeyPress || QApplication::activeWindow() ||
        !watched->isWidgetType())
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->isAutoRepeat() ||
        key->keyCombination() != QKeyCombination(Qt::ControlModifier, Qt::Key_Q))
        return false;
    QMetaObject::invokeMethod(this, &HostVRNApp::quit, Qt::QueuedConnection);
    return true;
}

QWidget *HostVRNApp::makeDelayPreview() {
    StudioModel &model = studio();
    auto *view = new DumpDelayPreviewView(model.program(), model.camera(), model.audioPreferences(),
                                          m_setup.defaults, PermissionService::system(), *m_timers);
    view->setMinimumSize(760, 650);
    return view;
}

QWidget *HostVRNApp::makeDelaySettings() {
    auto *view = new DumpDelayView(
        studio().program(), [this](const QString &identifier) { openWindow(identifier); },
        *m_timers);
    // The form scrolls rather than be cut off in a window at its minimum size.
    auto *scroller = new QScrollArea;
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setWidget(view);
    scroller->setMinimumSize(540 - 32, 440 - 32);
    return scroller;
}

HostVRNApp::~HostVRNApp() {
    for (const QPointer<MainWindow> &window : std::as_const(m_mainWindows))
        delete window.data();
    m_windows.deleteAll();
    letSessionsEnd();
    // Windows and sessions leave pages and windows to go once their own events are over;
    // no event loop follows, so they go now, before the studio and long before the web
    // engine releases its profiles at exit.
    settlePostedEvents();
    m_studio.reset();
    settlePostedEvents();
}

void HostVRNApp::letSessionsEnd() {
    // A session whose window went ends by itself, talking to its page for a moment: the
    // studio and the web engine wait for that, a few seconds at most.
    constexpr int longestWaitMs = 3000;
    if (liveWebEnginePages() == 0)
        return;
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (liveWebEnginePages() == 0 || waited.elapsed() > longestWaitMs)
            loop.quit();
    });
    poll.start();
    loop.exec();
}

void HostVRNApp::settlePostedEvents() {
    // What goes may leave more to go: a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

StudioModel &HostVRNApp::studio() {
    if (!m_studio) {
        m_studio =
            std::make_unique<StudioModel>(m_setup.defaults, m_setup.secrets, m_setup.makeEngine);
        if (m_setup.makeCamera)
            m_studio->setCameraFactory(m_setup.makeCamera);
    }
    return *m_studio;
}

void HostVRNApp::finishLaunching() {
    m_delegate.applicationDidFinishLaunching();
}

MainWindow *HostVRNApp::newMainWindow() {
    const bool another = !mainWindows().isEmpty();
    auto *window = new MainWindow(*this);
    if (CameraController *camera = studio().camera())
        window->attachCameraOutput(camera->output());
    m_mainWindows.append(window);
    // On the screen whole; another window a step down and right of the one it opened from.
    WindowBehaviour::place(window, another ? QPoint(32, 32) : QPoint());
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QList<MainWindow *> HostVRNApp::mainWindows() const {
    QList<MainWindow *> open;
    for (const QPointer<MainWindow> &window : m_mainWindows) {
        if (window)
            open.append(window);
    }
    return open;
}

void HostVRNApp::raiseMainWindow() {
    const QList<MainWindow *> open = mainWindows();
    if (open.isEmpty()) {
        newMainWindow();
        return;
    }
    MainWindow *window = open.last();
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void HostVRNApp::openWindow(const QString &identifier) {
    m_windows.open(identifier);
}

void HostVRNApp::checkForUpdates(QWidget *parent) {
    UpdateController *updater = m_delegate.updater();
    if (!updater || !updater->canCheckForUpdates())
        return;
    QCoro::Task<> checking = runUpdateCheck(updater, parent);
    Q_UNUSED(checking);
}

bool HostVRNApp::onAir() const {
    if (!m_studio)
        return false;
    const ProgramMediaEngine &program = m_studio->program();
    const bool playingToMix = program.audioRunning() &&
                              program.audio().state() == NativeProgramAudio::State::running &&
                              program.audio().programOutputEnabled();
    return m_studio->sessions().callerOnLine() || playingToMix;
}

void HostVRNApp::quit() {
    // A second Quit while the question waits is the same one.
    if (m_askingToQuit)
        return;
    if (!m_quitting && onAir() && !askToQuit())
        return;
    endOrderly();
}

bool HostVRNApp::askToQuit() {
    // Over the window the host quit from (the video window), else a main window. A sheet
    // lends its window: the window may drop it while the question waits (its line or the
    // sign-in ended elsewhere), and it would take the question, and the Quit, with it.
    const QList<MainWindow *> open = mainWindows();
    QWidget *parent = QApplication::activeWindow();
    while (parent && parent->parentWidget())
        parent = parent->parentWidget()->window();
    if (!parent)
        parent = open.isEmpty() ? nullptr : open.last();
    m_askingToQuit = true;
    const bool chosen = LiveSessionQuestion::ask(
        parent, QStringLiteral("End the live session and quit?"), QStringLiteral("Quit"));
    m_askingToQuit = false;
    return chosen;
}

void HostVRNApp::endOrderly() {
    m_quitting = true;
    LiveSessionQuestion::setApplicationEnding(true);
    QApplication::closeAllWindows();
    // A question that was open when the end came leaves its window to this round.
    QMetaObject::invokeMethod(
        this, [] { QApplication::closeAllWindows(); }, Qt::QueuedConnection);
}

bool HostVRNApp::endForLogout(const std::function<bool()> &mayInteract) {
    if (!m_quitting && onAir() && mayInteract() && !askToQuit())
        return false;
    endOrderly();
    return true;
}

bool HostVRNApp::mayCloseMainWindow(MainWindow *window) {
    if (m_quitting || !onAir())
        return true;
    const bool last = mainWindows() == QList<MainWindow *>{window};
    if (!last) {
        // The other windows stay; only the flow that holds what is on air takes it along.
        if (!m_studio->sessions().callerOnLine(window->content()))
            return true;
        return LiveSessionQuestion::ask(
            window, QStringLiteral("End the live session and close this window?"),
            QStringLiteral("Close Window"));
    }
    if (!LiveSessionQuestion::ask(window, QStringLiteral("End the live session and quit?"),
                                  QStringLiteral("Quit")))
        return false;
    // The host chose to quit: the single windows go too, after this one has closed.
    m_quitting = true;
    LiveSessionQuestion::setApplicationEnding(true);
    QMetaObject::invokeMethod(qApp, &QApplication::closeAllWindows, Qt::QueuedConnection);
    return true;
}
