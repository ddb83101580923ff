#pragma once

#include "Services/AuthenticatedShowBrowser.h"
#include "Services/BackendClient.h"
#include "Services/HostShow.h"

#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class ShowBrowserView;

// The call console of a live show: the service's console page with one red line above it
// holding the page's last failure, which stays for as long as this view lives.
class CallConsoleView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onNavigation;
        std::function<void()> onFocusVideo; // absent: the page's request does nothing
        std::function<void()> onEnded;
    };

    CallConsoleView(HostShow show, BackendClient::Server server, QString token, Actions actions,
                    AuthenticatedShowBrowser::Environment environment, QWidget *parent = nullptr);

    // The main window hands over its latest actions on every update.
    void setActions(Actions actions);
    qint64 showID() const { return m_showID; }
    // Places the dump bar above the page; the view owns it from then on.
    void setDumpBar(QWidget *bar);
    QWidget *dumpBar() const { return m_dumpBar; }
    const std::optional<QString> &error() const { return m_error; }
    QLabel *errorLabel() const { return m_errorLabel; }
    ShowBrowserView *page() const { return m_page; }

private:
    AuthenticatedShowBrowser::Callbacks callbacks() const;

    qint64 m_showID = 0;
    Actions m_actions;
    std::optional<QString> m_error;
    QLabel *m_errorLabel = nullptr;
    QWidget *m_dumpBar = nullptr;
    ShowBrowserView *m_page = nullptr;
};
