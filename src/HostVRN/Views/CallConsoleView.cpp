/*
 * Builds the call console: an error label above a ShowBrowserView opened on the console
 * destination with the given server and token. callbacks() turns the actions into browser
 * callbacks. This happens at construction and again whenever setActions replaces the actions. The
 * browser's errorChanged signal fills the label.
 */
#include "CallConsoleView.h"

#include "ShowBrowserView.h"
#include "ViewStyle.h"
#include "WindowBehaviour.h"

#include <QLabel>
#include <QVBoxLayout>

CallConsoleView::CallConsoleView(HostShow show, BackendClient::Server server, QString token,
                                 Actions actions, AuthenticatedShowBrowser::Environment environment,
                                 QWidget *parent)
    : QWidget(parent), m_showID(show.id), m_actions(std::move(actions)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_errorLabel = ViewStyle::errorLabel(this);
    m_errorLabel->setContentsMargins(12, 8, 12, 8);
    column->addWidget(m_errorLabel);
    // The console page is opened with an empty show title and the server's raw value as its base
    // address.
    m_page = new ShowBrowserView({.destination = AuthenticatedShowBrowser::Destination::console,
                                  .showID = show.id,
                                  .baseAddress = BackendClient::rawValue(server),
                                  .token = std::move(token),
                                  .showTitle = QString()},
                                 callbacks(), std::move(environment), this);
    column->addWidget(m_page, 1);
    // Only the page writes the error; a later good load leaves it in place.
    connect(&m_page->browser(), &AuthenticatedShowBrowser::errorChanged, this, [this] {
        if (const auto text = m_page->browser().error()) {
            m_error = text;
            m_errorLabel->setText(*text);
            m_errorLabel->setVisible(true);
        }
    });
}

void CallConsoleView::setActions(Actions actions) {
    m_actions = std::move(actions);
    m_page->browser().updateCallbacks(callbacks());
}

// Deleting a null bar does nothing, so the first call just inserts.
void CallConsoleView::setDumpBar(QWidget *bar) {
    delete m_dumpBar;
    m_dumpBar = bar;
    // Index 0 puts the bar above the error label as well. The cast relies on the constructor's
    // QVBoxLayout being this view's layout.
    static_cast<QVBoxLayout *>(layout())->insertWidget(0, bar);
    // Tab reaches the bar above the page first, as it is seen.
    WindowBehaviour::orderTabs({bar, m_page});
}

// Only these three callbacks are carried over; the others keep their default state.
AuthenticatedShowBrowser::Callbacks CallConsoleView::callbacks() const {
    AuthenticatedShowBrowser::Callbacks result;
    result.onNavigation = m_actions.onNavigation;
    result.onFocusVideo = m_actions.onFocusVideo;
    result.onEnded = m_actions.onEnded;
    return result;
}
