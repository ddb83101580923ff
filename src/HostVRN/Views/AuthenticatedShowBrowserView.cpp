/*
 * Puts an AuthenticatedShowBrowser into a widget. Where the environment gives no hooks, the
 * constructor fills in default ones for opening screener windows and raising the console. It then
 * builds the browser and stacks the page's view and a cover in one layout. The browser's
 * pageVisibleChanged signal shows or hides the cover. The signal is connected before open, and
 * visibility is applied once more afterwards, so the first state is reflected.
 */
#include "Views/AuthenticatedShowBrowserView.h"

#include "Views/ScreenerConnectionWindow.h"

#include <QStackedLayout>

AuthenticatedShowBrowserView::AuthenticatedShowBrowserView(
    AuthenticatedShowBrowser::Options options, AuthenticatedShowBrowser::Callbacks callbacks,
    QWidget *parent, AuthenticatedShowBrowser::Environment environment)
    : QWidget(parent) {
    const bool console = options.destination == AuthenticatedShowBrowser::Destination::console;
    // The default screener hook makes a ScreenerConnectionWindow and passes the closed callback
    // through to it.
    if (!environment.makeScreenerWindow) {
        environment.makeScreenerWindow = [](WebPage &page, const QString &title,
                                            std::function<void()> closed) {
            return std::make_unique<ScreenerConnectionWindow>(page, title, std::move(closed));
        };
    }
    if (!environment.raiseConsoleWindow) {
        // The default raise first restores a minimized top-level window, then raises and activates
        // it.
        environment.raiseConsoleWindow = [this] {
            QWidget *top = window();
            if (top->isMinimized())
                top->showNormal();
            top->raise();
            top->activateWindow();
        };
    }
    m_browser = std::make_unique<AuthenticatedShowBrowser>(std::move(options), std::move(callbacks),
                                                           std::move(environment));
    auto *stack = new QStackedLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    // StackAll keeps every stacked widget shown at once; the default mode would hide the page view
    // whenever the cover is current.
    stack->setStackingMode(QStackedLayout::StackAll);
    m_view = m_browser->page().createView(this);
    m_cover = new QWidget(this);
    m_cover->setAutoFillBackground(true);
    // Only the console destination gets the black background.
    if (console) {
        QPalette black = palette();
        black.setColor(QPalette::Window, Qt::black);
        setPalette(black);
        setAutoFillBackground(true);
    }
    // createView may give no view; then only the cover is stacked.
    if (m_view)
        stack->addWidget(m_view);
    stack->addWidget(m_cover);
    connect(m_browser.get(), &AuthenticatedShowBrowser::pageVisibleChanged, this,
            &AuthenticatedShowBrowserView::applyVisibility);
    m_browser->open();
    applyVisibility();
}

AuthenticatedShowBrowserView::~AuthenticatedShowBrowserView() {
    // The browser is dismantled first. The view is then deleted here because the unique_ptr member
    // destroys the browser only after this body has run.
    m_browser->dismantle();
    delete m_view; // the view goes before its page
    m_view = nullptr;
}

void AuthenticatedShowBrowserView::updateCallbacks(AuthenticatedShowBrowser::Callbacks callbacks) {
    m_browser->updateCallbacks(std::move(callbacks));
}

// A hidden page stays shown under a cover: Chromium throttles pages it thinks are hidden.
void AuthenticatedShowBrowserView::applyVisibility() {
    // Both widgets stay shown, so the cover must be raised above the view to hide it.
    m_cover->setVisible(!m_browser->pageVisible());
    if (m_cover->isVisible())
        m_cover->raise();
}
