#pragma once

#include "Services/BackendClient.h"

#include <QButtonGroup>
#include <QWidget>

// A segmented choice of the three servers, "Dev", "Beta", "Live" in that order.
class ServerPicker : public QWidget {
    Q_OBJECT
public:
    explicit ServerPicker(BackendClient::Server selection, QWidget *parent = nullptr);

    BackendClient::Server selection() const { return m_selection; }
    void setSelection(BackendClient::Server server);

signals:
    void selectionChanged(BackendClient::Server server);

private:
    QButtonGroup m_group;
    BackendClient::Server m_selection;
};
