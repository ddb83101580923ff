/*
 * Builds a row of exclusive checkable buttons, one per server from BackendClient::allServers(),
 * each added to the button group with the server's integer value as its id. A click reaches
 * setSelection through the group's idClicked signal. setSelection records the server and emits
 * selectionChanged only when it differs from the stored one.
 */
#include "ServerPicker.h"

#include "ServerLabel.h"

#include <QHBoxLayout>
#include <QPushButton>

ServerPicker::ServerPicker(BackendClient::Server selection, QWidget *parent)
    : QWidget(parent), m_selection(selection) {
    setAccessibleName(QStringLiteral("Server"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const BackendClient::Server server : BackendClient::allServers()) {
        auto *segment = new QPushButton(serverLabel(server), this);
        segment->setCheckable(true);
        segment->setChecked(server == selection);
        segment->setAutoDefault(false);
        segment->setMinimumWidth(72);
        m_group.addButton(segment, int(server));
        row->addWidget(segment, 1);
    }
    m_group.setExclusive(true);
    setStyleSheet(QStringLiteral(
        "QPushButton { padding: 4px 10px; }"
        "QPushButton:checked { background: palette(highlight); color: palette(highlighted-text);"
        " border: 1px solid palette(highlight); }"
        "QPushButton:focus { border: 2px solid palette(text); padding: 3px 9px; }"));
    connect(&m_group, &QButtonGroup::idClicked, this,
            [this](int id) { setSelection(BackendClient::Server(id)); });
}

void ServerPicker::setSelection(BackendClient::Server server) {
    // The matching segment is checked even when the selection is unchanged, so a call from code
    // keeps the buttons and m_selection in step; an id with no button is skipped.
    if (QAbstractButton *segment = m_group.button(int(server)))
        segment->setChecked(true);
    if (m_selection == server)
        return;
    m_selection = server;
    emit selectionChanged(server);
}
