#pragma once

#include "AdminServerChoiceView.h"
#include "Models/StudioModel.h"
#include "ServerSwitchView.h"
#include "Services/AuthenticatedShowBrowser.h"
#include "Services/BackendClient.h"
#include "Services/HostVideoConnection.h"
#include "ShowFlowState.h"
#include "ViewActions.h"
#include "VirtualProgramOutputView.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class AudioSetupPreferences;
class BackgroundHostAudio;
class CallConsoleView;
class HostConnectionBar;
class HostLineView;
class MainThreadTimers;
class MainToolbar;
class MyShowsView;
class ProgramMediaEngine;
class QMessageBox;
class QStackedWidget;
class QVBoxLayout;
class ScreenerSetupView;
class ShowBrowserView;
class SignInView;
class StartShowView;
class StudioModel;
class TimerHandle;
class VideoConnectionBar;
class VideoSetupView;

// The main window's content: the sign-in form, the administrator's server choice or the
// signed-in screen, and the show flow of the signed-in host with every session it opens.
// Refreshes the show list every 10 s while its window is shown and not minimised, and
// restores a remembered session when first shown.
class ContentView : public QWidget {
    Q_OBJECT
public:
    enum class Screen { signIn, serverChoice, signedIn };
    enum class Content { showList, screening, starting, console };

    static constexpr double refreshInterval = 10;
    // Ends the show on the service's end page, or returns when the page says it has ended.
    static const QString endScript;

    // What the show flow's sessions and pages run on; the defaults are the real ones.
    struct Services {
        using SessionFactory = std::function<std::shared_ptr<HostLineSession>(
            BackendClient::Server server, std::optional<qint64> showID,
            std::optional<QString> token, AudioSetupPreferences &preferences,
            ProgramMediaEngine &program)>;
        SessionFactory makeSession;
        AuthenticatedShowBrowser::Environment pages;
        // The video connection's; its window is the host video window unless one is given.
        HostVideoConnection::Environment video;
        // The setup sheet's audio device; the default is the system's.
        VirtualProgramOutputView::Installer audioDevice;
        // Each screening's own engine; absent: screening stays disabled.
        StudioModel::EngineFactory makeEngine;
    };

    ContentView(StudioModel &studio, OpenWindowAction openWindow, MainThreadTimers &timers,
                QWidget *parent = nullptr, Services services = {});
    ~ContentView() override;

    Screen screen() const;
    Content content() const;
    bool sceneActive() const { return m_sceneActive; }
    const ShowFlowState &flow() const { return m_flow; }
    bool canSwitchServer() const;

    // Starts one refresh of the show list and returns at once.
    void refreshShows();
    // Opens the server switch sheet when the server may change.
    void openServerSwitch();
    // Closes what is open, in any window, then signs out.
    QCoro::Task<> signOut();
    // The toolbar's Sign Out: while a caller is on a line, in any window (a connected line or
    // a screener's line), the host is asked first and Cancel changes nothing.
    void requestSignOut();
    // Closes this flow's host line, video connection and local audio setup.
    QCoro::Task<> closeSessions();

    // The show flow's operations.
    void openShow(const HostShow &show);
    QCoro::Task<> finishStartingShow(HostShow show);
    void closeHostLine();
    // The list's End: asks first, since an ended show cannot be resumed; End runs endShow.
    void requestEndShow(const HostShow &show);
    void endShow(const HostShow &show);
    // A screening session on an engine of its own, and the screening page.
    void screenShow(const HostShow &show);
    // The screening's Close: while a caller is on the screener's line the host is asked
    // first, and Cancel keeps the caller.
    void requestCloseScreening();
    // false 4:3, true 16:9, absent: the stored feed format.
    void openVideoConnection(const HostShow &show, std::optional<bool> widescreen);
    // Shows the setup sheet, with a local audio session when no other session exists; from
    // the host-line sheet, that sheet comes back when the setup closes unless the line has
    // connected meanwhile.
    void openMediaSetup(bool fromConnection);

    SignInView *signInView() const { return m_signIn; }
    AdminServerChoiceView *serverChoiceView() const { return m_serverChoice; }
    MainToolbar *toolbar() const { return m_toolbar; }
    MyShowsView *showsView() const { return m_shows; }
    ServerSwitchView *serverSwitchView() const { return m_serverSwitch; }
    StartShowView *startView() const;
    ScreenerSetupView *screenerView() const;
    CallConsoleView *consoleView() const;
    HostConnectionBar *connectionBar() const;
    VideoConnectionBar *videoBar() const;
    VideoSetupView *setupSheet() const;
    HostVideoConnection *videoConnection() const { return m_flow.videoConnection.get(); }
    HostLineView *hostLineSheet() const;
    ShowBrowserView *endPage() const;
    // The hidden holder of a session's page, if the session has one.
    BackgroundHostAudio *backgroundHolder(const HostLineSession *session) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Return and Enter press the focused button, as Space does (and as in the sheets).
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateScreen();
    void updateSignedIn();
    void orderTabs();
    void updateToolbar();
    void updateSceneActive();
    void startRefreshLoop(quint64 generation);
    void back();
    // The show whose host line or video connection is connected in this window.
    std::optional<qint64> connectedShowID() const;

    // Brings every part of the window in line with the show-flow state.
    void updateFlow();
    void updateContent();
    void updateScreenerView();
    void updateConnectionBar();
    void updateVideoBar();
    void updateSetupSheet();
    void setupSheetClosed();
    void updateHiddenViews();
    void updateHostLineSheet();
    void updateEndPage();
    void hostLineSheetClosed();
    void dropLater(QWidget *widget);

    // Tells the studio what this flow holds on the engine.
    void publishSessions();
    class OpeningClaim;
    // Another window's flow holds the engine: this window shows the refusal.
    // wantedShowID: the show the refused action is for, if any.
    bool refusedByOther(std::optional<qint64> wantedShowID = std::nullopt);
    static QCoro::Task<> closeSessionsOf(QPointer<ContentView> view);

    // Change reactions, run after the change has settled.
    void scheduleReactions();
    void runReactions();
    void reactToShows();

    std::shared_ptr<HostLineSession> makeHostLine(const HostShow &show, const QString &token);
    void watchSession(const std::shared_ptr<HostLineSession> &session);
    const HostShow *listedShow(qint64 id) const;
    HostShow freshCopy(const HostShow &show) const;
    void endPageFailed(const QString &message);
    void closeScreening();
    // The live show's open video connection decides instead of a host line; true when it did.
    bool videoConnectionDecides(const HostShow &show);
    void videoConsoleRequested();
    static QCoro::Task<> openVideoTask(QPointer<ContentView> view, HostShow show,
                                       std::optional<bool> widescreen, QString token);
    static QCoro::Task<> resumeCamera(QPointer<ContentView> view);
    static QCoro::Task<> openHostLineTask(QPointer<ContentView> view, HostShow show);
    static QCoro::Task<> closeHostLineTask(QPointer<ContentView> view,
                                           std::shared_ptr<HostLineSession> session);
    static QCoro::Task<> runEndScript(QPointer<ContentView> view, WebPage *page);

    StudioModel &m_studio;
    OpenWindowAction m_openWindow;
    MainThreadTimers &m_timers;
    Services m_services;
    ShowFlowState m_flow;

    QVBoxLayout *m_barPlace = nullptr;
    QStackedWidget *m_root = nullptr;
    SignInView *m_signIn = nullptr;
    QPointer<AdminServerChoiceView> m_serverChoice;
    QWidget *m_signedIn = nullptr;
    MainToolbar *m_toolbar = nullptr;
    QStackedWidget *m_content = nullptr;
    MyShowsView *m_shows = nullptr;
    QPointer<ServerSwitchView> m_serverSwitch;
    QPointer<StartShowView> m_startView;
    QPointer<ScreenerSetupView> m_screenerView;
    QPointer<CallConsoleView> m_consoleView;
    QPointer<HostConnectionBar> m_connectionBar;
    QPointer<VideoConnectionBar> m_videoBar;
    QPointer<VideoSetupView> m_setupSheet;
    QPointer<HostLineView> m_hostLineSheet;
    QWidget *m_hidden = nullptr;
    std::map<const HostLineSession *, QPointer<BackgroundHostAudio>> m_holders;
    QPointer<ShowBrowserView> m_endPage;
    std::vector<QPointer<QWidget>> m_dropped;
    std::optional<qint64> m_endPageShowID;

    bool m_reactionsScheduled = false;
    std::optional<bool> m_hostLineConnected; // absent: no host line
    std::optional<bool> m_videoConnected;    // absent: no video connection
    std::optional<HostShow> m_openingVideo;  // the show whose connection is being opened
    std::optional<HostShow> m_openingLine;   // the show whose line is being opened
    bool m_signingOut = false;               // nothing opens on a session that is being ended
    std::shared_ptr<bool> m_destroying = std::make_shared<bool>(false);
    QPointer<QWidget> m_returnWindow; // where the video window's console request leads
    QPointer<QMessageBox> m_signOutQuestion;
    QPointer<QMessageBox> m_disconnectQuestion;
    QPointer<QMessageBox> m_endQuestion;
    QPointer<QMessageBox> m_screeningQuestion;
    // What this window says when its live show or line ended by a way it did not take.
    std::optional<QString> m_endedNotice;
    const HostLineSession *m_endingHere = nullptr; // the line this window itself ends

    QPointer<QWidget> m_watchedWindow;
    bool m_sceneActive = false;
    bool m_restoreStarted = false;
    quint64 m_refreshGeneration = 0;
    std::unique_ptr<TimerHandle> m_refreshTimer;
};
