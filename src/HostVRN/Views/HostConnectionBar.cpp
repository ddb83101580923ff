/*
 * Builds the one-row bar for a host's call session: a phone symbol, the show title and status from
 * ViewStyle::connectionBar, then mute, setup, console and disconnect buttons, with an error line
 * and a divider below. refresh redraws every part from the HostLineSession. It runs on the
 * session's five change signals, on resize, and when the show or the console flag changes. Clicks
 * call the optional actions passed in, and mute sends a command through SessionCommands. Labels
 * follow the session's reports and keep no state of their own.
 */
#include "HostConnectionBar.h"

#include "Icons.h"
#include "OnAir.h"
#include "Services/HostLineSession.h"
#include "SessionCommands.h"
#include "ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace {

constexpr int symbolSize = 22;

} // namespace

HostConnectionBar::HostConnectionBar(HostShow show, std::shared_ptr<HostLineSession> session,
                                     bool isShowingConsole, Actions actions, QWidget *parent)
    : QWidget(parent), m_show(std::move(show)), m_session(std::move(session)),
      m_showingConsole(isShowingConsole), m_actions(std::move(actions)) {
    const ViewStyle::ConnectionBar bar = ViewStyle::connectionBar(this);
    m_title = bar.title;
    m_status = bar.status;
    QHBoxLayout *row = bar.row;
    m_symbol = new QLabel(this);
    m_symbol->setFixedSize(symbolSize, symbolSize);
    // Index 0 puts the symbol ahead of the title and status already in the row.
    row->insertWidget(0, m_symbol);

    m_mute = new QPushButton(this);
    OnAir::declareAct(m_mute);
    connect(m_mute, &QPushButton::clicked, this, &HostConnectionBar::toggleMute);
    m_setup = new QPushButton(Icons::sliders(), QStringLiteral("Audio/Video Setup"), this);
    // Only setup is disabled for a missing action. The console and disconnect clicks just do
    // nothing without theirs.
    m_setup->setEnabled(bool(m_actions.openAudio));
    connect(m_setup, &QPushButton::clicked, this, [this] {
        if (m_actions.openAudio)
            m_actions.openAudio();
    });
    m_console = new QPushButton(Icons::console(), QStringLiteral("Call Console"), this);
    connect(m_console, &QPushButton::clicked, this, [this] {
        if (m_actions.openConsole)
            m_actions.openConsole();
    });
    m_disconnect = new QPushButton(Icons::hangUp(), QStringLiteral("Disconnect"), this);
    ViewStyle::makeDestructive(m_disconnect);
    OnAir::declare(m_disconnect);
    connect(m_disconnect, &QPushButton::clicked, this, [this] {
        if (m_actions.close)
            m_actions.close();
    });
    for (QPushButton *button : {m_mute, m_setup, m_console, m_disconnect})
        row->addWidget(button);

    m_error = ViewStyle::errorLabel(this);
    ViewStyle::setStyle(m_error, ViewStyle::Text::caption);
    m_error->setContentsMargins(20, 0, 20, 8);
    bar.column->addWidget(m_error);
    bar.column->addWidget(ViewStyle::divider(this));

    for (auto signal : {&HostLineSession::phaseChanged, &HostLineSession::statusChanged,
                        &HostLineSession::mutedChanged, &HostLineSession::errorChanged,
                        &HostLineSession::isPerformingCommandChanged})
        connect(m_session.get(), signal, this, &HostConnectionBar::refresh);
    refresh();
}

void HostConnectionBar::setShow(const HostShow &show) {
    m_show = show;
    refresh();
}

void HostConnectionBar::setShowingConsole(bool showing) {
    m_showingConsole = showing;
    refresh();
}

void HostConnectionBar::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The elided title depends on the width, so it is redrawn at each new size.
    refresh();
}

void HostConnectionBar::refresh() {
    const HostLineSession &session = *m_session;
    const bool connected = session.connected();
    const bool busy = session.isPerformingCommand();
    m_symbol->setPixmap(Icons::tinted(Icons::phoneConnected(),
                                      connected ? Icons::Tint::green : Icons::Tint::secondary)
                            .pixmap(symbolSize, symbolSize));
    // One line only: a long title is cut with an ellipsis.
    ViewStyle::setElidedText(m_title, m_show.title);
    m_status->setText(session.status());

    // The mute button is hidden while disconnected and disabled while a command runs, so no second
    // toggle can be sent before the first is reported.
    m_mute->setVisible(connected);
    m_mute->setText(session.muted() ? QStringLiteral("Unmute Me") : QStringLiteral("Mute Me"));
    m_mute->setIcon(session.muted() ? Icons::microphoneMuted() : Icons::microphone());
    m_mute->setEnabled(!busy);
    // While the console is showing, its own button and disconnect are hidden.
    m_console->setVisible(!m_showingConsole);
    m_console->setEnabled(connected);
    m_disconnect->setVisible(!m_showingConsole);
    m_disconnect->setEnabled(!busy);

    // The error line is visible only while the session reports an error; otherwise its text is
    // emptied.
    m_error->setVisible(session.error().has_value());
    m_error->setText(session.error().value_or(QString()));
}

void HostConnectionBar::toggleMute() {
    // The page applies the mute; its next report changes the label.
    SessionCommands::perform(m_session, QStringLiteral("mute"), !m_session->muted());
}
