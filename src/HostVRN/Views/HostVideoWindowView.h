#pragma once

#include "Services/HostVideoConnection.h"

#include <QPointer>
#include <QWidget>

class QButtonGroup;
class QLabel;
class QMessageBox;
class QProgressBar;
class QToolButton;

// The "Host Video - " window: the feed picker bar above the video page, a progress note
// while the connection opens and the connection's error in a banner.
class HostVideoWindowView final : public QWidget, public HostVideoWindow {
    Q_OBJECT
public:
    explicit HostVideoWindowView(HostVideoConnection &connection);
    ~HostVideoWindowView() override;

    void bringToFront() override;
    void setFrame(const QRect &frame) override;
    QRect frame() const override;
    int frameChrome() const override;
    QRect availableScreenArea() const override;
    void close() override;

    QToolButton *standardButton() const { return m_standard; }
    QToolButton *wideButton() const { return m_wide; }
    QLabel *cameraInputLabel() const { return m_cameraInput; }
    QLabel *errorLabel() const { return m_error; }
    QWidget *loadingNote() const { return m_loading; }
    QWidget *pageCover() const { return m_cover; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    // The feed the host picked; while live, after asking.
    void chooseFeed(bool widescreen);

    HostVideoConnection &m_connection;
    QWidget *m_bar = nullptr;
    QLabel *m_feedLabel = nullptr;
    QToolButton *m_standard = nullptr;
    QToolButton *m_wide = nullptr;
    QLabel *m_cameraInput = nullptr;
    QWidget *m_view = nullptr;
    QWidget *m_cover = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_banner = nullptr;
    QLabel *m_error = nullptr;
    bool m_closing = false;
    bool m_endConfirmed = false; // the host chose to end the live call
    QPointer<QMessageBox> m_question;
    QPointer<QMessageBox> m_feedQuestion;
    bool m_adjusting = false;
};
