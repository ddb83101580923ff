/*
 * A fixed tool bar whose controls forward clicks to the optional callbacks in Actions. Each click
 * goes through call, so a callback that is missing does nothing. The constructor builds every
 * control once. setState then only changes visibility, texts, enablement, tooltips and colour. The
 * constructor itself ends by applying a default State, so the bar starts with the server button
 * and the back action hidden.
 */
#include "MainToolbar.h"

#include "Icons.h"
#include "OnAir.h"
#include "ServerLabel.h"
#include "ViewStyle.h"

#include <QAction>
#include <QHBoxLayout>
#include <QToolButton>

namespace {

// Guards every click handler: an empty std::function would throw std::bad_function_call if
// invoked.
void call(const std::function<void()> &action) {
    if (action)
        action();
}

} // namespace

MainToolbar::MainToolbar(Actions actions, QWidget *parent)
    : QToolBar(parent), m_actions(std::move(actions)) {
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIconSize(QSize(18, 18));

    // A disabled button shows no tooltip: its holder carries the help as well.
    m_serverHolder = new QWidget(this);
    auto *holderLayout = new QHBoxLayout(m_serverHolder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    m_server = new QToolButton(m_serverHolder);
    holderLayout->addWidget(m_server);
    m_server->setIcon(Icons::server());
    m_server->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_server->setAutoRaise(true);
    connect(m_server, &QToolButton::clicked, this, [this] { call(m_actions.switchServer); });
    // addWidget returns the action that wraps the holder. setState hides this action, not the
    // button, so the whole holder disappears for non-administrators.
    m_serverAction = addWidget(m_serverHolder);

    // Starts with empty text; setState supplies the back title and decides whether the action
    // shows at all.
    m_back = addAction(Icons::list(), QString());
    connect(m_back, &QAction::triggered, this, [this] { call(m_actions.back); });

    auto *spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(spacer);

    m_setup = addAction(Icons::sliders(), QStringLiteral("Audio/Video Setup"));
    connect(m_setup, &QAction::triggered, this, [this] { call(m_actions.setup); });
    m_refresh = addAction(Icons::refresh(), QStringLiteral("Refresh"));
    connect(m_refresh, &QAction::triggered, this, [this] { call(m_actions.refresh); });
    m_signOut = addAction(QStringLiteral("Sign Out"));
    connect(m_signOut, &QAction::triggered, this, [this] { call(m_actions.signOut); });
    // A tool bar's buttons take no keyboard focus by default: these are the window's
    // commands and are reached by Tab like any other button.
    for (QAction *action : {m_back, m_setup, m_refresh, m_signOut})
        if (QWidget *button = widgetForAction(action))
            button->setFocusPolicy(Qt::TabFocus);
    // Signing out ends every line: it asks while a caller is on one.
    if (QWidget *button = widgetForAction(m_signOut))
        OnAir::declare(button);
    setState({});
}

void MainToolbar::setState(const State &state) {
    m_serverAction->setVisible(state.administrator);
    m_server->setText(ViewStyle::mnemonicSafe(serverLabel(state.server)));
    m_server->setEnabled(state.canSwitchServer);
    m_server->setToolTip(state.canSwitchServer ? changeServerHelp : closeFirstHelp);
    m_serverHolder->setToolTip(m_server->toolTip());
    // Only the development server gets a coloured label. Any other server gets an empty style
    // sheet, which restores the default look after switching back.
    m_server->setStyleSheet(state.server == BackendClient::Server::development
                                ? QStringLiteral("QToolButton { color: #e07000; }")
                                : QString());
    m_back->setVisible(state.showBack);
    m_back->setText(ViewStyle::mnemonicSafe(state.backTitle));
    m_setup->setText(state.showingConsole ? QStringLiteral("Configure")
                                          : QStringLiteral("Audio/Video Setup"));
    // Recomputed on every state change, but it depends only on the Actions given at construction.
    m_setup->setEnabled(bool(m_actions.setup));
}
