#pragma once

#include "Services/AuthenticatedShowBrowser.h"
#include "Services/BackendClient.h"
#include "Services/HostShow.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class AudioSetupPreferences;
class CameraController;
class HostLineSession;
class QLabel;
class QProgressBar;
class QPushButton;
class ShowBrowserView;

// The main window's content while the host screens callers: the service's screening page,
// which shows only once it has reached the call console, and in front of it a sheet from
// which the host sets up devices and launches audio or video screening. The page's
// screener window then connects itself with the devices this view names.
class ScreenerSetupView : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        HostShow show;
        BackendClient::Server server = BackendClient::Server::production;
        QString token;
        CameraController *camera = nullptr; // none: no camera is named or stopped
        AudioSetupPreferences *preferences = nullptr;
        std::shared_ptr<HostLineSession> audioSession;
        // Awaited right before a launch (the main window stops its camera).
        std::function<QCoro::Task<>()> prepareConnection;
        std::function<void()> onClose;
        // The audio and video setup sheet over the connection sheet, made for the parent
        // given; absent: "Audio/Video Setup" stays disabled.
        std::function<QDialog *(QWidget *parent)> makeSetupSheet;
    };

    static const QString videoProbe;
    // Clicks the page's own launch button; throws when the page has none.
    static const QString launchScript;
    static constexpr const char *consolePath = "/hostcenter/current_session.php";

    ScreenerSetupView(Inputs inputs, AuthenticatedShowBrowser::Environment environment,
                      QWidget *parent = nullptr);
    ~ScreenerSetupView() override;

    // The show's newer record from the list: a change of its live state resets the page.
    void setShow(const HostShow &show);
    const HostShow &show() const { return m_inputs.show; }
    // What the screener window connects with.
    QJsonObject screenerDevices();
    // Launches audio or video screening; ignored before the page is ready or while one runs.
    void connectScreener(bool video);

    std::optional<bool> videoAvailable() const;
    bool consoleReady() const { return m_consoleReady; }
    bool opening() const { return m_opening; }
    bool showingConnection() const { return m_showingConnection; }
    const std::optional<QString> &error() const { return m_error; }
    // A caller is on the line of the screener window this view's page opened.
    bool callerOnLine() const;

    ShowBrowserView *page() const { return m_page; }
    QPushButton *closeButton() const { return m_close; }
    QPushButton *screenerVideoButton() const { return m_screenerVideo; }
    QLabel *errorLabel() const { return m_errorLabel; }
    QDialog *connectionSheet() const { return m_sheet; }
    QDialog *setupSheet() const { return m_setupSheet; }
    QPushButton *sheetCloseButton() const { return m_sheetClose; }
    QLabel *statusLabel() const { return m_status; }
    QProgressBar *spinner() const { return m_spinner; }
    QLabel *waitingLabel() const { return m_waiting; }
    QPushButton *setupButton() const { return m_setup; }
    QPushButton *audioButton() const { return m_audio; }
    QPushButton *videoButton() const { return m_video; }
    QLabel *sheetErrorLabel() const { return m_sheetError; }
    QLabel *videoNote() const { return m_videoNote; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void buildSheet();
    void updatePage();
    void pageReady(WebPage &page);
    void setConsoleReady(bool ready);
    void setShowingConnection(bool showing);
    void setError(std::optional<QString> error);
    void openSetup();
    void refresh();
    static QCoro::Task<> runProbe(QPointer<ScreenerSetupView> view, WebPage *page);
    static QCoro::Task<> runLaunch(QPointer<ScreenerSetupView> view, WebPage *page, bool video);
    static QCoro::Task<> stopCamera(QPointer<CameraController> camera);

    Inputs m_inputs;
    AuthenticatedShowBrowser::Environment m_environment;

    bool m_showingConnection = true;
    bool m_showingSetup = false;
    WebPage *m_browser = nullptr;
    bool m_consoleReady = false;
    std::function<void()> m_focusScreenerVideo;
    std::optional<bool> m_pageOffersVideo;
    bool m_opening = false;
    std::optional<QString> m_error;

    QLabel *m_title = nullptr;
    QPushButton *m_screenerVideo = nullptr;
    QPushButton *m_close = nullptr;
    QLabel *m_errorLabel = nullptr;
    QWidget *m_pagePlace = nullptr;
    QPointer<ShowBrowserView> m_page;

    QDialog *m_sheet = nullptr;
    QPointer<QDialog> m_setupSheet;
    QLabel *m_sheetTitle = nullptr;
    QPushButton *m_sheetClose = nullptr;
    QLabel *m_waiting = nullptr;
    QWidget *m_live = nullptr;
    QLabel *m_statusIcon = nullptr;
    QProgressBar *m_spinner = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_setup = nullptr;
    QLabel *m_sheetError = nullptr;
    QPushButton *m_audio = nullptr;
    QPushButton *m_video = nullptr;
    QLabel *m_videoNote = nullptr;
};
