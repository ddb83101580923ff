#include "ShowBrowserView.h"

#include "Views/ScreenerConnectionWindow.h"

#include <QStackedLayout>

namespace {

// What the view layer lends the browser unless the embedding view lends its own.
AuthenticatedShowBrowser::Environment withWindows(AuthenticatedShowBrowser::Environment environment,
                                                  QWidget *view) {
    if (!environment.makeScreenerWindow) {
        environment.makeScreenerWindow = [](WebPage &page, const QString &title,
                                            std::function<void()> closed) {
            return std::make_unique<ScreenerConnectionWindow>(page, title, std::move(closed));
        };
    }
    if (!environment.raiseConsoleWindow) {
        QPointer<QWidget> guard(view);
        environment.raiseConsoleWindow = [guard] {
            if (!guard)
                return;
            QWidget *top = guard->window();
            if (top->isMinimized())
                top->showNormal();
            top->raise();
            top->activateWindow();
        };
    }
    return environment;
}

} // namespace

ShowBrowserView::ShowBrowserView(AuthenticatedShowBrowser::Options options,
                                 AuthenticatedShowBrowser::Callbacks callbacks,
                                 AuthenticatedShowBrowser::Environment environment, QWidget *parent)
    : QWidget(parent) {
    const bool console = options.destination == AuthenticatedShowBrowser::Destination::console;
    m_browser = std::make_unique<AuthenticatedShowBrowser>(
        std::move(options), std::move(callbacks), withWindows(std::move(environment), this));
    auto *stack = new QStackedLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setStackingMode(QStackedLayout::StackAll);
    m_pageWidget = m_browser->page().createView(this);
    if (m_pageWidget)
        stack->addWidget(m_pageWidget);
    m_cover = new QWidget(this);
    m_cover->setAutoFillBackground(true);
    stack->addWidget(m_cover);
    if (console) {
        // Black under the console page, also before its first paint.
        QPalette black = palette();
        black.setColor(QPalette::Window, Qt::black);
        setPalette(black);
        setAutoFillBackground(true);
    }
    connect(m_browser.get(), &AuthenticatedShowBrowser::pageVisibleChanged, this,
            &ShowBrowserView::followVisibility);
    m_browser->open();
    followVisibility();
}

ShowBrowserView::~ShowBrowserView() {
    // The page's widget goes first, before the page it shows and before the page is
    // stopped: stopping a page whose engine has not started yet (its first load still
    // fetching) starts it, and the engine would put its new render widget into this view
    // while the window around it is being destroyed.
    delete m_pageWidget;
    m_browser->dismantle();
}

void ShowBrowserView::followVisibility() {
    // A hidden page stays shown under a cover: Chromium throttles pages it thinks hidden.
    m_cover->setVisible(!m_browser->pageVisible());
    if (m_cover->isVisible())
        m_cover->raise();
}
