#pragma once

#include "Services/BackendClient.h"

#include <QToolBar>
#include <functional>

class QToolButton;

// The toolbar of the signed-in screen: the administrator's server button, back to the
// show list, setup, "Refresh" and "Sign Out". It only shows state and reports clicks.
class MainToolbar : public QToolBar {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> switchServer;
        std::function<void()> back;
        std::function<void()> setup; // absent: the setup button stays disabled
        std::function<void()> refresh;
        std::function<void()> signOut;
    };
    struct State {
        bool administrator = false;
        BackendClient::Server server = BackendClient::Server::production;
        bool canSwitchServer = false;
        bool showBack = false;
        QString backTitle;
        bool showingConsole = false;
    };

    static inline const QString changeServerHelp = QStringLiteral("Change server");
    static inline const QString closeFirstHelp =
        QStringLiteral("Close the current show or connection to change servers");

    explicit MainToolbar(Actions actions, QWidget *parent = nullptr);
    void setState(const State &state);

    QToolButton *serverButton() const { return m_server; }
    QAction *serverAction() const { return m_serverAction; }
    QAction *backAction() const { return m_back; }
    QAction *setupAction() const { return m_setup; }
    QAction *refreshAction() const { return m_refresh; }
    QAction *signOutAction() const { return m_signOut; }

private:
    Actions m_actions;
    QWidget *m_serverHolder = nullptr;
    QToolButton *m_server = nullptr;
    QAction *m_serverAction = nullptr;
    QAction *m_back = nullptr;
    QAction *m_setup = nullptr;
    QAction *m_refresh = nullptr;
    QAction *m_signOut = nullptr;
};
