/*
 * Builds a centred, scrollable sign-in page whose fields mirror the studio model's username,
 * password and remember flag. User edits are pushed to the model, and every model change reruns
 * update. update copies the model's values back into the controls, disables the form while busy
 * and shows the model's message. Sign-in starts from the button, from Return in the password field
 * or from Return on the check box, always through signIn's canSignIn check. When the model goes
 * from busy to idle with a message, focus returns to the password.
 */
#include "SignInView.h"

#include "Icons.h"
#include "Models/StudioModel.h"
#include "ViewStyle.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

namespace {

// The input boxes: no native chrome, a rounded box whose border shows the focus.
const char *fieldStyle = R"(
QLineEdit {
    font-size: 16px;
    padding: 0 12px;
    min-height: 44px;
    border: 1px solid palette(mid);
    border-radius: 10px;
    background: palette(base);
}
QLineEdit:focus { border: 2px solid palette(highlight); padding: 0 11px; }
)";

} // namespace

SignInView::SignInView(StudioModel &studio, QWidget *parent) : QWidget(parent), m_studio(studio) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    auto *page = new QWidget(scroll);
    scroll->setWidget(page);
    auto *centring = new QHBoxLayout(page);
    auto *form = new QWidget(page);
    form->setMaximumWidth(460);
    centring->addStretch(1);
    // The stretch factors 1, 100, 1 give nearly all spare width to the form, which caps at 460
    // pixels; past that the two side stretches split the rest and centre it.
    centring->addWidget(form, 100);
    centring->addStretch(1);

    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    // Paired with the stretch after the footer, this centres the content vertically when the page
    // is taller than it.
    column->addStretch(1);

    // Header.
    auto *header = new QVBoxLayout();
    header->setSpacing(8);
    const QIcon icon = Icons::application();
    if (!icon.isNull()) {
        auto *image = new QLabel(form);
        image->setPixmap(icon.pixmap(80, 80));
        image->setAlignment(Qt::AlignCenter);
        image->setAccessibleName(QString());
        header->addWidget(image);
    }
    QLabel *title = ViewStyle::label(QStringLiteral("Varnow Host"), ViewStyle::Text::largeTitle);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    header->addWidget(title);
    QLabel *subtitle = ViewStyle::label(
        QStringLiteral("Connect your show or meeting to this computer."), ViewStyle::Text::body);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    ViewStyle::makeSecondary(subtitle);
    header->addWidget(subtitle);
    column->addLayout(header);

    // Card.
    auto *card = new QFrame(form);
    // The style sheet selects the card by object name, so the tinted background and rounding apply
    // to the frame itself and not to the fields inside it.
    card->setObjectName(QStringLiteral("signInCard"));
    card->setStyleSheet(QStringLiteral(
        "#signInCard { background: rgba(127, 127, 127, 0.08); border-radius: 16px; }"));
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(24, 24, 24, 24);
    cardColumn->setSpacing(16);

    m_username = new QLineEdit(card);
    m_username->setPlaceholderText(QStringLiteral("Enter your login email"));
    m_username->setAccessibleName(QStringLiteral("Login Email"));
    m_password = new QLineEdit(card);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(QStringLiteral("Enter your password"));
    m_password->setAccessibleName(QStringLiteral("Password"));
    for (QLineEdit *edit : {m_username, m_password})
        edit->setStyleSheet(QString::fromLatin1(fieldStyle));
    cardColumn->addWidget(field(QStringLiteral("Login Email"), m_username));
    cardColumn->addWidget(field(QStringLiteral("Password"), m_password));

    m_remember = new QCheckBox(QStringLiteral("Remember this session in the keyring"), card);
    cardColumn->addWidget(m_remember);
    // The filter lets eventFilter see Return on the check box before the check box handles it.
    m_remember->installEventFilter(this);

    m_message = ViewStyle::errorLabel(card);
    cardColumn->addWidget(m_message);

    m_button = new QPushButton(card);
    m_button->setDefault(true);
    ViewStyle::makeProminent(m_button);
    m_button->setMinimumHeight(38);
    m_button->setText(QStringLiteral("Sign In"));
    QFont buttonFont = m_button->font();
    buttonFont.setWeight(QFont::DemiBold);
    m_button->setFont(buttonFont);
    // The layout sits inside the button itself, so the indeterminate progress bar is centred over
    // the button while update blanks its text.
    auto *buttonRow = new QHBoxLayout(m_button);
    buttonRow->setContentsMargins(12, 0, 12, 0);
    m_progress = new QProgressBar(m_button);
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumSize(60, 8);
    m_progress->setAccessibleName(QStringLiteral("Signing in"));
    m_progress->setVisible(false);
    buttonRow->addWidget(m_progress, 0, Qt::AlignCenter);
    cardColumn->addWidget(m_button);
    column->addWidget(card);

    // Footer.
    auto *footer = new QHBoxLayout();
    footer->setSpacing(4);
    footer->addStretch(1);
    QLabel *question =
        ViewStyle::label(QStringLiteral("Don't have an account?"), ViewStyle::Text::callout);
    ViewStyle::makeSecondary(question);
    footer->addWidget(question);
    QLabel *signUp =
        ViewStyle::link(QStringLiteral("Create one on Varnow first."), signUpAddress(), form);
    signUp->setObjectName(QStringLiteral("signUpLink"));
    ViewStyle::setStyle(signUp, ViewStyle::Text::callout);
    footer->addWidget(signUp);
    footer->addStretch(1);
    column->addLayout(footer);
    column->addStretch(1);

    // Every keystroke goes to the model; the model's changes come back unless equal.
    connect(m_username, &QLineEdit::textEdited, &m_studio, &StudioModel::setUsername);
    connect(m_password, &QLineEdit::textEdited, &m_studio, &StudioModel::setPassword);
    connect(m_remember, &QCheckBox::toggled, &m_studio, &StudioModel::setRememberSession);
    // Return in the email field moves on to the password instead of signing in.
    connect(m_username, &QLineEdit::returnPressed, m_password,
            [this] { m_password->setFocus(Qt::OtherFocusReason); });
    connect(m_password, &QLineEdit::returnPressed, this, &SignInView::signIn);
    connect(m_button, &QPushButton::clicked, this, &SignInView::signIn);
    // Any of these model changes reruns update, which re-derives the whole form.
    for (auto signal : {&StudioModel::usernameChanged, &StudioModel::passwordChanged,
                        &StudioModel::rememberSessionChanged, &StudioModel::busyChanged,
                        &StudioModel::messageChanged})
        connect(&m_studio, signal, this, &SignInView::update);
    update();
}

void SignInView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    QLineEdit *first = m_username->text().isEmpty() ? m_username : m_password;
    first->setFocus(Qt::OtherFocusReason);
}

// The form was disabled while the sign-in ran, which took the focus away: after a
// rejection the password is typed again.
void SignInView::focusAfterSignIn() {
    // Without a rejection message there is nothing to retype, and a hidden view does not take the
    // focus.
    if (!m_studio.message() || !isVisible())
        return;
    m_password->setFocus(Qt::OtherFocusReason);
    // Selecting the whole password lets the next keystroke replace it.
    m_password->selectAll();
}

QWidget *SignInView::field(const QString &title, QLineEdit *control) {
    // The box takes the control's parent, and adding the control to the box's layout reparents the
    // control into the box.
    auto *box = new QWidget(control->parentWidget());
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    QLabel *label = ViewStyle::label(title, ViewStyle::Text::subheadline, box);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setBuddy(control);
    column->addWidget(label);
    column->addWidget(control);
    return box;
}

QString SignInView::signUpAddress() {
    return BackendClient::rawValue(BackendClient::Server::production) +
           QStringLiteral("/accounts/newaccount.php");
}

bool SignInView::canSignIn() const {
    // Reads the model's credentials rather than the field text; update keeps the two equal.
    return !m_studio.busy() && !m_studio.username().isEmpty() && !m_studio.password().isEmpty();
}

bool SignInView::eventFilter(QObject *watched, QEvent *event) {
    // Only key presses on the check box are handled here; everything else goes to QWidget's
    // handling.
    if (watched != m_remember || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent *>(event)->key();
    // Returning false passes other keys on to the check box itself.
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    // A host who tabs past the password and presses Return means Sign In, not to store the
    // session.
    signIn();
    // Returning true consumes the Return so the check box does not also act on it.
    return true;
}

void SignInView::signIn() {
    if (!canSignIn())
        return;
    // The task runs on by itself; the model is busy until it ends.
    QCoro::Task<> signingIn = m_studio.signIn();
    Q_UNUSED(signingIn);
}

void SignInView::update() {
    // Each setter runs only on a difference, since setText would otherwise move the cursor and
    // reset editing on every model signal while typing.
    if (m_username->text() != m_studio.username())
        m_username->setText(m_studio.username());
    if (m_password->text() != m_studio.password())
        m_password->setText(m_studio.password());
    if (m_remember->isChecked() != m_studio.rememberSession())
        m_remember->setChecked(m_studio.rememberSession());
    const bool busy = m_studio.busy();
    // Disabling the whole view disables every field, the check box and the button together.
    setEnabled(!busy);
    m_button->setEnabled(canSignIn());
    // The label is blanked while busy so only the progress bar inside the button shows.
    m_button->setText(busy ? QString() : QStringLiteral("Sign In"));
    m_progress->setVisible(busy);
    m_message->setText(m_studio.message().value_or(QString()));
    m_message->setVisible(m_studio.message().has_value());
    // std::exchange stores the new busy state and yields the old one, so focusAfterSignIn runs
    // only on a busy-to-idle edge: old true, new false.
    if (std::exchange(m_wasBusy, busy) && !busy)
        focusAfterSignIn();
}
