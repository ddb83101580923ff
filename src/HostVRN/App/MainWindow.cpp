#include "MainWindow.h"

#include "HostVRNApp.h"
#include "Services/UpdateController.h"
#include "Views/ContentView.h"

#include <QApplication>
#include <QMenuBar>
#include <QVBoxLayout>

MainWindow::MainWindow(HostVRNApp &app, QWidget *parent) : QMainWindow(parent), m_app(app) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Varnow Host"));
    setMinimumSize(820, 560);
    resize(1000, 680);

    // The camera approval notice sits above the content once the camera path exists.
    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_content = new ContentView(
        m_app.studio(), [this](const QString &identifier) { m_app.openWindow(identifier); },
        m_app.timers(), central);
    column->addWidget(m_content);
    setCentralWidget(central);

    QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
    QAction *newWindow = file->addAction(QStringLiteral("New Window"));
    newWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(newWindow, &QAction::triggered, this, [this] { m_app.newMainWindow(); });
    QAction *closeWindow = file->addAction(QStringLiteral("Close Window"));
    closeWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(closeWindow, &QAction::triggered, this, &QWidget::close);
    file->addSeparator();
    QAction *quit = file->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Closing every window ends the application once the menu has returned.
    connect(quit, &QAction::triggered, qApp, &QApplication::closeAllWindows, Qt::QueuedConnection);

    QMenu *help = menuBar()->addMenu(QStringLiteral("&Help"));
    m_about = help->addAction(QStringLiteral("About Varnow Host"));
    connect(m_about, &QAction::triggered, this,
            [this] { m_app.openWindow(HostVRNApp::aboutWindow); });
    if (m_app.delegate().updater()) {
        m_checkForUpdates = help->addAction(QStringLiteral("Check for Updates…"));
        connect(m_checkForUpdates, &QAction::triggered, this,
                [this] { m_app.checkForUpdates(this); });
        const auto follow = [this] {
            m_checkForUpdates->setEnabled(m_app.delegate().canCheckForUpdates());
        };
        connect(&m_app.delegate(), &AppDelegate::canCheckForUpdatesChanged, this, follow);
        follow();
    }
}
