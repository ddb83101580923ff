#pragma once

#include "Services/AuthenticatedShowBrowser.h"
#include "Services/HostShow.h"
#include "ShowBrowserView.h"

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class HostLineSession;
class QLabel;
class QMessageBox;
class QPushButton;

// The sheet in which the host brings the host line of a live show up: the line's state,
// the one automatic audio setup, audio-only or video connection, setup, and Close (which
// asks first while the line is on air but not yet connected, and then ends it). Only
// its buttons or the main window close it: Escape, Ctrl+W and the window's close press
// Close; Return presses "Connect Audio Only"; Ctrl+Q quits as from the main window.
class HostLineView : public QDialog {
    Q_OBJECT
public:
    struct Inputs {
        HostShow show;
        std::optional<QString> token;
        bool videoOpen = false;
    };
    struct Actions {
        std::function<void()> close;
        // false 4:3, true 16:9, absent: bring the open video window forward.
        std::function<void(std::optional<bool>)> openVideo; // absent: video stays disabled
        std::function<void()> openSetup;                    // absent: setup stays disabled
    };

    static inline const QString videoProbe =
        QStringLiteral("document.getElementById('twilio_host_video_connection') !== null");

    HostLineView(Inputs inputs, std::shared_ptr<HostLineSession> session, Actions actions,
                 AuthenticatedShowBrowser::Environment probeEnvironment, QWidget *parent = nullptr);
    ~HostLineView() override;

    void setInputs(Inputs inputs);
    // Escape and closing from outside act as Close.
    void reject() override { pressClose(); }

    // Video availability: the listing's, else the console page's answer.
    std::optional<bool> videoAvailable() const;
    bool loadingHostLine() const;
    bool closing() const { return m_closing; }
    ShowBrowserView *probe() const { return m_probe; }

    QPushButton *closeButton() const { return m_close; }
    QPushButton *setupButton() const { return m_setup; }
    QPushButton *prepareButton() const { return m_prepare; }
    QPushButton *connectButton() const { return m_connect; }
    QPushButton *disconnectButton() const { return m_disconnect; }
    QPushButton *showVideoButton() const { return m_showVideo; }
    QPushButton *video43Button() const { return m_video43; }
    QPushButton *video169Button() const { return m_video169; }
    QLabel *statusLabel() const { return m_status; }
    QLabel *errorLabel() const { return m_error; }
    QLabel *videoNote() const { return m_videoNote; }

protected:
    void showEvent(QShowEvent *event) override;
    // While the application ends (Quit), the sheet goes with its window at once.
    void closeEvent(QCloseEvent *event) override;

private:
    void refresh();
    void placeFocus();
    void phaseChanged();
    void pressClose();
    void closeLine();
    void updateProbe();
    void probeAnswered(std::optional<bool> offersVideo);
    static QCoro::Task<> runProbe(QPointer<HostLineView> view, WebPage *page);
    static QCoro::Task<> initialAudioSetup(QPointer<HostLineView> view,
                                           std::shared_ptr<HostLineSession> session);

    Inputs m_inputs;
    std::shared_ptr<HostLineSession> m_session;
    Actions m_actions;
    AuthenticatedShowBrowser::Environment m_probeEnvironment;

    std::optional<bool> m_consoleOffersVideo;
    bool m_closing = false;
    bool m_startedInitialAudioSetup = false;
    bool m_finishedInitialAudioSetup = false;

    QLabel *m_title = nullptr;
    QLabel *m_serverLine = nullptr;
    QLabel *m_statusIcon = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_videoNote = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_setup = nullptr;
    QPushButton *m_prepare = nullptr;
    QPushButton *m_connect = nullptr;
    QPushButton *m_disconnect = nullptr;
    QPushButton *m_showVideo = nullptr;
    QPushButton *m_video43 = nullptr;
    QPushButton *m_video169 = nullptr;
    QPointer<ShowBrowserView> m_probe;
    QPointer<QMessageBox> m_closeQuestion;
    QPointer<QWidget> m_placedFocus; // where the sheet itself put the focus
};
