#include "Platform/Web/LocalPageScheme.h"
#include "Platform/Web/PendingCall.h"
#include "Platform/Web/WebChannelBridge.h"
#include "Platform/Web/WebPage.h"
#include "Services/StandInTrust.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

namespace {

QString resourceText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// A page-reported JSON text, whatever its top-level type.
QJsonValue parseJson(const QString &text) {
    QJsonParseError error{};
    const QJsonDocument wrapped =
        QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + "]", &error);
    if (error.error != QJsonParseError::NoError || !wrapped.isArray() ||
        wrapped.array().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return wrapped.array().first();
}

QString jsonText(const QJsonValue &value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

bool sameAddress(const QUrl &a, const QUrl &b) {
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(-1) == b.port(-1) && a.path() == b.path();
}

constexpr int abortedCode = -3;          // our refusals, a 204, a stop
constexpr int blockedByClientCode = -20; // the request check below

// Navigations carry no method: main-frame requests to an address that was loaded by POST
// must stay POST (a redirect turns them into GET). Called on the engine's request thread.
class MethodCheck final : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void require(const QUrl &url, const QByteArray &method) {
        QMutexLocker lock(&m_mutex);
        m_url = url;
        m_method = method;
    }
    // The engine runs this check on a redirect's request only after it has sent it, so a
    // redirect back onto an address that must keep a method other than GET is refused
    // before it is followed: a 301, 302 or 303 would turn it into a GET (a 307 or 308 would
    // only send the same body to the same address again).
    bool refusesRedirectTo(const QUrl &url) {
        QMutexLocker lock(&m_mutex);
        return !m_method.isEmpty() && m_method != "GET" && sameAddress(url, m_url);
    }
    // The method of the last request blocked, once.
    std::optional<QByteArray> takeBlocked() {
        QMutexLocker lock(&m_mutex);
        return std::exchange(m_blocked, std::nullopt);
    }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
            return;
        QMutexLocker lock(&m_mutex);
        if (m_method.isEmpty() || !sameAddress(info.requestUrl(), m_url) ||
            info.requestMethod() == m_method)
            return;
        m_blocked = info.requestMethod();
        info.block(true);
    }

private:
    QMutex m_mutex;
    QUrl m_url;
    QByteArray m_method;
    std::optional<QByteArray> m_blocked;
};

class EnginePage;
EnginePage *enginePageOf(WebPage *page);

int livePages = 0; // main thread only

class EnginePage final : public QWebEnginePage, public WebPage {
public:
    explicit EnginePage(std::shared_ptr<QWebEngineProfile> profile, QStringList handlers = {});
    ~EnginePage() override;

    void setDelegate(WebPageDelegate *delegate) override { m_delegate = delegate; }
    void addUserScript(const QString &name, const QString &source) override;
    void addDocumentStartScript(const QString &name, const QString &source) override;
    void addMessageHandler(const QString &name) override;
    void removeMessageHandler(const QString &name) override;
    void load(const WebRequest &request) override;
    void stop() override { triggerAction(QWebEnginePage::Stop); }
    QUrl url() const override { return QWebEnginePage::url(); }
    QCoro::Task<QJsonValue> call(QString functionBody, QJsonObject arguments) override;
    QCoro::Task<QJsonValue> evaluate(QString expression) override;
    QWidget *createView(QWidget *parent) override;
    void setBackgroundColor(const QColor &color) override {
        QWebEnginePage::setBackgroundColor(color);
    }
    std::unique_ptr<WebPage> createWindowPage() override;

    void deliver(const QString &name, const QJsonValue &body, bool subframe, const QString &origin,
                 const QString &path, const QString &document);
    void settle(const QString &id, bool ok, const QString &json);
    void documentCreated(const QString &document, const QUrl &address);
    void documentReady(const QString &document);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
    void javaScriptAlert(const QUrl &, const QString &message) override;
    bool javaScriptConfirm(const QUrl &, const QString &) override { return false; }
    bool javaScriptPrompt(const QUrl &, const QString &, const QString &, QString *) override {
        return false;
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int,
                                  const QString &) override {}

private:
    void installShim();
    void loadingChangedTo(const QWebEngineLoadingInfo &info);
    void mainLoadStarted(const QUrl &url);
    void loadSucceeded(const QWebEngineLoadingInfo &info);
    void loadFailed(const QWebEngineLoadingInfo &info);
    bool httpStatus(const QUrl &url, int status);
    void blank();
    void failPending(const QString &message, quint64 sentBeforeLoad = ~quint64(0));
    void failWaiting(const QString &message);
    void loadEnded(bool documentKept);
    void runWaiting();
    void runCall(const QString &id, const QString &script);
    std::pair<QString, PendingCall> newPending();
    enum class Verdict { pending, accepted, refused };
    void judgeLoad(Verdict verdict);
    void settleLoadDocument();

    WebPageDelegate *m_delegate = nullptr;
    // Shared with the pages of the windows this page opens; the profile goes last.
    std::shared_ptr<QWebEngineProfile> m_profile;
    MethodCheck *m_methodCheck;
    WebChannelBridge m_bridge;
    QWebChannel m_channel;
    QStringList m_handlers;
    // Calls sent, with the main-frame load that was the latest when they went out: a new
    // document answers no call made to the one before.
    struct Sent {
        PendingCall reply;
        quint64 load = 0;
    };
    QHash<QString, Sent> m_pending;
    QHash<QString, PendingCall> m_evaluations; // answered by the engine itself
    // Calls made while a main-frame navigation is under way wait until its document is
    // ready (DOMContentLoaded) or the navigation has ended: until then the document that
    // will answer them is not known. Subresources never hold calls.
    bool m_loading = false;
    // The main-frame loads and their documents. The engine tells a load's HTTP status only
    // once the whole load has ended, long after the document's scripts ran: a document's
    // messages wait for its load's verdict, and those of a refused load are never heard.
    quint64 m_loadNumber = 0;
    Verdict m_loadVerdict = Verdict::refused;
    bool m_expectingDocument = false; // the load's document has not said it exists yet
    QString m_loadDocument;           // the load's document while its verdict is open
    QSet<QString> m_acceptedDocuments;
    struct Held {
        QString handler;
        WebScriptMessage message;
    };
    QList<Held> m_held;
    struct Waiting {
        QString id;
        QString script;
        PendingCall reply;
    };
    QList<Waiting> m_waiting;
    quint64 m_nextCall = 0;
    QTimer m_timeout;
    bool m_blanking = false;
    bool m_showingBlank = false; // our own about:blank is loading: not the owner's business
    // Until a new load starts one, no process answers scripts.
    bool m_processGone = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

EnginePage::EnginePage(std::shared_ptr<QWebEngineProfile> profile, QStringList handlers)
    : QWebEnginePage(profile.get()), m_profile(std::move(profile)),
      m_methodCheck(new MethodCheck(this)), m_handlers(std::move(handlers)) {
    ++livePages;
    setUrlRequestInterceptor(m_methodCheck);
    settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    QObject::connect(&m_bridge, &WebChannelBridge::posted, this,
                     [this](const QString &name, const QJsonValue &body, bool subframe,
                            const QString &origin, const QString &path, const QString &document) {
                         deliver(name, body, subframe, origin, path, document);
                     });
    QObject::connect(
        &m_bridge, &WebChannelBridge::settled, this,
        [this](const QString &id, bool ok, const QString &json) { settle(id, ok, json); });
    QObject::connect(&m_bridge, &WebChannelBridge::created, this,
                     [this](const QString &document, const QString &address) {
                         documentCreated(document, QUrl(address));
                     });
    QObject::connect(&m_bridge, &WebChannelBridge::ready, this,
                     [this](const QString &document) { documentReady(document); });
    m_channel.registerObject(QStringLiteral("hostvrnBridge"), &m_bridge);
    setWebChannel(&m_channel, QWebEngineScript::MainWorld);
    installShim();

    m_timeout.setSingleShot(true);
    QObject::connect(&m_timeout, &QTimer::timeout, this, [this] {
        triggerAction(QWebEnginePage::Stop);
        if (m_delegate)
            m_delegate->loadFailed(-1001, QStringLiteral("The request timed out."));
    });
    QObject::connect(this, &QWebEnginePage::loadingChanged, this,
                     [this](const QWebEngineLoadingInfo &info) { loadingChangedTo(info); });
    QObject::connect(
        this, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError &error) {
            auto copy = error;
            const auto chain = copy.certificateChain();
            if (!chain.isEmpty() && StandInTrust::accepts(copy.url(), chain.first().toDer()))
                copy.acceptCertificate();
            else
                copy.rejectCertificate();
        });
    QObject::connect(this, &QWebEnginePage::renderProcessTerminated, this, [this] {
        m_processGone = true;
        failPending(QStringLiteral("The page's process ended."));
        failWaiting(QStringLiteral("The page's process ended."));
        if (m_delegate)
            m_delegate->processTerminated();
    });
    QObject::connect(this, &QWebEnginePage::windowCloseRequested, this, [this] {
        if (m_delegate)
            m_delegate->closeRequested();
    });
    QObject::connect(this, &QWebEnginePage::newWindowRequested, this,
                     [this](QWebEngineNewWindowRequest &request) {
                         // Opens only into a page the owner hands over; otherwise the
                         // request fails when nobody takes it.
                         if (!m_delegate)
                             return;
                         WebNavigation navigation{
                             request.requestedUrl(), false, true, {}, request.isUserInitiated()};
                         if (!m_delegate->allowNavigation(navigation))
                             return;
                         if (EnginePage *page = enginePageOf(m_delegate->openWindow(navigation)))
                             request.openIn(page);
                     });
    QObject::connect(
        this, &QWebEnginePage::featurePermissionRequested, this,
        [this](const QUrl &origin, QWebEnginePage::Feature feature) {
            const bool audio = feature == MediaAudioCapture || feature == MediaAudioVideoCapture;
            const bool video = feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
            const bool granted =
                (audio || video) && m_delegate &&
                m_delegate->allowMediaCapture({origin, QWebEnginePage::url(), true, audio, video});
            setFeaturePermission(origin, feature,
                                 granted ? PermissionGrantedByUser : PermissionDeniedByUser);
        });
    // Hidden pages are throttled to about one timer a second unless they count as visible.
    setVisible(true);
}

EnginePage::~EnginePage() {
    --livePages;
    // The engine answers the scripts still running from inside its own destructor.
    *m_alive = false;
    failPending(QStringLiteral("The page went away."));
    failWaiting(QStringLiteral("The page went away."));
    for (PendingCall evaluation : std::exchange(m_evaluations, {}))
        evaluation.resolve(QJsonValue(QJsonValue::Undefined));
}

void EnginePage::installShim() {
    const QString name = QStringLiteral("hostvrn-message-handlers");
    for (const QWebEngineScript &old : scripts().find(name))
        scripts().remove(old);
    QJsonArray names;
    for (const QString &handler : m_handlers)
        names.append(handler);
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    // qwebchannel.js runs inside the function, so the page never sees its globals.
    script.setSourceCode(
        QStringLiteral("(function () { const module = {};\n%1\n;(%2)(%3, module.exports ? "
                       "module.exports.QWebChannel : undefined); })();")
            .arg(resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")),
                 resourceText(QStringLiteral(":/HostVRN/Web/MessageHandlerShim.js")),
                 jsonText(names)));
    scripts().insert(script);
}

// Page scripts sit on the profile, so the windows a page opens run them too.
void EnginePage::addUserScript(const QString &name, const QString &source) {
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    m_profile->scripts()->insert(script);
}

void EnginePage::addDocumentStartScript(const QString &name, const QString &source) {
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(source);
    m_profile->scripts()->insert(script);
}

void EnginePage::addMessageHandler(const QString &name) {
    if (m_handlers.contains(name))
        return;
    m_handlers.append(name);
    installShim();
}

void EnginePage::removeMessageHandler(const QString &name) {
    if (m_handlers.removeAll(name) > 0)
        installShim();
}

void EnginePage::load(const WebRequest &request) {
    QWebEngineHttpRequest http(request.url, request.method == "POST" ? QWebEngineHttpRequest::Post
                                                                     : QWebEngineHttpRequest::Get);
    for (const auto &[name, value] : request.headers)
        http.setHeader(name, value);
    http.setPostData(request.body);
    // Only a load that asks for it keeps its method; every other load clears the rule.
    m_methodCheck->require(request.keepsMethod ? request.url : QUrl(),
                           request.keepsMethod ? request.method : QByteArray());
    m_timeout.start(std::chrono::milliseconds(qint64(request.timeoutSeconds * 1000)));
    m_loading = true;
    QWebEnginePage::load(http);
    setVisible(true);
}

bool EnginePage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) {
    if (m_blanking && isMainFrame && url == QUrl(QStringLiteral("about:blank"))) {
        m_blanking = false;
        return true;
    }
    if (isMainFrame && type == NavigationTypeRedirect && m_methodCheck->refusesRedirectTo(url)) {
        if (m_delegate)
            m_delegate->allowNavigation({url, true, false, QByteArray("GET")});
        return false;
    }
    if (!m_delegate || !m_delegate->allowNavigation({url, isMainFrame, false, {}}))
        return false;
    // The engine reports a start for refused navigations too: only this one is under way.
    if (isMainFrame && m_delegate)
        m_delegate->loadStarted();
    return true;
}

void EnginePage::loadingChangedTo(const QWebEngineLoadingInfo &info) {
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        mainLoadStarted(info.url());
        return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        m_timeout.stop();
        // A stopped load never tells its status: its document is not heard.
        judgeLoad(Verdict::refused);
        loadEnded(true);
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        loadSucceeded(info);
        return;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        loadFailed(info);
        return;
    }
}

void EnginePage::mainLoadStarted(const QUrl &url) {
    m_processGone = false;
    m_loading = true;
    m_showingBlank = m_blanking && url == QUrl(QStringLiteral("about:blank"));
    ++m_loadNumber;
    // A document whose load had no verdict yet is not heard: a newer load took over.
    m_held.clear();
    m_loadDocument.clear();
    m_loadVerdict = Verdict::pending;
    m_expectingDocument = true;
}

void EnginePage::loadSucceeded(const QWebEngineLoadingInfo &info) {
    m_timeout.stop();
    // A new document answers no call made to the one before.
    failPending(QStringLiteral("The page went away."), m_loadNumber);
    if (std::exchange(m_showingBlank, false)) {
        judgeLoad(Verdict::accepted);
        loadEnded(true);
        return;
    }
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain &&
        !httpStatus(info.url(), info.errorCode())) {
        judgeLoad(Verdict::refused);
        loadEnded(false);
        return;
    }
    judgeLoad(Verdict::accepted);
    loadEnded(true);
    if (m_delegate)
        m_delegate->loadFinished(info.url());
}

void EnginePage::loadFailed(const QWebEngineLoadingInfo &info) {
    m_timeout.stop();
    const int code = info.errorCode();
    // Only a refused or stopped load keeps the document; any other failure replaces it.
    if (code != abortedCode)
        failPending(QStringLiteral("The page went away."));
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain &&
        !std::exchange(m_showingBlank, false)) {
        judgeLoad(httpStatus(info.url(), code) ? Verdict::accepted : Verdict::refused);
        loadEnded(false);
        return;
    }
    judgeLoad(Verdict::refused);
    loadEnded(code == abortedCode);
    if (std::exchange(m_showingBlank, false))
        return;
    if (code == blockedByClientCode) {
        if (const auto method = m_methodCheck->takeBlocked()) {
            if (m_delegate)
                m_delegate->allowNavigation({info.url(), true, false, method});
            return;
        }
    }
    if (code == abortedCode || !m_delegate)
        return;
    m_delegate->loadFailed(code, info.errorString());
}

bool EnginePage::httpStatus(const QUrl &url, int status) {
    if (m_delegate && !m_delegate->allowResponse(url, status)) {
        blank();
        return false;
    }
    return true;
}

void EnginePage::blank() {
    triggerAction(QWebEnginePage::Stop);
    m_blanking = true;
    QWebEnginePage::load(QUrl(QStringLiteral("about:blank")));
}

// The load's verdict, once the engine has told it; its document may report before or after.
void EnginePage::judgeLoad(Verdict verdict) {
    if (m_loadVerdict != Verdict::pending)
        return;
    m_loadVerdict = verdict;
    settleLoadDocument();
}

void EnginePage::settleLoadDocument() {
    if (m_loadDocument.isEmpty() || m_loadVerdict == Verdict::pending)
        return;
    const QString document = std::exchange(m_loadDocument, QString());
    QList<Held> held = std::exchange(m_held, {});
    if (m_loadVerdict != Verdict::accepted)
        return;
    m_acceptedDocuments.insert(document);
    for (const Held &message : held) {
        if (!m_delegate)
            return;
        m_delegate->scriptMessage(message.handler, message.message);
    }
}

void EnginePage::documentCreated(const QString &document, const QUrl &address) {
    // Only the document of a load of this page counts, not the empty one a page starts with.
    const bool empty = address == QUrl(QStringLiteral("about:blank"));
    if (!m_expectingDocument || document.isEmpty() || empty != m_showingBlank)
        return;
    m_expectingDocument = false;
    m_loadDocument = document;
    failPending(QStringLiteral("The page went away."), m_loadNumber);
    // No HTTP status will be told for our own pages: they are taken as they come.
    const QString scheme = address.scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        judgeLoad(Verdict::accepted);
    settleLoadDocument();
}

void EnginePage::documentReady(const QString &document) {
    // The main document is there: calls no longer wait for its images or frames.
    if (document.isEmpty() || !m_loading || m_expectingDocument ||
        (document != m_loadDocument && !m_acceptedDocuments.contains(document)))
        return;
    runWaiting();
}

void EnginePage::javaScriptAlert(const QUrl &, const QString &message) {
    if (m_delegate)
        m_delegate->alert(message);
}

void EnginePage::deliver(const QString &name, const QJsonValue &body, bool subframe,
                         const QString &origin, const QString &path, const QString &document) {
    if (!m_delegate || !m_handlers.contains(name))
        return;
    WebScriptMessage message;
    message.body = body;
    message.mainFrame = !subframe;
    message.origin = subframe ? QUrl(origin) : QWebEnginePage::url();
    message.frameUrl = message.origin;
    if (subframe) {
        // Only the path is the frame's word; scheme, host and port are the browser's.
        message.frameUrl.setPath(path.startsWith(u'/') ? path : QString());
        message.frameUrl.setQuery(QString());
    }
    if (m_acceptedDocuments.contains(document))
        m_delegate->scriptMessage(name, message);
    else if (!document.isEmpty() && document == m_loadDocument)
        m_held.append({name, message});
    // Otherwise the document's load was refused, or no load of this page brought it.
}

std::pair<QString, PendingCall> EnginePage::newPending() {
    const QString id = QString::number(++m_nextCall);
    PendingCall pending;
    m_pending.insert(id, {pending, m_loadNumber});
    return {id, pending};
}

void EnginePage::settle(const QString &id, bool ok, const QString &json) {
    auto found = m_pending.find(id);
    if (found == m_pending.end())
        return;
    PendingCall pending = found.value().reply;
    m_pending.erase(found);
    const QJsonValue value = parseJson(json);
    if (ok)
        pending.resolve(value.isUndefined() ? QJsonValue() : value);
    else
        pending.fail(value.isString() && !value.toString().isEmpty()
                         ? value.toString()
                         : QStringLiteral("The page script failed."));
}

void EnginePage::failPending(const QString &message, quint64 sentBeforeLoad) {
    QList<PendingCall> failing;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->load < sentBeforeLoad) {
            failing.append(it->reply);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    for (PendingCall call : failing)
        call.fail(message);
}

// The calls that waited for the load go to the document it left, or fail with the one it
// replaced by an error.
void EnginePage::loadEnded(bool documentKept) {
    m_loading = false;
    if (!documentKept) {
        failWaiting(QStringLiteral("The page went away."));
        return;
    }
    runWaiting();
}

void EnginePage::runWaiting() {
    m_loading = false;
    for (const Waiting &call : std::exchange(m_waiting, {})) {
        m_pending.insert(call.id, {call.reply, m_loadNumber});
        runCall(call.id, call.script);
    }
}

void EnginePage::failWaiting(const QString &message) {
    for (Waiting call : std::exchange(m_waiting, {}))
        call.reply.fail(message);
}

void EnginePage::runCall(const QString &id, const QString &script) {
    runJavaScript(
        script, QWebEngineScript::MainWorld, [alive = m_alive, this, id](const QVariant &ran) {
            if (*alive && !ran.toBool())
                settle(id, false, jsonText(QStringLiteral("The page script could not run.")));
        });
}

QCoro::Task<QJsonValue> EnginePage::call(QString functionBody, QJsonObject arguments) {
    auto [id, pending] = newPending();
    if (m_processGone) {
        settle(id, false, jsonText(QStringLiteral("The page's process ended.")));
        return pending.result();
    }
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_$][A-Za-z0-9_$]*$"));
    QStringList names;
    QStringList values;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!identifier.match(it.key()).hasMatch()) {
            settle(id, false, jsonText(QStringLiteral("Bad argument name.")));
            return pending.result();
        }
        names.append(it.key());
        values.append(QStringLiteral("__args[%1]").arg(jsonText(it.key())));
    }
    const QString script =
        QStringLiteral(
            "(function () { const __args = %1; const __settle = window.__hostvrnSettle;\n"
            "if (typeof __settle !== 'function') return false;\n"
            "(async function (%2) {\n%3\n})(%4).then(function (r) { __settle(%5, true, r); },\n"
            "function (e) { __settle(%5, false, e && e.message !== undefined ? String(e.message) "
            ": String(e)); });\n"
            "return true; })()")
            .arg(jsonText(arguments), names.join(','), functionBody, values.join(','),
                 jsonText(id));
    if (m_loading)
        m_waiting.append({id, script, m_pending.take(id).reply});
    else
        runCall(id, script);
    return pending.result();
}

QCoro::Task<QJsonValue> EnginePage::evaluate(QString expression) {
    const QString id = QString::number(++m_nextCall);
    PendingCall pending;
    if (m_processGone) {
        pending.resolve(QJsonValue(QJsonValue::Undefined));
        return pending.result();
    }
    m_evaluations.insert(id, pending);
    runJavaScript(expression, QWebEngineScript::MainWorld,
                  [alive = m_alive, this, id](const QVariant &value) {
                      if (!*alive)
                          return;
                      PendingCall call = m_evaluations.take(id);
                      call.resolve(value.isValid() ? QJsonValue::fromVariant(value)
                                                   : QJsonValue(QJsonValue::Undefined));
                  });
    return pending.result();
}

QWidget *EnginePage::createView(QWidget *parent) {
    auto *view = new QWebEngineView(parent);
    view->setPage(this);
    return view;
}

std::shared_ptr<QWebEngineProfile> newProfile() {
    auto *profile = new QWebEngineProfile();
    LocalPageSchemeHandler::install(*profile);
    return std::shared_ptr<QWebEngineProfile>(profile, [](QWebEngineProfile *p) { delete p; });
}

// A page in an off-the-record profile that it shares only with the windows it opens; the
// profile goes after the last of them.
class ProfiledPage final : public WebPage {
public:
    explicit ProfiledPage(std::shared_ptr<QWebEngineProfile> profile = newProfile(),
                          QStringList handlers = {})
        : m_profile(profile), m_page(new EnginePage(std::move(profile), std::move(handlers))) {}
    // The page's own share of the profile goes before its engine page does; this one
    // keeps the profile until the engine page is gone.
    ~ProfiledPage() override { delete m_page; }
    EnginePage *page() const { return m_page; }
    void setDelegate(WebPageDelegate *d) override { m_page->setDelegate(d); }
    void addUserScript(const QString &n, const QString &s) override { m_page->addUserScript(n, s); }
    void addDocumentStartScript(const QString &n, const QString &s) override {
        m_page->addDocumentStartScript(n, s);
    }
    void addMessageHandler(const QString &n) override { m_page->addMessageHandler(n); }
    void removeMessageHandler(const QString &n) override { m_page->removeMessageHandler(n); }
    void load(const WebRequest &r) override { m_page->load(r); }
    void stop() override { m_page->stop(); }
    QUrl url() const override { return m_page->url(); }
    QCoro::Task<QJsonValue> call(QString b, QJsonObject a) override {
        return m_page->call(std::move(b), std::move(a));
    }
    QCoro::Task<QJsonValue> evaluate(QString e) override { return m_page->evaluate(std::move(e)); }
    QWidget *createView(QWidget *parent) override { return m_page->createView(parent); }
    void setBackgroundColor(const QColor &c) override { m_page->setBackgroundColor(c); }
    std::unique_ptr<WebPage> createWindowPage() override { return m_page->createWindowPage(); }

private:
    std::shared_ptr<QWebEngineProfile> m_profile;
    EnginePage *m_page;
};

EnginePage *enginePageOf(WebPage *page) {
    auto *profiled = dynamic_cast<ProfiledPage *>(page);
    return profiled ? profiled->page() : nullptr;
}

std::unique_ptr<WebPage> EnginePage::createWindowPage() {
    return std::make_unique<ProfiledPage>(m_profile, m_handlers);
}

} // namespace

std::unique_ptr<WebPage> createWebEnginePage() {
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    return std::make_unique<ProfiledPage>();
}

int liveWebEnginePages() {
    return livePages;
}

void trustWebCertificateForTesting(const QByteArray &der) {
    StandInTrust::trust(der, {});
}
