#include "MainWindow.h"

#include "HostVRNApp.h"
#include "Services/UpdateController.h"
#include "Services/VirtualCameraOutput.h"
#include "Views/CameraApprovalNotice.h"
#include "Views/ContentView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QShowEvent>
#include <QVBoxLayout>

MainWindow::MainWindow(HostVRNApp &app, QWidget *parent) : QMainWindow(parent), m_app(app) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Varnow Host"));
    setMinimumSize(820, 560);
    resize(1000, 680);

    // The camera approval notice goes above the content once the studio has a camera.
    auto *central = new QWidget(this);
    m_column = new QVBoxLayout(central);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    ContentView::Services services;
    services.makeEngine = m_app.engineFactory();
    m_content = new ContentView(
        m_app.studio(), [this](const QString &identifier) { m_app.openWindow(identifier); },
        m_app.timers(), central, std::move(services));
    m_column->addWidget(m_content);
    setCentralWidget(central);

    QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
    QAction *newWindow = file->addAction(QStringLiteral("&New Window"));
    newWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(newWindow, &QAction::triggered, this, [this] { m_app.newMainWindow(); });
    QAction *closeWindow = file->addAction(QStringLiteral("&Close Window"));
    closeWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(closeWindow, &QAction::triggered, this, &QWidget::close);
    file->addSeparator();
    QAction *quit = file->addAction(QStringLiteral("&Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Closing every window ends the application once the menu has returned.
    connect(quit, &QAction::triggered, &m_app, &HostVRNApp::quit, Qt::QueuedConnection);

    // The application's single windows, as a desktop lists them.
    QMenu *windows = menuBar()->addMenu(QStringLiteral("&Window"));
    m_delaySettings = windows->addAction(QStringLiteral("&Delay && Transcribe"));
    connect(m_delaySettings, &QAction::triggered, this,
            [this] { m_app.openWindow(HostVRNApp::delaySettingsWindow); });

    QMenu *help = menuBar()->addMenu(QStringLiteral("&Help"));
    m_about = help->addAction(QStringLiteral("&About Varnow Host"));
    connect(m_about, &QAction::triggered, this,
            [this] { m_app.openWindow(HostVRNApp::aboutWindow); });
    if (m_app.delegate().updater()) {
        m_checkForUpdates = help->addAction(QStringLiteral("Check for &Updates…"));
        connect(m_checkForUpdates, &QAction::triggered, this,
                [this] { m_app.checkForUpdates(this); });
        const auto follow = [this] {
            m_checkForUpdates->setEnabled(m_app.delegate().canCheckForUpdates());
        };
        connect(&m_app.delegate(), &AppDelegate::canCheckForUpdatesChanged, this, follow);
        follow();
    }
}

void MainWindow::attachCameraOutput(VirtualCameraOutput &output) {
    if (m_cameraOutput)
        return;
    m_cameraOutput = &output;
    m_column->insertWidget(0, new CameraApprovalNotice(output, centralWidget()));
    if (isVisible())
        output.activateBundledCameraOnLaunch();
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // While on air the host is asked before the session ends with this window.
    if (!m_app.mayCloseMainWindow(this)) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    // Decides by itself whether the camera service needs installing.
    if (m_cameraOutput && !event->spontaneous())
        m_cameraOutput->activateBundledCameraOnLaunch();
}
