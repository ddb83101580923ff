#pragma once

#include "Services/AuthenticatedShowBrowser.h"

#include <QPointer>
#include <QWidget>
#include <memory>

// Shows one signed-in show page: the browser's page, covered while the browser keeps it
// hidden, black under the console; screener windows open as windows of their own. The page
// is opened at once and dismantled with this view.
class ShowBrowserView : public QWidget {
    Q_OBJECT
public:
    ShowBrowserView(AuthenticatedShowBrowser::Options options,
                    AuthenticatedShowBrowser::Callbacks callbacks,
                    AuthenticatedShowBrowser::Environment environment, QWidget *parent = nullptr);
    ~ShowBrowserView() override;

    AuthenticatedShowBrowser &browser() const { return *m_browser; }
    // The page's own widget; null where the page has none (tests).
    QWidget *pageWidget() const { return m_pageWidget; }

private:
    void followVisibility();

    std::unique_ptr<AuthenticatedShowBrowser> m_browser;
    QPointer<QWidget> m_pageWidget;
    QWidget *m_cover = nullptr;
};
