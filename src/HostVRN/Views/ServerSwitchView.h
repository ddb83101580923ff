#pragma once

#include "Services/BackendClient.h"

#include <QDialog>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class ServerPicker;
class StudioModel;

// The administrator's sheet to sign in on another server without signing out first.
class ServerSwitchView : public QDialog {
    Q_OBJECT
public:
    ServerSwitchView(StudioModel &studio, BackendClient::Server selection, const QString &login,
                     QWidget *parent = nullptr);

    // Another server, a login that is not blank, a password and an idle model.
    bool canSwitch() const;
    void switchServer();

    // The text for a failed switch: the server's own rejection text for 401.
    static QString failureText(const class UserFacingError &error, BackendClient::Server target);

    ServerPicker *picker() const { return m_picker; }
    QLineEdit *loginField() const { return m_login; }
    QLineEdit *passwordField() const { return m_password; }
    QPushButton *switchButton() const { return m_switch; }
    QLabel *errorLabel() const { return m_error; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void update();

    StudioModel &m_studio;
    ServerPicker *m_picker = nullptr;
    QLineEdit *m_login = nullptr;
    QLineEdit *m_password = nullptr;
    QLabel *m_error = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_switch = nullptr;
};
