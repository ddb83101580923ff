#pragma once

#include "Services/HostShow.h"

#include <QWidget>
#include <functional>
#include <memory>

class HostLineSession;
class QLabel;
class QPushButton;

// The strip across the main window while a host line is open: the show, the line's state,
// the host's own mute on the line, and the way to setup, the console and the disconnect.
// It keeps no state: everything follows the session and the main window's inputs.
class HostConnectionBar : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openAudio; // absent: the setup button stays disabled
        std::function<void()> openConsole;
        std::function<void()> close;
    };

    HostConnectionBar(HostShow show, std::shared_ptr<HostLineSession> session,
                      bool isShowingConsole, Actions actions, QWidget *parent = nullptr);

    void setShow(const HostShow &show);
    void setShowingConsole(bool showing);
    const std::shared_ptr<HostLineSession> &session() const { return m_session; }

    QLabel *symbol() const { return m_symbol; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *statusLabel() const { return m_status; }
    QLabel *errorLabel() const { return m_error; }
    QPushButton *muteButton() const { return m_mute; }
    QPushButton *setupButton() const { return m_setup; }
    QPushButton *consoleButton() const { return m_console; }
    QPushButton *disconnectButton() const { return m_disconnect; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void toggleMute();

    HostShow m_show;
    std::shared_ptr<HostLineSession> m_session;
    bool m_showingConsole = false;
    Actions m_actions;
    QLabel *m_symbol = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_mute = nullptr;
    QPushButton *m_setup = nullptr;
    QPushButton *m_console = nullptr;
    QPushButton *m_disconnect = nullptr;
};
