#include "ShowBrowserView.h"

#include <QVBoxLayout>

ShowBrowserView::ShowBrowserView(AuthenticatedShowBrowser::Options options,
                                 AuthenticatedShowBrowser::Callbacks callbacks,
                                 AuthenticatedShowBrowser::Environment environment, QWidget *parent)
    : QWidget(parent), m_browser(std::make_unique<AuthenticatedShowBrowser>(
                           std::move(options), std::move(callbacks), std::move(environment))) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_pageWidget = m_browser->page().createView(this);
    if (m_pageWidget)
        column->addWidget(m_pageWidget);
    connect(m_browser.get(), &AuthenticatedShowBrowser::pageVisibleChanged, this,
            &ShowBrowserView::followVisibility);
    m_browser->open();
    followVisibility();
}

ShowBrowserView::~ShowBrowserView() {
    m_browser->dismantle();
    // The page's widget goes before the page it shows.
    delete m_pageWidget;
}

void ShowBrowserView::followVisibility() {
    // Hidden pages keep their place so the layout does not jump while a flow loads.
    if (m_pageWidget) {
        QSizePolicy policy = m_pageWidget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        m_pageWidget->setSizePolicy(policy);
        m_pageWidget->setVisible(m_browser->pageVisible());
    }
}
