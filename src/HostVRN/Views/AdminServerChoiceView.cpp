#include "AdminServerChoiceView.h"

#include "Models/StudioModel.h"
#include "ServerPicker.h"
#include "ViewStyle.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

// Offers a choice of backend server and hands it to StudioModel, which carries out the choice or
// the cancellation. The view keeps no state beyond its widgets: update() mirrors the model's busy
// flag and optional message on every busyChanged and messageChanged. While the model is busy,
// update() disables the view and shows an indeterminate progress bar. Continue, Return and Enter
// lead to choose(), while Cancel and Escape lead to cancel().
AdminServerChoiceView::AdminServerChoiceView(StudioModel &studio, QWidget *parent)
    : QWidget(parent), m_studio(studio) {
    auto *outer = new QHBoxLayout(this);
    auto *column = new QWidget(this);
    column->setFixedWidth(420);
    outer->addStretch(1);
    outer->addWidget(column, 0, Qt::AlignVCenter);
    outer->addStretch(1);

    auto *items = new QVBoxLayout(column);
    items->setSpacing(18);
    QLabel *title =
        ViewStyle::label(QStringLiteral("Choose a server"), ViewStyle::Text::largeTitle);
    title->setAlignment(Qt::AlignCenter);
    items->addWidget(title);
    // The picker starts on the production server.
    m_picker = new ServerPicker(BackendClient::Server::production, column);
    items->addWidget(m_picker);
    m_message = ViewStyle::errorLabel(column);
    m_message->setAlignment(Qt::AlignCenter);
    items->addWidget(m_message);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), column);
    // Not auto-default, so focusing Cancel does not make it the default button and Return keeps
    // leading to choose().
    m_cancel->setAutoDefault(false);
    m_continue = new QPushButton(QStringLiteral("Continue"), column);
    m_continue->setDefault(true);
    ViewStyle::makeProminent(m_continue);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_continue);
    buttons->addStretch(1);
    items->addLayout(buttons);

    m_progress = new QProgressBar(column);
    // A 0–0 range makes the bar indeterminate: it only shows that work is under way.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumHeight(8);
    m_progress->setVisible(false);
    items->addWidget(m_progress);

    connect(m_cancel, &QPushButton::clicked, this, &AdminServerChoiceView::cancel);
    connect(m_continue, &QPushButton::clicked, this, &AdminServerChoiceView::choose);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &AdminServerChoiceView::cancel);
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *confirm = new QShortcut(QKeySequence(key), this);
        connect(confirm, &QShortcut::activated, this, &AdminServerChoiceView::choose);
    }
    connect(&m_studio, &StudioModel::busyChanged, this, &AdminServerChoiceView::update);
    connect(&m_studio, &StudioModel::messageChanged, this, &AdminServerChoiceView::update);
    // Brings the widgets in line with the model's current state before any signal arrives.
    update();
}

void AdminServerChoiceView::choose() {
    // A second choice made while the model is busy is ignored.
    if (m_studio.busy())
        return;
    // The task is not awaited; its outcome reaches the view through the model's signals and
    // update().
    QCoro::Task<> choosing = m_studio.chooseServer(m_picker->selection());
    Q_UNUSED(choosing);
}

void AdminServerChoiceView::cancel() {
    m_studio.cancelServerChoice(); // refused by the model while busy
}

void AdminServerChoiceView::update() {
    const bool busy = m_studio.busy();
    setEnabled(!busy);
    m_progress->setVisible(busy);
    m_message->setText(m_studio.message().value_or(QString()));
    // With no message the label is emptied and hidden, so it takes no room in the column.
    m_message->setVisible(m_studio.message().has_value());
}
