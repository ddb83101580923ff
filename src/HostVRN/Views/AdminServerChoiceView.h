/*
 * Declares the widget in which an administrator picks a server, built on a StudioModel it holds by
 * reference. It exposes a picker, Continue and Cancel buttons, a message label and a progress bar;
 * choose and cancel act on the pick.
 */
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class ServerPicker;
class StudioModel;

// The administrator's choice of server right after signing in on production.
class AdminServerChoiceView : public QWidget {
    Q_OBJECT
public:
    explicit AdminServerChoiceView(StudioModel &studio, QWidget *parent = nullptr);

    ServerPicker *picker() const { return m_picker; }
    QPushButton *continueButton() const { return m_continue; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLabel *messageLabel() const { return m_message; }

    void choose();
    void cancel();

private:
    void update();

    // A reference, so the StudioModel must outlive this view.
    StudioModel &m_studio;
    ServerPicker *m_picker = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_continue = nullptr;
    QProgressBar *m_progress = nullptr;
};
