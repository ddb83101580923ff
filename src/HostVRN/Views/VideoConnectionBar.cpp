/*
 * Shows a bar with the show's title, the connection status, a Host Video button and a Call Console
 * button, each button calling its action when one is set. refresh rereads the connection on every
 * state change, on resize and when the console is shown or hidden.
 */
#include "VideoConnectionBar.h"

#include "Icons.h"
#include "Services/HostVideoConnection.h"
#include "ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

VideoConnectionBar::VideoConnectionBar(HostVideoConnection &connection, bool isShowingConsole,
                                       Actions actions, QWidget *parent)
    : QWidget(parent), m_connection(connection), m_showingConsole(isShowingConsole),
      m_actions(std::move(actions)) {
    const ViewStyle::ConnectionBar bar = ViewStyle::connectionBar(this);
    m_title = bar.title;
    m_status = bar.status;
    m_hostVideo = new QPushButton(Icons::video(), QStringLiteral("Host Video"), this);
    connect(m_hostVideo, &QPushButton::clicked, this, [this] {
        if (m_actions.present)
            m_actions.present();
    });
    m_console = new QPushButton(QStringLiteral("Call Console"), this);
    connect(m_console, &QPushButton::clicked, this, [this] {
        if (m_actions.openConsole)
            m_actions.openConsole();
    });
    bar.row->addWidget(m_hostVideo);
    bar.row->addWidget(m_console);
    bar.column->addWidget(ViewStyle::divider(this));

    connect(&m_connection, &HostVideoConnection::stateChanged, this, &VideoConnectionBar::refresh);
    refresh();
}

void VideoConnectionBar::setShowingConsole(bool showing) {
    m_showingConsole = showing;
    refresh();
}

void VideoConnectionBar::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    refresh();
}

void VideoConnectionBar::refresh() {
    // The title is elided to the label's current width, which is why a resize refreshes the bar.
    ViewStyle::setElidedText(m_title, m_connection.show().title);
    const bool connected = m_connection.connected();
    m_status->setText(connected ? QStringLiteral("Video connected")
                                : QStringLiteral("Video connection open"));
    // The console button appears only while connected and while the console is not already
    // showing.
    m_console->setVisible(connected && !m_showingConsole);
}
