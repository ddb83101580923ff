#pragma once

#include "AdminServerChoiceView.h"
#include "ServerSwitchView.h"
#include "ShowFlowState.h"
#include "ViewActions.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <memory>

class MainThreadTimers;
class MainToolbar;
class MyShowsView;
class QStackedWidget;
class SignInView;
class StudioModel;
class TimerHandle;

// The main window's content: the sign-in form, the administrator's server choice or the
// signed-in screen (toolbar and show list), and the show flow's state. Refreshes the show
// list every 10 s while its window is shown and not minimised, and restores a
// remembered session when first shown.
class ContentView : public QWidget {
    Q_OBJECT
public:
    enum class Screen { signIn, serverChoice, signedIn };

    static constexpr double refreshInterval = 10;

    ContentView(StudioModel &studio, OpenWindowAction openWindow, MainThreadTimers &timers,
                QWidget *parent = nullptr);
    ~ContentView() override;

    Screen screen() const;
    bool sceneActive() const { return m_sceneActive; }
    const ShowFlowState &flow() const { return m_flow; }
    bool canSwitchServer() const;

    // Starts one refresh of the show list and returns at once.
    void refreshShows();
    // Opens the server switch sheet when the server may change.
    void openServerSwitch();
    // Closes what is open, then signs out.
    QCoro::Task<> signOut();

    SignInView *signInView() const { return m_signIn; }
    AdminServerChoiceView *serverChoiceView() const { return m_serverChoice; }
    MainToolbar *toolbar() const { return m_toolbar; }
    MyShowsView *showsView() const { return m_shows; }
    ServerSwitchView *serverSwitchView() const { return m_serverSwitch; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateScreen();
    void updateSignedIn();
    void updateToolbar();
    void updateSceneActive();
    void startRefreshLoop(quint64 generation);
    void back();

    StudioModel &m_studio;
    OpenWindowAction m_openWindow;
    MainThreadTimers &m_timers;
    ShowFlowState m_flow;

    QStackedWidget *m_root = nullptr;
    SignInView *m_signIn = nullptr;
    QPointer<AdminServerChoiceView> m_serverChoice;
    QWidget *m_signedIn = nullptr;
    MainToolbar *m_toolbar = nullptr;
    MyShowsView *m_shows = nullptr;
    QPointer<ServerSwitchView> m_serverSwitch;

    QPointer<QWidget> m_watchedWindow;
    bool m_sceneActive = false;
    bool m_restoreStarted = false;
    quint64 m_refreshGeneration = 0;
    std::unique_ptr<TimerHandle> m_refreshTimer;
};
