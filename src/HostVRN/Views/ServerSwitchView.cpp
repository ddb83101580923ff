/*
 * Shows a modal dialog where the administrator picks another server and enters a login and
 * password for it. Edits to the fields, picker changes, and the studio model's busy and server
 * signals all rerun update. While the model is busy, update disables the inputs and shows the
 * progress bar, and it enables Switch only when canSwitch holds. switchServer hands the choice to
 * runSwitch, a coroutine that awaits the model's switch and then either shows failure text or
 * accepts the dialog. Cancel and closing are refused while busy.
 */
#include "ServerSwitchView.h"

#include "Models/StudioModel.h"
#include "ServerLabel.h"
#include "ServerPicker.h"
#include "ViewStyle.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Takes QPointers and values, not references: the dialog can be destroyed while the switch is
// awaited, and the credentials must outlive the caller's temporaries.
QCoro::Task<> runSwitch(QPointer<ServerSwitchView> view, QPointer<StudioModel> studio,
                        BackendClient::Server target, QString login, QString password) {
    std::optional<QString> failure;
    try {
        QCoro::Task<> switching = studio->switchServer(target, login, password);
        co_await switching;
    } catch (const UserFacingError &error) {
        failure = ServerSwitchView::failureText(error, target);
    }
    // The dialog may have been destroyed during the await; the guarded pointer is null then, and
    // nothing is touched.
    if (!view)
        co_return;
    // The password is cleared after success and failure alike. A retry needs it typed again, and
    // through textChanged and update, Switch stays disabled until then.
    view->passwordField()->clear();
    if (failure) {
        view->errorLabel()->setText(*failure);
        view->errorLabel()->setVisible(true);
    } else {
        view->accept();
    }
}

} // namespace

ServerSwitchView::ServerSwitchView(StudioModel &studio, BackendClient::Server selection,
                                   const QString &login, QWidget *parent)
    : QDialog(parent), m_studio(studio) {
    setWindowTitle(QStringLiteral("Change Server"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(400);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    QLabel *title = ViewStyle::label(QStringLiteral("Change Server"), ViewStyle::Text::title2);
    ViewStyle::setStyle(title, ViewStyle::Text::title2, true);
    column->addWidget(title);

    auto *form = new QFormLayout();
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_picker = new ServerPicker(selection, this);
    form->addRow(QStringLiteral("Server"), m_picker);
    m_login = new QLineEdit(login, this);
    m_login->setAccessibleName(QStringLiteral("Email or username"));
    form->addRow(QStringLiteral("Email or username"), m_login);
    m_password = new QLineEdit(this);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setAccessibleName(QStringLiteral("Password"));
    form->addRow(QStringLiteral("Password"), m_password);
    column->addLayout(form);

    m_error = ViewStyle::errorLabel(this);
    column->addWidget(m_error);

    auto *row = new QHBoxLayout();
    m_progress = new QProgressBar(this);
    // A 0–0 range makes the bar an indeterminate busy indicator.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumSize(60, 8);
    m_progress->setVisible(false);
    row->addWidget(m_progress);
    row->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setAutoDefault(false);
    m_switch = new QPushButton(QStringLiteral("Switch Server"), this);
    m_switch->setDefault(true);
    ViewStyle::makeProminent(m_switch);
    row->addWidget(m_cancel);
    row->addWidget(m_switch);
    column->addLayout(row);

    connect(m_cancel, &QPushButton::clicked, this, &ServerSwitchView::reject);
    connect(m_switch, &QPushButton::clicked, this, &ServerSwitchView::switchServer);
    connect(m_password, &QLineEdit::returnPressed, this, &ServerSwitchView::switchServer);
    connect(m_login, &QLineEdit::textChanged, this, &ServerSwitchView::update);
    connect(m_password, &QLineEdit::textChanged, this, &ServerSwitchView::update);
    connect(m_picker, &ServerPicker::selectionChanged, this, &ServerSwitchView::update);
    connect(&m_studio, &StudioModel::busyChanged, this, &ServerSwitchView::update);
    connect(&m_studio, &StudioModel::serverChanged, this, &ServerSwitchView::update);
    update();
    if (m_login->text().isEmpty())
        m_login->setFocus();
    else
        m_password->setFocus();
}

// Example: studio on Live, picker on Beta, login "  " trims to empty, so false; picker on Live
// gives false whatever the fields hold.
bool ServerSwitchView::canSwitch() const {
    return m_picker->selection() != m_studio.server() && !m_login->text().trimmed().isEmpty() &&
           !m_password->text().isEmpty() && !m_studio.busy();
}

QString ServerSwitchView::failureText(const UserFacingError &error, BackendClient::Server target) {
    // Only an APIError can carry a status; other UserFacingErrors pass their own message through.
    const auto *api = dynamic_cast<const APIError *>(&error);
    if (api && api->isStatus(401)) {
        // For target Beta this reads "Beta rejected that sign-in. Enter the email or username and
        // password for Beta."
        const QString label = serverLabel(target);
        return label +
               QStringLiteral(" rejected that sign-in. Enter the email or username and "
                              "password for ") +
               label + QLatin1Char('.');
    }
    return error.message();
}

void ServerSwitchView::switchServer() {
    // The button may already be disabled, but Return in the password field arrives here directly.
    if (!canSwitch())
        return;
    m_error->clear();
    m_error->setVisible(false);
    // The login is trimmed as canSwitch tests it; the password is passed exactly as typed.
    QCoro::Task<> switching = runSwitch(this, &m_studio, m_picker->selection(),
                                        m_login->text().trimmed(), m_password->text());
    Q_UNUSED(switching);
}

void ServerSwitchView::reject() {
    if (!m_studio.busy()) // a running switch holds the sheet
        QDialog::reject();
}

void ServerSwitchView::closeEvent(QCloseEvent *event) {
    if (m_studio.busy())
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void ServerSwitchView::update() {
    const bool busy = m_studio.busy();
    for (QWidget *child : {static_cast<QWidget *>(m_picker), static_cast<QWidget *>(m_login),
                           static_cast<QWidget *>(m_password), static_cast<QWidget *>(m_cancel)})
        child->setEnabled(!busy);
    m_progress->setVisible(busy);
    m_switch->setEnabled(canSwitch());
}
