#pragma once

#include "Services/AuthenticatedShowBrowser.h"

#include <QWidget>
#include <memory>

// A signed-in page of the show service inside a view: the page's own view, covered while
// the browser keeps the page hidden, black under the console. Screener windows open as
// windows of their own. Build it anew for another show.
class AuthenticatedShowBrowserView final : public QWidget {
    Q_OBJECT
public:
    AuthenticatedShowBrowserView(AuthenticatedShowBrowser::Options options,
                                 AuthenticatedShowBrowser::Callbacks callbacks,
                                 QWidget *parent = nullptr,
                                 AuthenticatedShowBrowser::Environment environment = {});
    ~AuthenticatedShowBrowserView() override;

    AuthenticatedShowBrowser &browser() const { return *m_browser; }
    // The embedding view's latest callbacks.
    void updateCallbacks(AuthenticatedShowBrowser::Callbacks callbacks);

private:
    void applyVisibility();

    std::unique_ptr<AuthenticatedShowBrowser> m_browser;
    QWidget *m_view = nullptr;
    QWidget *m_cover = nullptr;
};
