#include "VideoConnectionBar.h"

#include "Icons.h"
#include "Services/HostVideoConnection.h"
#include "ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

VideoConnectionBar::VideoConnectionBar(HostVideoConnection &connection, bool isShowingConsole,
                                       Actions actions, QWidget *parent)
    : QWidget(parent), m_connection(connection), m_showingConsole(isShowingConsole),
      m_actions(std::move(actions)) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(14);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = ViewStyle::label(QString(), ViewStyle::Text::headline, this);
    m_title->setMinimumWidth(40);
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_status = ViewStyle::label(QString(), ViewStyle::Text::caption, this);
    ViewStyle::makeSecondary(m_status);
    texts->addWidget(m_title);
    texts->addWidget(m_status);
    row->addLayout(texts, 1);
    row->addSpacing(8);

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
    row->addWidget(m_hostVideo);
    row->addWidget(m_console);
    column->addLayout(row);
    column->addWidget(ViewStyle::divider(this));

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
    const QString &title = m_connection.show().title;
    m_title->setText(
        m_title->fontMetrics().elidedText(title, Qt::ElideRight, std::max(40, m_title->width())));
    m_title->setToolTip(ViewStyle::plainToolTip(title));
    const bool connected = m_connection.connected();
    m_status->setText(connected ? QStringLiteral("Video connected")
                                : QStringLiteral("Video connection open"));
    m_console->setVisible(connected && !m_showingConsole);
}
