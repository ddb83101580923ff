#pragma once

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class StudioModel;

// The sign-in form shown while nobody is signed in. Its fields edit the studio model's
// credentials directly; the model decides what follows a sign-in.
class SignInView : public QWidget {
    Q_OBJECT
public:
    explicit SignInView(StudioModel &studio, QWidget *parent = nullptr);

    // Busy or an empty field keeps the button disabled (blanks count as characters).
    bool canSignIn() const;
    // Starts the studio model's sign-in when canSignIn() holds.
    void signIn();

    // The production server's sign-up page, whatever server the model last used.
    static QString signUpAddress();

    QLineEdit *usernameField() const { return m_username; }
    QLineEdit *passwordField() const { return m_password; }
    QCheckBox *rememberToggle() const { return m_remember; }
    QPushButton *signInButton() const { return m_button; }
    QLabel *messageLabel() const { return m_message; }

protected:
    // Typing goes to the email field, or to the password when the email is known.
    void showEvent(QShowEvent *event) override;
    // Return on the check box takes the form's default action; Space ticks it.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *field(const QString &title, QLineEdit *control);
    void update();
    void focusAfterSignIn();

    StudioModel &m_studio;
    QLineEdit *m_username = nullptr;
    QLineEdit *m_password = nullptr;
    QCheckBox *m_remember = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_button = nullptr;
    QProgressBar *m_progress = nullptr;
    bool m_wasBusy = false;
};
