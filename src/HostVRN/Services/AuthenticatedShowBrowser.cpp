/*
 * Signs the host into the show service by posting the session token to the console endpoint in a
 * web page, then acts as that page's delegate, so every navigation, response, media request and
 * script message is checked against the base address's origin. The destination in Options decides
 * which message handlers and scripts `open()` installs, when the page is shown, and which loaded
 * paths count as ready. In screening mode, a new-window request for this show's screener media
 * page creates a second page held by a ScreenerWindow from the environment. Its ScreenerDelegate
 * forwards back into the screener variants of the same rules, and a generation counter turns
 * closures belonging to an older window into no-ops. `open()` posts the sign-in after
 * construction; `dismantle()`, also run by the destructor, closes the screener window and detaches
 * from the page.
 */
#include "Services/AuthenticatedShowBrowser.h"

#include "Platform/Permissions/PermissionService.h"
#include "Services/PageOrigin.h"
#include "Services/PageScripts.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrlQuery>

namespace {

// Each path is compared exactly against `url.path()`, so a trailing slash or a change of case does
// not match.
const QString startShowPath = QStringLiteral("/hostcenter/start_show.php");
const QString endShowPath = QStringLiteral("/hostcenter/end_show.php");
const QString currentSessionPath = QStringLiteral("/hostcenter/current_session.php");
const QString startScreeningPath = QStringLiteral("/hostcenter/start_screening.php");
const QString screenerVideoPath = QStringLiteral("/hostcenter/video");
const QString screenerAudioPath = QStringLiteral("/hostcenter/webrtc");

// These are the handler names registered in `open()` and removed in `dismantle()`; every script
// message is routed by comparing its handler name with them.
const QString focusVideoHandler = QStringLiteral("hostFocusVideo");
const QString showEndedHandler = QStringLiteral("hostShowEnded");
const QString screenerActionHandler = QStringLiteral("screenerMediaAction");

// An invalid URL yields an empty path, which matches none of the path constants, so `loadFinished`
// treats it as not ready and not visible.
QString pathOf(const QUrl &url) {
    return url.isValid() ? url.path() : QString();
}

// The value of the first query item of that name, if the item is there.
std::optional<QString> firstQueryValue(const QUrl &url, const QString &name) {
    // The query is parsed fully encoded and the items are read fully decoded, so percent-escapes
    // in a value are decoded before it is compared.
    const QUrlQuery query(url.query(QUrl::FullyEncoded));
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == name)
            return value;
    }
    // A missing item gives nullopt, which compares unequal to any QString, so `completesStart`
    // fails for a URL without `showid`.
    return std::nullopt;
}

// Runs one of the embedding view's callbacks from a copy: the view may drop the browser,
// and with it the callbacks, from inside the call.
template <typename Callback, typename... Args> void run(Callback callback, Args &&...args) {
    // An empty std::function is skipped, so any callback the view leaves unset is simply not
    // heard.
    if (callback)
        callback(std::forward<Args>(args)...);
}

// Turns a refused HTTP status into the sentence written to error. For example, 500 gives "Session
// sign-in returned HTTP 500."
QString statusText(int status) {
    switch (status) {
    case 404:
        return QStringLiteral("The session sign-in endpoint or selected session is unavailable.");
    case 403:
        return QStringLiteral("Host access was denied for this session.");
    case 401:
        return QStringLiteral("Your app login has expired. Sign out and sign in again.");
    default:
        return QStringLiteral("Session sign-in returned HTTP %1.").arg(status);
    }
}

} // namespace

// Forwards what the screener window's page asks to the browser that opened it.
class AuthenticatedShowBrowser::ScreenerDelegate final : public WebPageDelegate {
public:
    // The browser owns this delegate through `m_screenerDelegate` and resets it only after the
    // screener page has dropped it, so the reference outlives every call.
    explicit ScreenerDelegate(AuthenticatedShowBrowser &owner) : m_owner(owner) {}
    // Each entry forwards to the browser's screener variant, which adds screener checks in front
    // of the shared rules used by the main page.
    bool allowNavigation(const WebNavigation &n) const override {
        return m_owner.allowScreenerNavigation(n);
    }
    void navigationRefused(const WebNavigation &n) override {
        m_owner.screenerNavigationRefused(n);
    }
    void loadFinished(const QUrl &) override { m_owner.screenerLoadFinished(); }
    // A screener page opens no windows of its own, except links for the browser.
    WebPage *openWindow(const WebNavigation &n) override { return m_owner.openWindow(n); }
    bool allowResponse(const QUrl &url, int status) override {
        return m_owner.allowScreenerResponse(url, status);
    }
    void loadFailed(int, const QString &description) override {
        m_owner.screenerLoadFailed(description);
    }
    // A crashed screener renderer only reveals the window and writes an error; the window stays
    // open.
    void processTerminated() override {
        m_owner.revealScreener(QStringLiteral("The screener page closed unexpectedly."));
    }
    bool allowMediaCapture(const WebMediaRequest &r) override {
        return m_owner.allowScreenerMediaCapture(r);
    }
    void alert(const QString &message) override { m_owner.screenerAlert(message); }
    // A page-initiated close goes through `closeScreenerWindow`, which does not report back, so
    // `screenerClosedByUser` is not reached by this path.
    void closeRequested() override { m_owner.closeScreenerWindow(); }
    void scriptMessage(const QString &handler, const WebScriptMessage &m) override {
        m_owner.screenerMessage(handler, m);
    }

private:
    AuthenticatedShowBrowser &m_owner;
};

// This is the inverse of rawValue, found by trying each enumerator; an unknown or differently
// cased string gives nullopt.
std::optional<AuthenticatedShowBrowser::Destination>
AuthenticatedShowBrowser::destinationFromRawValue(const QString &raw) {
    for (Destination d :
         {Destination::console, Destination::start, Destination::end, Destination::screen}) {
        if (rawValue(d) == raw)
            return d;
    }
    return std::nullopt;
}

// These strings are sent as the destination field of the sign-in POST and contain nothing that
// needs form escaping.
QString AuthenticatedShowBrowser::rawValue(Destination destination) {
    switch (destination) {
    case Destination::console:
        return QStringLiteral("console");
    case Destination::start:
        return QStringLiteral("start");
    case Destination::end:
        return QStringLiteral("end");
    case Destination::screen:
        return QStringLiteral("screen");
    }
    // This is reached only for a value outside the four enumerators.
    return {};
}

AuthenticatedShowBrowser::AuthenticatedShowBrowser(Options options, Callbacks callbacks,
                                                   Environment environment, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_callbacks(std::move(callbacks)),
      m_environment(std::move(environment)), m_origin(m_options.baseAddress) {
    // Any environment hook left empty is filled with its default before the page is created,
    // because the page factory is used at the end of this constructor.
    if (!m_environment.openInBrowser)
        m_environment.openInBrowser = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    if (!m_environment.permissions)
        m_environment.permissions = PermissionService::system();
    if (!m_environment.pageFactory)
        m_environment.pageFactory = &createWebEnginePage;
    // Only the start flow records a show ID to watch for; its presence later hides the page during
    // loads and enables `completesStart`.
    if (m_options.destination == Destination::start)
        m_startShowID = m_options.showID;
    m_screening = m_options.destination == Destination::screen;
    // The page is created here but loads nothing until `open()`.
    m_page = m_environment.pageFactory();
}

AuthenticatedShowBrowser::~AuthenticatedShowBrowser() {
    // `dismantle` returns at once if it already ran; otherwise the page is stopped and loses this
    // delegate before the members, the page among them, are destroyed.
    dismantle();
}

void AuthenticatedShowBrowser::open() {
    // A second call, or any call after dismantle, does nothing, so the sign-in is posted at most
    // once.
    if (m_opened || m_dismantled)
        return;
    m_opened = true;
    const Destination destination = m_options.destination;
    if (destination == Destination::console)
        m_page->addMessageHandler(focusVideoHandler);
    if (destination == Destination::screen)
        m_page->addMessageHandler(screenerActionHandler);
    // Every destination except start gets the end-show hook. If the script text is unavailable,
    // the handler is not registered either.
    if (destination != Destination::start) {
        if (const auto endFlow = PageScripts::text(QStringLiteral("EndShowFlow"))) {
            m_page->addMessageHandler(showEndedHandler);
            m_page->addDocumentStartScript(QStringLiteral("EndShowFlow"), *endFlow);
        }
    }
    const QString chrome = destination == Destination::start ? QStringLiteral("StartShowChrome")
                                                             : QStringLiteral("ConsoleChrome");
    if (const auto source = PageScripts::text(chrome))
        m_page->addUserScript(chrome, *source);

    // Start and screen begin hidden, while console and end begin visible; `loadFinished` then
    // adjusts the start and screen flows.
    setPageVisible(destination != Destination::start && destination != Destination::screen);
    if (destination == Destination::console)
        m_page->setBackgroundColor(Qt::black);
    // The delegate is set before the load, so the first navigation and response of the sign-in
    // already pass through the origin rules.
    m_page->setDelegate(this);

    WebRequest request;
    request.url = QUrl(m_options.baseAddress + QStringLiteral("/hostcenter/app-console.php"));
    request.method = "POST";
    request.timeoutSeconds = 60;
    request.headers = {{"Authorization", "Bearer " + m_options.token.toUtf8()},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    // The body is form encoded by hand. For example, show 42 with console gives
    // "show_id=42&destination=console"; the token travels only in the Authorization header.
    request.body = "show_id=" + QByteArray::number(m_options.showID) +
                   "&destination=" + rawValue(destination).toUtf8();
    m_page->load(request);
}

void AuthenticatedShowBrowser::updateCallbacks(Callbacks callbacks) {
    // The new set takes effect for the next callback; one already running keeps its own copy, made
    // by run.
    m_callbacks = std::move(callbacks);
}

void AuthenticatedShowBrowser::dismantle() {
    if (m_dismantled)
        return;
    m_dismantled = true;
    // The screener window goes first, releasing its page and delegate. Then the main page is
    // stopped, all three handlers are removed whether or not `open()` added them, and the delegate
    // is cleared.
    closeScreenerWindow();
    m_page->stop();
    for (const QString &handler : {focusVideoHandler, screenerActionHandler, showEndedHandler})
        m_page->removeMessageHandler(handler);
    m_page->setDelegate(nullptr);
}

bool AuthenticatedShowBrowser::permits(const QUrl &url) const {
    return isSameOrigin(url, m_origin);
}

// This is true only for the audio or video screener path on the service's origin whose query holds
// `mode=screener` and a `showid` equal to this show. Items may come in any order, and extra items
// are ignored. For example, `/hostcenter/video?showid=42&mode=screener` passes for show 42, while
// `mode=Screener` does not.
bool AuthenticatedShowBrowser::isScreenerMediaPage(const QUrl &url) const {
    if (!permits(url))
        return false;
    const QString path = url.path();
    if (path != screenerAudioPath && path != screenerVideoPath)
        return false;
    const QUrlQuery query(url.query(QUrl::FullyEncoded));
    bool screenerMode = false;
    bool thisShow = false;
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded)) {
        screenerMode = screenerMode || (name == QLatin1String("mode") && value == "screener");
        thisShow = thisShow ||
                   (name == QLatin1String("showid") && value == QString::number(m_options.showID));
    }
    return screenerMode && thisShow;
}

bool AuthenticatedShowBrowser::browserLink(const WebNavigation &navigation) const {
    // The engine tells a new window that the user asked for (a link click) apart from a
    // script's, but not which frame asked: the page that opens it must be the service's.
    if (!navigation.newWindow || !navigation.userInitiated || !permits(m_page->url()))
        return false;
    // Beyond the opener check, the target may be any http or https URL with a host, on any server,
    // because such links go to the system browser.
    const QUrl &url = navigation.url;
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// errorChanged is emitted on every write, even when the text equals the previous one.
void AuthenticatedShowBrowser::writeError(const QString &text) {
    m_error = text;
    emit errorChanged();
}

void AuthenticatedShowBrowser::setPageVisible(bool visible) {
    // This emits only on a real change, unlike writeError.
    if (m_pageVisible == visible)
        return;
    m_pageVisible = visible;
    emit pageVisibleChanged();
}

// --- the browser's own page ---------------------------------------------------------

// The start flow going to the started show's session page: the service's word that the show
// started (the navigation itself is cancelled).
bool AuthenticatedShowBrowser::completesStart(const WebNavigation &navigation) const {
    // This requires a main-frame, same-window navigation in the start flow whose first `showid`
    // equals the started show. For example, `current_session.php?showid=42` matches when
    // `m_startShowID` is 42, but `showid=7&showid=42` does not.
    return navigation.mainFrame && !navigation.newWindow && m_startShowID &&
           permits(navigation.url) && navigation.url.path() == currentSessionPath &&
           firstQueryValue(navigation.url, QStringLiteral("showid")) ==
               QString::number(*m_startShowID);
}

bool AuthenticatedShowBrowser::allowAnyNavigation(const WebNavigation &navigation) const {
    // A user-clicked link opening a new window is allowed even when it leaves the origin, and
    // openWindow then sends it out. Anything else must be same-origin, and the start-completing
    // navigation is always refused so the refusal can report it.
    if (navigation.newWindow && browserLink(navigation))
        return true;
    return permits(navigation.url) && !completesStart(navigation);
}

// Heard only from a page the service's response was accepted for, never from a refused one.
void AuthenticatedShowBrowser::anyNavigationRefused(const WebNavigation &navigation) {
    if (!permits(navigation.url)) {
        writeError(QStringLiteral("Navigation outside this server was stopped."));
        return;
    }
    // `m_completedStart` makes onStartCompleted fire once, even if the service sends the page to
    // the session again.
    if (completesStart(navigation) && !m_completedStart) {
        m_completedStart = true;
        run(m_callbacks.onStartCompleted);
    }
}

// The main page uses the shared rules unchanged; the screener page puts its own check in front of
// them.
bool AuthenticatedShowBrowser::allowNavigation(const WebNavigation &navigation) const {
    return allowAnyNavigation(navigation);
}

void AuthenticatedShowBrowser::navigationRefused(const WebNavigation &navigation) {
    anyNavigationRefused(navigation);
}

void AuthenticatedShowBrowser::loadStarted() {
    // In the start flow the page hides at each load start, so pages between loads stay hidden
    // until `loadFinished` decides.
    if (m_startShowID)
        setPageVisible(false);
}

void AuthenticatedShowBrowser::loadFinished(const QUrl &) {
    // The page's current URL is used, not the argument, so the decision follows where the load
    // actually ended.
    const QString path = pathOf(m_page->url());
    if (m_startShowID)
        setPageVisible(path == startShowPath);
    bool ready = false;
    // For example, in the console flow landing on `end_show.php` counts as ready. In screening,
    // `start_screening.php` is ready but stays hidden, and only `current_session.php` is shown.
    if (!m_screening) {
        ready = path == startShowPath || path == endShowPath || path == currentSessionPath;
    } else {
        setPageVisible(path == currentSessionPath);
        ready = path == startScreeningPath || path == currentSessionPath;
    }
    // onReady may dismantle or delete the browser, so the guard is checked before onNavigation,
    // which follows every finished load whether or not it was ready.
    QPointer<AuthenticatedShowBrowser> self(this);
    if (ready)
        run(m_callbacks.onReady, *m_page);
    if (self)
        run(m_callbacks.onNavigation);
}

bool AuthenticatedShowBrowser::allowAnyResponse(const QUrl &url, int httpStatus) {
    // Only a 2xx response from the service's origin is accepted. An off-origin response is refused
    // without an error, and any other status writes its sentence; for example, 401 asks the host
    // to sign in again.
    if (!permits(url))
        return false;
    if (httpStatus >= 200 && httpStatus <= 299)
        return true;
    writeError(statusText(httpStatus));
    return false;
}

bool AuthenticatedShowBrowser::allowResponse(const QUrl &url, int httpStatus) {
    return allowAnyResponse(url, httpStatus);
}

// The error code is dropped; only the engine's description reaches error.
void AuthenticatedShowBrowser::loadFailed(int, const QString &description) {
    writeError(description);
}

bool AuthenticatedShowBrowser::allowMediaCapture(const WebMediaRequest &) {
    // Only the screener window's page may capture.
    return false;
}

void AuthenticatedShowBrowser::scriptMessage(const QString &handler,
                                             const WebScriptMessage &message) {
    if (handler == screenerActionHandler)
        return; // only the screener window's page speaks for the screener
    handleHook(handler, message);
}

void AuthenticatedShowBrowser::handleHook(const QString &handler, const WebScriptMessage &message) {
    // The focus-video hook counts only from the main frame on the service's current-session page;
    // from any other page it is silently ignored.
    if (handler == focusVideoHandler) {
        if (message.mainFrame && permits(message.frameUrl) &&
            message.frameUrl.path() == currentSessionPath)
            run(m_callbacks.onFocusVideo);
        return;
    }
    if (handler != showEndedHandler)
        return;
    // From any frame of the service's own origin (port included) on the end-show page.
    const QJsonValue &body = message.body;
    // The body must be the show ID as a JSON number: 42 passes for show 42, while the string "42"
    // or 42.5 does not.
    if (!permits(message.origin) || message.frameUrl.path() != endShowPath || !body.isDouble() ||
        body.toDouble() != static_cast<double>(m_options.showID))
        return;
    run(m_callbacks.onEnded);
}

// --- the screener window ----------------------------------------------------------------

WebPage *AuthenticatedShowBrowser::openWindow(const WebNavigation &navigation) {
    // After dismantle, no window of any kind opens, not even an external link.
    if (m_dismantled)
        return nullptr;
    if (m_screening && isScreenerMediaPage(navigation.url)) {
        // Only one screener window exists at a time: a second request raises the existing one and
        // refuses the new page.
        if (m_screenerWindow) {
            m_screenerWindow->bringToFront();
            return nullptr;
        }
        if (!m_environment.makeScreenerWindow)
            return nullptr;
        const bool video = navigation.url.path() == screenerVideoPath;
        const QString title = video ? QStringLiteral("Screen Video - ") + m_options.showTitle
                                    : QStringLiteral("Screener Connection");
        // The generation is bumped before the window exists, so the closures captured below can
        // tell this window from any earlier or later one.
        ++m_screenerGeneration;
        m_screenerPage = m_page->createWindowPage();
        m_screenerDelegate = std::make_unique<ScreenerDelegate>(*this);
        m_screenerPage->setDelegate(m_screenerDelegate.get());
        // The per-window flags are reset so the new page gets its own connection attempt and alert
        // slot.
        m_startedScreenerConnection = false;
        m_screenerAlertShown = false;
        QPointer<AuthenticatedShowBrowser> self(this);
        const quint64 generation = m_screenerGeneration;
        // The user's close is honoured only while this window is still current; a late close from
        // a replaced window does nothing.
        m_screenerWindow =
            m_environment.makeScreenerWindow(*m_screenerPage, title, [self, generation] {
                if (self && self->m_screenerGeneration == generation)
                    self->screenerClosedByUser();
            });
        if (video) {
            // Only the video window is announced to the view with a raise action; the audio window
            // is not.
            run(m_callbacks.onScreenerVideoWindow, std::function<void()>([self, generation] {
                    if (self && self->m_screenerGeneration == generation && self->m_screenerWindow)
                        self->m_screenerWindow->bringToFront();
                }));
        }
        // makeScreenerWindow or onScreenerVideoWindow may have destroyed the browser, and
        // `m_screenerPage` with it, so no page is returned then. Otherwise the page stays owned
        // here, and the engine gets only a pointer.
        return self ? m_screenerPage.get() : nullptr;
    }
    // Any other new window opens no in-app page; only a user-clicked link from the service's page
    // goes to the system browser.
    if (browserLink(navigation))
        m_environment.openInBrowser(navigation.url);
    return nullptr;
}

bool AuthenticatedShowBrowser::allowScreenerNavigation(const WebNavigation &navigation) const {
    // A top-level navigation in the screener page may go only to this show's screener media page;
    // subframes and new windows fall through to the shared rules.
    if (navigation.mainFrame && !navigation.newWindow && !isScreenerMediaPage(navigation.url))
        return false;
    return allowAnyNavigation(navigation);
}

void AuthenticatedShowBrowser::screenerNavigationRefused(const WebNavigation &navigation) {
    // The same test as in allowScreenerNavigation identifies a refusal caused by the screener
    // rule, which is reported as a redirect and reveals the window.
    if (navigation.mainFrame && !navigation.newWindow && !isScreenerMediaPage(navigation.url)) {
        revealScreener(QStringLiteral("The screener connection page redirected unexpectedly."));
        return;
    }
    anyNavigationRefused(navigation);
}

void AuthenticatedShowBrowser::screenerLoadFinished() {
    // The connect script runs once per window, because `m_startedScreenerConnection` is reset only
    // when openWindow makes a new window, so reloads do not reconnect.
    if (!m_screening || !m_screenerPage || m_startedScreenerConnection)
        return;
    const QUrl url = m_screenerPage->url();
    if (!isScreenerMediaPage(url))
        return;
    m_startedScreenerConnection = true;
    autoConnectScreener(url.path() == screenerVideoPath);
}

bool AuthenticatedShowBrowser::allowScreenerResponse(const QUrl &url, int httpStatus) {
    // This matches allowAnyResponse, but a failure also reveals the window so the host sees the
    // page rather than the spinner.
    if (!permits(url))
        return false;
    if (httpStatus >= 200 && httpStatus <= 299)
        return true;
    writeError(statusText(httpStatus));
    if (m_screenerWindow)
        m_screenerWindow->reveal();
    return false;
}

void AuthenticatedShowBrowser::screenerLoadFailed(const QString &description) {
    if (m_screenerWindow)
        m_screenerWindow->reveal();
    writeError(description);
}

bool AuthenticatedShowBrowser::allowScreenerMediaCapture(const WebMediaRequest &request) {
    // The engine asks for an answer at once: the system's standing answer is taken, and
    // the requesting origin must be the service's own, port included.
    if (!m_screening || !m_screenerPage || !request.mainFrame ||
        !isScreenerMediaPage(request.pageUrl) || !permits(request.origin))
        return false;
    // The audio screener page takes the microphone alone; only the video page a camera.
    if (request.video && request.pageUrl.path() != screenerVideoPath)
        return false;
    // The permission service is consulted only after every page, frame and origin check above has
    // passed.
    return m_environment.permissions->allowsCapture(request.audio, request.video);
}

void AuthenticatedShowBrowser::screenerMessage(const QString &handler,
                                               const WebScriptMessage &message) {
    // Other handler names go to the shared hooks, so the end-show and focus-video rules apply to
    // the screener page too.
    if (handler != screenerActionHandler) {
        handleHook(handler, message);
        return;
    }
    if (!m_screening || !message.mainFrame || !isScreenerMediaPage(message.frameUrl) ||
        !message.body.isString())
        return;
    const QString action = message.body.toString();
    // viewConsole raises the console, while callEnded closes the window only when it comes from
    // the video page; from the audio page it is ignored.
    if (action == QLatin1String("viewConsole")) {
        if (m_environment.raiseConsoleWindow)
            m_environment.raiseConsoleWindow();
    } else if (action == QLatin1String("callEnded") &&
               message.frameUrl.path() == screenerVideoPath) {
        closeScreenerWindow();
    }
}

void AuthenticatedShowBrowser::screenerAlert(const QString &message) {
    // One alert at a time: the page does not wait for it, so alerts that come while one is
    // shown are dropped rather than stacked.
    if (!m_screenerWindow || m_screenerAlertShown)
        return;
    m_screenerWindow->reveal();
    m_screenerAlertShown = true;
    QPointer<AuthenticatedShowBrowser> self(this);
    const quint64 generation = m_screenerGeneration;
    // The flag clears only if this window is still current when its alert is dismissed; a new
    // window has already reset it in openWindow.
    m_screenerWindow->showAlert(message, [self, generation] {
        if (self && self->m_screenerGeneration == generation)
            self->m_screenerAlertShown = false;
    });
}

// With nullopt this only reveals the window and leaves any earlier error text as it was.
void AuthenticatedShowBrowser::revealScreener(std::optional<QString> text) {
    if (m_screenerWindow)
        m_screenerWindow->reveal();
    if (text)
        writeError(*text);
}

void AuthenticatedShowBrowser::closeScreenerWindow() {
    if (!m_screenerWindow)
        return;
    // The member is emptied first so re-entrant calls see no window. The page is released before
    // the window closes, because the window's close does not report back.
    std::unique_ptr<ScreenerWindow> window = std::move(m_screenerWindow);
    releaseScreenerPage(*window);
    window->close();
}

void AuthenticatedShowBrowser::screenerClosedByUser() {
    if (!m_screenerWindow)
        return;
    // The page is released while the window still exists, so its view is dropped before the window
    // goes.
    releaseScreenerPage(*m_screenerWindow);
    // The window is in the middle of its own close: it goes once that is over.
    std::shared_ptr<ScreenerWindow> closing(std::move(m_screenerWindow));
    // The window is moved into a shared_ptr captured by a queued no-op lambda; it is destroyed
    // with that lambda after the event loop has run it.
    QMetaObject::invokeMethod(
        this, [closing] {}, Qt::QueuedConnection);
}

void AuthenticatedShowBrowser::releaseScreenerPage(ScreenerWindow &window) {
    if (!m_screenerPage)
        return;
    // Bumping the generation first makes this window's pending connect result, alert dismissal and
    // raise action no-ops.
    ++m_screenerGeneration;
    std::unique_ptr<WebPage> page = std::move(m_screenerPage);
    // An empty function tells the view the video window's raise action is gone. Then the page is
    // stopped and loses its delegate before the window drops its view, and the page is destroyed
    // before the delegate it pointed to.
    run(m_callbacks.onScreenerVideoWindow, std::function<void()>());
    page->stop();
    page->setDelegate(nullptr);
    window.releaseContent();
    page.reset();
    m_screenerDelegate.reset();
}

void AuthenticatedShowBrowser::autoConnectScreener(bool video) {
    QString script;
    // Video needs the ConnectVideo script, and without it the window is revealed with an error. A
    // missing second part, or a missing audio script, leaves an empty text that is still called.
    if (video) {
        const auto connect = PageScripts::text(QStringLiteral("ConnectVideo"));
        if (!connect) {
            revealScreener(QStringLiteral("Video setup is unavailable."));
            return;
        }
        script = *connect + QLatin1Char('\n') +
                 PageScripts::text(QStringLiteral("ScreenerVideoConnect")).value_or(QString());
    } else {
        script = PageScripts::text(QStringLiteral("ScreenerAudioConnect")).value_or(QString());
    }
    // The script receives the devices chosen by the view, or an empty object when screenerDevices
    // is unset.
    QJsonObject arguments;
    arguments.insert(QStringLiteral("devices"),
                     m_callbacks.screenerDevices ? m_callbacks.screenerDevices() : QJsonObject());
    runScreenerConnect(m_screenerPage->call(script, arguments));
}

QCoro::Task<> AuthenticatedShowBrowser::runScreenerConnect(QCoro::Task<QJsonValue> call) {
    // Self and generation are captured before suspending, because after the await the browser may
    // be gone or another window open.
    QPointer<AuthenticatedShowBrowser> self(this);
    const quint64 generation = m_screenerGeneration;
    std::optional<QString> message;
    try {
        const QJsonValue result = co_await call;
        // A string result becomes error text, and any other result only reveals the window. A
        // thrown WebPageError gives its message instead.
        if (result.isString())
            message = result.toString();
    } catch (const WebPageError &failure) {
        message = failure.message();
    }
    // Dropped when the window it belonged to has gone.
    if (!self || self->m_screenerGeneration != generation || !self->m_screenerPage)
        co_return;
    self->revealScreener(message);
}
