#pragma once

#include "Platform/Web/WebPage.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class PermissionService;

// The screener connection window as the browser drives it; the view layer supplies it.
class ScreenerWindow {
public:
    virtual ~ScreenerWindow() = default;
    // Shows the page opaque and takes the "Connecting…" spinner away.
    virtual void reveal() = 0;
    // Restores it when minimised, raises and activates it.
    virtual void bringToFront() = 0;
    // A window-modal message box on this window with the page's text; dismissed runs once
    // the host has closed it.
    virtual void showAlert(const QString &message, std::function<void()> dismissed) = 0;
    // Drops the page's view: the page goes right after.
    virtual void releaseContent() = 0;
    // Closes the window without reporting the close back.
    virtual void close() = 0;
    // A caller is on the screener's line, as the page last said.
    virtual bool callerOnLine() const { return false; }
};

// One page of the show service signed in with the host's session token: the call console,
// the start-show page, the end-show flow or the screening page with its screener window.
// Keeps the page on the service's own server, writes failures as sentences into `error`,
// and tells the embedding view when the flow's pages have loaded. Main thread only.
class AuthenticatedShowBrowser final : public QObject, private WebPageDelegate {
    Q_OBJECT
public:
    enum class Destination { console, start, end, screen };
    static std::optional<Destination> destinationFromRawValue(const QString &raw);
    static QString rawValue(Destination destination);

    // What the embedding view hears; it may replace them at any time (updateCallbacks).
    struct Callbacks {
        std::function<void()> onNavigation;
        std::function<void()> onStartCompleted;
        std::function<void(WebPage &)> onReady;
        std::function<QJsonObject()> screenerDevices;
        std::function<void()> onFocusVideo; // empty: none
        // An action that brings the screener's video window forward; empty when it goes.
        std::function<void(std::function<void()>)> onScreenerVideoWindow;
        std::function<void()> onEnded;
    };

    // What the view layer lends: the screener window, the console's own window and the
    // system browser. Without a window maker no screener window opens.
    struct Environment {
        std::function<std::unique_ptr<ScreenerWindow>(WebPage &page, const QString &title,
                                                      std::function<void()> closedByUser)>
            makeScreenerWindow;
        std::function<void()> raiseConsoleWindow;
        std::function<void(const QUrl &)> openInBrowser; // default: the desktop's browser
        std::shared_ptr<PermissionService> permissions;  // default: the system's
        WebPageFactory pageFactory;                      // default: the Qt WebEngine page
    };

    struct Options {
        Destination destination = Destination::console;
        qint64 showID = 0;
        QString baseAddress; // the server's base address: the only origin pages may have
        QString token;
        QString showTitle; // used only in the screener's video window title
    };

    AuthenticatedShowBrowser(Options options, Callbacks callbacks, Environment environment,
                             QObject *parent = nullptr);
    ~AuthenticatedShowBrowser() override;

    // Posts the sign-in; once.
    void open();
    void updateCallbacks(Callbacks callbacks);
    // Closes the screener window and detaches from the page; the page stays loaded.
    void dismantle();

    WebPage &page() const { return *m_page; }
    std::optional<QString> error() const { return m_error; }
    bool pageVisible() const { return m_pageVisible; }
    bool screenerWindowOpen() const { return m_screenerWindow != nullptr; }
    // A caller is on the line of the screener window open now.
    bool screenerCallerOnLine() const {
        return m_screenerWindow && m_screenerWindow->callerOnLine();
    }
    WebPage *screenerPage() const { return m_screenerPage.get(); }

    // The one origin rule: scheme, host and port of the base address.
    bool permits(const QUrl &url) const;
    bool isScreenerMediaPage(const QUrl &url) const;

signals:
    void errorChanged();
    void pageVisibleChanged();

private:
    class ScreenerDelegate;
    friend class ScreenerDelegate;

    // The delegate entries of the browser's own page.
    bool allowNavigation(const WebNavigation &navigation) const override;
    void navigationRefused(const WebNavigation &navigation) override;
    void loadStarted() override;
    void loadFinished(const QUrl &url) override;
    WebPage *openWindow(const WebNavigation &navigation) override;
    bool allowResponse(const QUrl &url, int httpStatus) override;
    void loadFailed(int code, const QString &description) override;
    bool allowMediaCapture(const WebMediaRequest &request) override;
    void scriptMessage(const QString &handler, const WebScriptMessage &message) override;

    // The same for the screener window's page.
    bool allowScreenerNavigation(const WebNavigation &navigation) const;
    void screenerNavigationRefused(const WebNavigation &navigation);
    void screenerLoadFinished();
    bool allowScreenerResponse(const QUrl &url, int httpStatus);
    void screenerLoadFailed(const QString &description);
    bool allowScreenerMediaCapture(const WebMediaRequest &request);
    void screenerMessage(const QString &handler, const WebScriptMessage &message);
    void screenerAlert(const QString &message);

    bool browserLink(const WebNavigation &navigation) const;
    bool allowAnyNavigation(const WebNavigation &navigation) const;
    void anyNavigationRefused(const WebNavigation &navigation);
    bool completesStart(const WebNavigation &navigation) const;
    bool allowAnyResponse(const QUrl &url, int httpStatus);
    void handleHook(const QString &handler, const WebScriptMessage &message);
    void writeError(const QString &text);
    void setPageVisible(bool visible);
    void revealScreener(std::optional<QString> text);
    void closeScreenerWindow();
    void screenerClosedByUser();
    void releaseScreenerPage(ScreenerWindow &window);
    void autoConnectScreener(bool video);
    QCoro::Task<> runScreenerConnect(QCoro::Task<QJsonValue> call);

    Options m_options;
    Callbacks m_callbacks;
    Environment m_environment;
    QUrl m_origin;
    std::optional<qint64> m_startShowID;
    bool m_screening = false;
    std::unique_ptr<WebPage> m_page;
    bool m_opened = false;
    bool m_dismantled = false;
    std::optional<QString> m_error;
    bool m_pageVisible = true;
    bool m_completedStart = false;

    std::unique_ptr<ScreenerWindow> m_screenerWindow;
    std::unique_ptr<WebPage> m_screenerPage;
    std::unique_ptr<ScreenerDelegate> m_screenerDelegate;
    bool m_startedScreenerConnection = false;
    bool m_screenerAlertShown = false;
    quint64 m_screenerGeneration = 0; // a new window or a release makes older work stale
};
