#pragma once

#include "AppDelegate.h"
#include "Models/StudioModel.h"
#include "Platform/Keyboard/VanishedWindowKeys.h"
#include "WindowRegistry.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class MainThreadTimers;
class MainWindow;
class SecretStore;
class UserDefaults;

// The application object: the one studio model (made when a window first needs it), the
// delegate, the registry of single windows and the main windows. Main thread.
class HostVRNApp : public QObject {
    Q_OBJECT
public:
    struct Setup {
        UserDefaults &defaults;
        SecretStore &secrets;
        StudioModel::EngineFactory makeEngine;
        // The camera of the studio's engine (none: the studio has no camera).
        StudioModel::CameraFactory makeCamera = nullptr;
        MainThreadTimers *timers = nullptr; // the event loop's when absent
    };

    static inline const QString aboutWindow = QStringLiteral("about");
    static inline const QString delaySettingsWindow = QStringLiteral("dump-delay-settings");
    static inline const QString delayPreviewWindow = QStringLiteral("dump-delay-preview");

    explicit HostVRNApp(Setup setup, QObject *parent = nullptr);
    ~HostVRNApp() override;

    AppDelegate &delegate() { return m_delegate; }
    StudioModel &studio();
    bool hasStudio() const { return bool(m_studio); }
    WindowRegistry &windows() { return m_windows; }
    MainThreadTimers &timers() const { return *m_timers; }
    // Makes the studio's engine and each screening's own.
    const StudioModel::EngineFactory &engineFactory() const { return m_setup.makeEngine; }

    // Starts the update controller and sets the icon (after the event loop exists).
    void finishLaunching();
    // A new main window, shown.
    MainWindow *newMainWindow();
    QList<MainWindow *> mainWindows() const;
    // Brings the most recent main window forward, or opens one when none is open.
    void raiseMainWindow();
    void openWindow(const QString &identifier);

    // Something on air that quitting would end: a caller on any line (a connected host line
    // or video connection, a screener's line), or program audio playing into "Varnow Audio
    // Mix".
    bool onAir() const;
    // Quit: asks once while on air; Cancel keeps everything running.
    void quit();
    // Ends as an accepted Quit does, without asking: every window closes (sessions close
    // with their windows) and the event loop ends; the pages go before their profile as
    // this object goes. For SIGTERM and SIGINT.
    void endOrderly();
    // The session manager asks before a logout: while on air the host is asked as Quit
    // asks, where `mayInteract` says the session manager lets us; false when the host chose
    // to stay (the logout is to be cancelled). Otherwise the application ends orderly.
    bool endForLogout(const std::function<bool()> &mayInteract);
    // The host or the system chose to end the application.
    bool ending() const { return m_quitting; }
    // Whether a main window may close now. The last one asks while on air and then quits;
    // another one asks only while a caller is on a line of its own flow.
    bool mayCloseMainWindow(MainWindow *window);
    // The host's update check; its outcome in a message box over the given window.
    void checkForUpdates(QWidget *parent);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool askToQuit();
    static void letSessionsEnd();
    static void settlePostedEvents();
    QWidget *makeDelaySettings();
    QWidget *makeDelayPreview();

    Setup m_setup;
    MainThreadTimers *m_timers;
    AppDelegate m_delegate;
    std::unique_ptr<StudioModel> m_studio;
    WindowRegistry m_windows;
    QList<QPointer<MainWindow>> m_mainWindows;
    bool m_quitting = false; // the host chose to end what is on air
    bool m_askingToQuit = false;
    // A Ctrl+Q sent to a window that went before it was read quits too.
    VanishedWindowKeys m_vanishedWindowKeys{[this] { quit(); }};
};
