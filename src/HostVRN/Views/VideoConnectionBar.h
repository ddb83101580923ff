#pragma once

#include <QWidget>
#include <functional>

class HostVideoConnection;
class QLabel;
class QPushButton;

// The strip across the main window while a video connection is open: the show, whether the
// call is connected, the way to its window and, once connected, to the call console.
class VideoConnectionBar : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> present;
        std::function<void()> openConsole;
    };

    VideoConnectionBar(HostVideoConnection &connection, bool isShowingConsole, Actions actions,
                       QWidget *parent = nullptr);

    void setShowingConsole(bool showing);
    const HostVideoConnection &connection() const { return m_connection; }

    QLabel *titleLabel() const { return m_title; }
    QLabel *statusLabel() const { return m_status; }
    QPushButton *hostVideoButton() const { return m_hostVideo; }
    QPushButton *consoleButton() const { return m_console; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();

    HostVideoConnection &m_connection;
    bool m_showingConsole = false;
    Actions m_actions;
    QLabel *m_title = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_hostVideo = nullptr;
    QPushButton *m_console = nullptr;
};
