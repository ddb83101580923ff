#include "Platform/Process/EngineAudioPriority.h"
#include "Platform/Web/LocalPageScheme.h"
#include "Platform/Web/LocalPages.h"
#include "Platform/Web/PendingCall.h"
#include "Platform/Web/WebChannelBridge.h"
#include "Platform/Web/WebPage.h"
#include "Services/PageOrigin.h"
#include "Services/StandInTrust.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineHistory>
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

// An address's origin as a page's location.origin writes it.
QString originOf(const QUrl &url) {
    const int port = url.port(-1);
    const bool usual = port == -1 || (url.scheme() == QLatin1String("https") && port == 443) ||
                       (url.scheme() == QLatin1String("http") && port == 80);
    return url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded) +
           (usual ? QString() : QStringLiteral(":%1").arg(port));
}

// A transport failure, by which the body may be cut short (not an HTTP status).
bool cutShort(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && (error < QNetworkReply::ContentAccessDenied ||
                                               (error >= QNetworkReply::ProtocolUnknownError &&
                                                error <= QNetworkReply::ProtocolFailure));
}

// The allowlist a Permissions-Policy header (a structured-field dictionary) gives a feature:
// tokens as they stand, origins with a leading quote. None when the header does not name
// the feature, or cannot be read (the engine then ignores the whole header).
std::optional<QList<QByteArray>> allowlist(const QByteArray &header, const QByteArray &feature) {
    qsizetype pos = 0;
    const qsizetype n = header.size();
    const auto at = [&](char c) { return pos < n && header[pos] == c; };
    const auto skipSpaces = [&] {
        while (pos < n && (header[pos] == ' ' || header[pos] == '\t'))
            ++pos;
    };
    const auto isKeyChar = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || c == '*' ||
               (!first && ((c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'));
    };
    const auto key = [&]() -> std::optional<QByteArray> {
        const qsizetype start = pos;
        if (pos >= n || !isKeyChar(header[pos], true))
            return std::nullopt;
        while (pos < n && isKeyChar(header[pos], false))
            ++pos;
        return header.mid(start, pos - start);
    };
    // A token, a string (returned with its leading quote) or, in parameters, anything bare.
    const auto item = [&]() -> std::optional<QByteArray> {
        if (at('"')) {
            QByteArray value("\"");
            for (++pos; pos < n && header[pos] != '"'; ++pos) {
                if (header[pos] == '\\' && ++pos >= n)
                    return std::nullopt;
                value += header[pos];
            }
            if (pos++ >= n)
                return std::nullopt;
            return value;
        }
        const qsizetype start = pos;
        while (pos < n && !QByteArrayView(" \t,;()=\"").contains(header[pos]))
            ++pos;
        if (pos == start)
            return std::nullopt;
        return header.mid(start, pos - start);
    };
    const auto parameters = [&]() -> bool {
        while (at(';')) {
            ++pos;
            skipSpaces();
            if (!key())
                return false;
            if (at('=')) {
                ++pos;
                if (!item())
                    return false;
            }
        }
        return true;
    };
    std::optional<QList<QByteArray>> found;
    skipSpaces();
    while (pos < n) {
        const auto name = key();
        if (!name)
            return std::nullopt;
        QList<QByteArray> members;
        bool listed = false;
        if (at('=')) {
            ++pos;
            listed = true;
            if (at('(')) {
                ++pos;
                for (;;) {
                    skipSpaces();
                    if (at(')')) {
                        ++pos;
                        break;
                    }
                    const auto member = item();
                    if (!member || !parameters() || !(at(' ') || at(')')))
                        return std::nullopt;
                    members.append(*member);
                }
            } else {
                const auto member = item();
                if (!member)
                    return std::nullopt;
                members.append(*member);
            }
        }
        if (!parameters())
            return std::nullopt;
        // The last of a name counts; a name alone (true) allows nothing by a list.
        if (*name == feature)
            found = listed ? members : QList<QByteArray>{};
        skipSpaces();
        if (pos >= n)
            break;
        if (!at(','))
            return std::nullopt;
        ++pos;
        skipSpaces();
        if (pos >= n)
            return std::nullopt;
    }
    return found;
}

// What a response says about the document made of it that the engine applies when it loads
// a response itself. A data address carries no headers: its content security and referrer
// policies go into the document ahead of everything in it, and its permissions policy is
// applied here.
struct ResponsePolicy {
    QList<QByteArray> contentSecurity; // one policy each
    QByteArray referrer;               // the policy that counts, if any
    QByteArray permissions;            // Permissions-Policy, every header of it

    static ResponsePolicy of(const QNetworkReply &reply) {
        ResponsePolicy policy;
        // Headers of one name come joined by commas, which also part policies in one header.
        for (const QByteArray &part : reply.rawHeader("Content-Security-Policy").split(','))
            if (!part.trimmed().isEmpty())
                policy.contentSecurity.append(part.trimmed());
        // The last policy the engine knows counts.
        static const QList<QByteArray> referrers = {"no-referrer",
                                                    "no-referrer-when-downgrade",
                                                    "same-origin",
                                                    "origin",
                                                    "strict-origin",
                                                    "origin-when-cross-origin",
                                                    "strict-origin-when-cross-origin",
                                                    "unsafe-url"};
        for (const QByteArray &token : reply.rawHeader("Referrer-Policy").split(','))
            if (referrers.contains(token.trimmed().toLower()))
                policy.referrer = token.trimmed().toLower();
        policy.permissions = reply.rawHeader("Permissions-Policy");
        return policy;
    }
    bool statedInDocument() const { return !contentSecurity.isEmpty() || !referrer.isEmpty(); }
    // A policy a document can state only in a header: it cannot be handed over.
    bool sandboxes() const {
        for (const QByteArray &policy : contentSecurity)
            for (const QByteArray &directive : policy.split(';'))
                if (directive.trimmed().split(' ').constFirst().toLower() == "sandbox")
                    return true;
        return false;
    }
    static bool allows(const QByteArray &permissions, const QByteArray &feature, const QUrl &origin,
                       const QUrl &document) {
        const auto list = allowlist(permissions, feature);
        if (!list)
            return true;
        for (const QByteArray &member : *list) {
            if (member == "*" || (member == "self" && isSameOrigin(origin, document)) ||
                (member.startsWith('"') &&
                 isSameOrigin(origin, QUrl(QString::fromLatin1(member.mid(1))))))
                return true;
        }
        return false;
    }
};

// The body with the response's policies stated first (after a doctype, so that it is still
// seen), or none when the body's encoding is not one ASCII can go into.
std::optional<QByteArray> withPolicies(const QByteArray &body, const QByteArray &contentType,
                                       const ResponsePolicy &policy) {
    if (body.startsWith("\xFF\xFE") || body.startsWith("\xFE\xFF") ||
        contentType.toLower().contains("utf-16"))
        return std::nullopt;
    const auto attribute = [](const QByteArray &text) {
        QByteArray escaped;
        for (const char c : text) {
            if (c == '&' || c == '"' || c == '<' || c == '>' || uchar(c) < 0x20 || uchar(c) > 0x7e)
                escaped += "&#" + QByteArray::number(uchar(c)) + ';';
            else
                escaped += c;
        }
        return escaped;
    };
    QByteArray metas;
    for (const QByteArray &security : policy.contentSecurity)
        metas +=
            "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute(security) + "\">";
    if (!policy.referrer.isEmpty())
        metas += "<meta name=\"referrer\" content=\"" + policy.referrer + "\">";
    qsizetype at = body.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    qsizetype next = at;
    while (next < body.size() && QByteArrayView(" \t\r\n\f").contains(body[next]))
        ++next;
    if (body.mid(next, 9).toLower() == "<!doctype") {
        const qsizetype end = body.indexOf('>', next);
        if (end >= 0)
            at = end + 1;
    }
    return body.left(at) + metas + body.mid(at);
}

// The history entry of the document shown: its address and the HTTP status the engine keeps
// with it (0 for none), read from the history as the engine writes it out, since a load
// that ends in a navigation that never commits (refused, a 204, stopped) reports only that
// navigation. None when the history cannot be read.
struct ShownEntry {
    QUrl url;
    int status = 0;
};
std::optional<ShownEntry> shownEntry(const QWebEngineHistory &history) {
    QByteArray written;
    {
        QDataStream out(&written, QIODevice::WriteOnly);
        out << history;
    }
    QDataStream in(written);
    qint32 version = 0;
    qint32 count = 0;
    qint32 current = -1;
    in >> version >> count >> current;
    // The forms this engine writes: 3, and 4 with each entry's icon.
    if (in.status() != QDataStream::Ok || version < 3 || version > 4 || count < 1 || current < 0 ||
        current >= count)
        return std::nullopt;
    std::optional<ShownEntry> shown;
    for (qint32 i = 0; i < count; ++i) {
        QUrl url, referrer, original, icon;
        QString title;
        QByteArray state;
        qint32 transition = 0, referrerPolicy = 0, status = 0;
        bool postData = false, userAgent = false;
        qint64 visited = 0;
        in >> url >> title >> state >> transition >> postData >> referrer >> referrerPolicy >>
            original >> userAgent >> visited >> status;
        if (version >= 4)
            in >> icon;
        if (in.status() != QDataStream::Ok)
            return std::nullopt;
        if (i == current)
            shown = ShownEntry{url, status};
    }
    // An entry the engine left out would shift every index after it.
    if (!in.atEnd() || !shown || shown->url != history.currentItem().url())
        return std::nullopt;
    return shown;
}

constexpr int abortedCode = -3;          // our refusals, a 204, a stop
constexpr int blockedByClientCode = -20; // the request check below
// The engine takes a body the application fetched as a data address of at most 2 MiB,
// escaped: no larger body can be shown.
constexpr qint64 maxPageBytes = 2 * 1024 * 1024 - 1024;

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

// Every request of the profile (frames, workers, web sockets), on the engine's request
// thread. A profile holds one such check, so both rules live here.
// No service worker: one registered by any page of an origin would answer every later
// navigation of the profile in the service's place, so the status a document is judged by
// would be the worker's. Its script is never fetched, and registering it fails.
// No stand-in host at a port other than its servers': the engine remembers a certificate it
// took for the whole host (StandInTrust::refusesForPages).
class ProfileRequestCheck final : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeServiceWorker ||
            StandInTrust::refusesForPages(info.requestUrl()))
            info.block(true);
    }
};

// The profile's cookies as the store last told them.
class CookieMirror final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::setAllCookies;
};

// The application's own requests for a profile's pages, with the profile's cookies: those
// the pages' store holds are mirrored here, and those a response sets go to the store.
class ProfileNetwork final : public QObject {
public:
    explicit ProfileNetwork(QWebEngineProfile &profile)
        : QObject(&profile), m_store(profile.cookieStore()), m_jar(new CookieMirror) {
        m_manager.setCookieJar(m_jar);
        QObject::connect(m_store, &QWebEngineCookieStore::cookieAdded, this,
                         [this](const QNetworkCookie &cookie) { m_jar->insertCookie(cookie); });
        QObject::connect(m_store, &QWebEngineCookieStore::cookieRemoved, this,
                         [this](const QNetworkCookie &cookie) { m_jar->deleteCookie(cookie); });
        m_store->loadAllCookies();
    }
    static ProfileNetwork &of(QWebEngineProfile &profile) {
        // Found by name: the class has no meta-object of its own to be cast by.
        if (auto *network = profile.findChild<QObject *>(name(), Qt::FindDirectChildrenOnly))
            return *static_cast<ProfileNetwork *>(network);
        auto *network = new ProfileNetwork(profile);
        network->setObjectName(name());
        return *network;
    }
    QNetworkAccessManager &manager() { return m_manager; }
    static QString name() { return QStringLiteral("hostvrn-page-network"); }
    // The cookies of a response whose status was accepted (or a redirect that is followed):
    // nothing else a response sets is kept. The jar at once, for the next request.
    void share(const QNetworkReply &reply) {
        const auto cookies =
            reply.header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        m_jar->setCookiesFromUrl(cookies, reply.url());
        for (const QNetworkCookie &cookie : cookies)
            m_store->setCookie(cookie, reply.url());
    }
    QList<QNetworkCookie> cookies() const { return m_jar->allCookies(); }
    // Puts the cookies back as they were (the mirror at once, the store in order): those the
    // mirror knows of by now, or, in full, all of them, which also undoes writes the store
    // took and has not told yet.
    void restore(const QList<QNetworkCookie> &before, const QString &scheme, bool full) {
        const auto site = [&](const QNetworkCookie &cookie) {
            QString host = cookie.domain();
            if (host.startsWith(u'.'))
                host.remove(0, 1);
            QUrl url;
            url.setScheme(scheme);
            url.setHost(host);
            url.setPath(cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path());
            return url;
        };
        const QList<QNetworkCookie> now = full ? QList<QNetworkCookie>() : m_jar->allCookies();
        if (full) {
            m_store->deleteAllCookies();
            m_jar->setAllCookies({});
        }
        for (const QNetworkCookie &cookie : now) {
            if (before.contains(cookie))
                continue;
            m_jar->deleteCookie(cookie);
            m_store->deleteCookie(cookie, site(cookie));
        }
        for (const QNetworkCookie &cookie : before) {
            if (now.contains(cookie))
                continue;
            m_jar->insertCookie(cookie);
            // The store names a host-only cookie's host without a dot; handed back with that
            // domain it would widen to subdomains, and a "__Host-" cookie would be refused.
            QNetworkCookie restored = cookie;
            if (!restored.domain().startsWith(u'.'))
                restored.setDomain(QString());
            m_store->setCookie(restored, site(cookie));
        }
    }

private:
    QWebEngineCookieStore *m_store;
    QNetworkAccessManager m_manager;
    CookieMirror *m_jar; // the manager's
};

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
    void stop() override {
        if (m_fetch) {
            endFetch();
            fetchFailed();
        }
        m_ownStop = true;
        triggerAction(QWebEnginePage::Stop);
    }
    QUrl url() const override { return QWebEnginePage::url(); }
    QCoro::Task<QJsonValue> call(QString functionBody, QJsonObject arguments) override;
    QCoro::Task<QJsonValue> evaluate(QString expression) override;
    QWidget *createView(QWidget *parent) override;
    void setBackgroundColor(const QColor &color) override {
        QWebEnginePage::setBackgroundColor(color);
    }
    std::unique_ptr<WebPage> createWindowPage() override;

    void deliver(const QString &name, const QString &json, bool subframe, const QString &origin,
                 const QString &path, const QString &document);
    void settle(const QString &token, bool ok, const QString &json, const QString &document);
    void documentCreated(const QString &document, const QUrl &address);
    void documentReady(const QString &document, bool stopped);
    void findContentDocument();
    bool contentCommitted();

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
    enum class Verdict { pending, accepted, refused };
    struct Held {
        QString handler;
        WebScriptMessage message;
        qsizetype size = 0;
    };
    // A top-frame document the page has shown, named by its application side.
    struct Document {
        Verdict verdict = Verdict::pending;
        bool ready = false;    // parsed: DOMContentLoaded, or its load ended
        bool reported = false; // its application side said it is ready
        bool finished = false; // the owner was told its load finished
        QList<Held> held;
        qsizetype heldBytes = 0;
        QByteArray permissions; // the Permissions-Policy of a body the application fetched
    };
    struct Sent {
        PendingCall reply;
        QString document; // the only document whose answer counts
    };
    struct Waiting {
        QString token;
        QString script;
        PendingCall reply;
    };
    struct Capture {
        QUrl origin;
        Feature feature;
    };

    struct Fetch {
        QUrl url;
        QByteArray method;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        bool keepsMethod = false;
        int redirects = 0;
    };
    void fetch(Fetch request);
    void fetched(QNetworkReply *reply, Fetch request);
    void endFetch();
    // A body the application fetched and handed to the engine, by its own address.
    struct Content {
        QUrl url;
        QByteArray permissions;
        QByteArray bodyHash;
    };
    void showContent(QByteArray body, const QByteArray &contentType, const QUrl &url,
                     const ResponsePolicy &policy);
    void expectContent(const Content &content);
    const Content *handedOver(const QUrl &dataUrl) const;
    void fetchFailed();
    // fetchFailed, and the owner told the load failed.
    void fetchFailed(int code, const QString &message);
    // What waited on the document shown, or was asked of it, fails: it is gone.
    void documentGone();
    void installShim();
    void navigationUnderWay();
    void refusedDocumentGone(const QUrl &url);
    void loadingChangedTo(const QWebEngineLoadingInfo &info);
    void mainNavigationStarted();
    void loadEnded(const QWebEngineLoadingInfo &info);
    void reportFailure(const QWebEngineLoadingInfo &info);
    bool httpStatus(const QUrl &url, int status);
    Verdict entryVerdict(const QString &id, quint64 navigations);
    void blank();
    Document &document(const QString &id);
    void judge(const QString &id, Verdict verdict, quint64 navigations);
    void giveVerdict(Document &document, Verdict verdict);
    void hold(Document &document, Held message);
    void settleCurrent();
    void failPending(const QString &message, const QString &keptDocument = {});
    void failWaiting(const QString &message);
    void runWaiting();
    void runCall(const QString &token, const QString &script);
    void decideCapture(const QUrl &origin, Feature feature);
    void denyCaptures();
    bool currentAccepted() const;
    bool currentJudgedAccepted() const;

    WebPageDelegate *m_delegate = nullptr;
    // Shared with the pages of the windows this page opens; the profile goes last.
    std::shared_ptr<QWebEngineProfile> m_profile;
    MethodCheck *m_methodCheck;
    WebChannelBridge m_bridge;
    QWebChannel m_channel;
    QStringList m_handlers;
    // The event name the page's shim hands posts over by: fixed per page.
    const QString m_handOver;
    QHash<QString, Sent> m_pending;
    QHash<QString, PendingCall> m_evaluations; // answered by the engine itself
    quint64 m_nextEvaluation = 0;
    // The top frame's documents. The engine tells a document's HTTP status only once its
    // load has ended, and only for the document shown then: a document is judged by
    // asking the page which document it shows when the load ends. Until it is accepted
    // its posts are held (within bounds), and those of a document never accepted are
    // never heard; calls and capture wait for an accepted, ready document.
    QHash<QString, Document> m_documents;
    QStringList m_documentOrder; // oldest first, for the bound on remembered documents
    QString m_current;           // the document shown, once known
    // Main-frame navigations let through; a new one may replace the document shown.
    quint64 m_navigations = 0;
    quint64 m_currentSince = 0; // the count when m_current was found to be shown
    QList<Waiting> m_waiting;
    QList<Capture> m_captures; // capture requests waiting for the document's verdict
    QTimer m_timeout;
    // The application's own request of the page's address: its status is known before any
    // document exists, so the document made of its body is accepted when it is created.
    QPointer<QNetworkReply> m_fetch;
    quint64 m_contentNavigation = 0; // the navigation of the content handed to the engine
    QUrl m_contentUrl;
    QDateTime m_contentHandedOver;
    // What a document may write before its verdict is put back when it is refused: the
    // profile's cookies as they were when the page's own navigation began (again once the
    // page has gone on, for what it wrote on its way out), and its storage as it was when it
    // was created, written back by the next document of its origin before its scripts run.
    std::optional<QList<QNetworkCookie>> m_cookiesBefore;
    bool m_restoreCookies = false; // a refused document's, at the next navigation
    QString m_refusedScheme;
    QJsonObject m_storageBefore;
    QByteArray m_contentPermissions;
    bool m_fetchTooLarge = false;
    QList<Content> m_handedOver; // the newest few, for going back and forward to them
    bool m_blanking = false;
    bool m_showingBlank = false; // our own about:blank is loading: not the owner's business
    // Until a new load starts one, no process answers scripts.
    bool m_processGone = false;
    // The owner or the time-out stopped the load: the document shown may not have loaded.
    bool m_ownStop = false;
    // The main navigation during which a frame last navigated (0: none).
    quint64 m_subframeNavigation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

EnginePage::EnginePage(std::shared_ptr<QWebEngineProfile> profile, QStringList handlers)
    : QWebEnginePage(profile.get()), m_profile(std::move(profile)),
      m_methodCheck(new MethodCheck(this)), m_handlers(std::move(handlers)),
      m_handOver(
          QStringLiteral("hostvrn-%1").arg(QRandomGenerator::system()->generate64(), 0, 36)) {
    ++livePages;
    // The engine's audio threads keep time beside a busy computer's other work.
    EngineAudioPriority::ensureRunning();
    setUrlRequestInterceptor(m_methodCheck);
    // The profile's cookies are followed from the start, so a page's own navigation knows
    // what they were before it.
    ProfileNetwork::of(*m_profile);
    settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    QObject::connect(&m_bridge, &WebChannelBridge::posted, this,
                     [this](const QString &name, const QString &json, bool subframe,
                            const QString &origin, const QString &path, const QString &document) {
                         deliver(name, json, subframe, origin, path, document);
                     });
    QObject::connect(&m_bridge, &WebChannelBridge::settled, this,
                     [this](const QString &token, bool ok, const QString &json,
                            const QString &document) { settle(token, ok, json, document); });
    QObject::connect(&m_bridge, &WebChannelBridge::created, this,
                     [this](const QString &document, const QString &address) {
                         documentCreated(document, QUrl(address));
                     });
    QObject::connect(
        &m_bridge, &WebChannelBridge::ready, this,
        [this](const QString &document, bool stopped) { documentReady(document, stopped); });
    m_channel.registerObject(QStringLiteral("hostvrnBridge"), &m_bridge);
    setWebChannel(&m_channel, QWebEngineScript::ApplicationWorld);
    installShim();

    m_timeout.setSingleShot(true);
    QObject::connect(&m_timeout, &QTimer::timeout, this, [this] {
        m_ownStop = true;
        triggerAction(QWebEnginePage::Stop);
        if (m_fetch) {
            endFetch();
            fetchFailed();
        }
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
                         // A document whose verdict is open (or refused) opens nothing:
                         // the engine does not say which frame asks, so a window opens
                         // only while the main frame shows an accepted document.
                         if (!m_delegate || !currentJudgedAccepted())
                             return;
                         WebNavigation navigation{
                             request.requestedUrl(), false, true, {}, request.isUserInitiated()};
                         if (!m_delegate->allowNavigation(navigation))
                             return;
                         // Loaded as a page of its own, the way the application loads
                         // its pages: with no opener and no name in common with this
                         // page, neither can reach the other's handlers.
                         if (WebPage *page = m_delegate->openWindow(navigation))
                             page->load(WebRequest::get(request.requestedUrl()));
                     });
    QObject::connect(this, &QWebEnginePage::featurePermissionRequested, this,
                     [this](const QUrl &origin, QWebEnginePage::Feature feature) {
                         // Only an accepted document may capture: one whose verdict is
                         // still open waits for it.
                         if (currentAccepted())
                             decideCapture(origin, feature);
                         else
                             m_captures.append({origin, feature});
                     });
    // Hidden pages are throttled to about one timer a second unless they count as visible.
    setVisible(true);
}

EnginePage::~EnginePage() {
    --livePages;
    endFetch();
    // The engine answers the scripts still running from inside its own destructor.
    *m_alive = false;
    failPending(QStringLiteral("The page went away."));
    failWaiting(QStringLiteral("The page went away."));
    for (PendingCall evaluation : std::exchange(m_evaluations, {}))
        evaluation.resolve(QJsonValue(QJsonValue::Undefined));
}

void EnginePage::installShim() {
    const QString shimName = QStringLiteral("hostvrn-message-handlers");
    const QString bridgeName = QStringLiteral("hostvrn-page-bridge");
    for (const QString &name : {shimName, bridgeName})
        for (const QWebEngineScript &old : scripts().find(name))
            scripts().remove(old);
    QJsonArray names;
    for (const QString &handler : m_handlers)
        names.append(handler);
    // The application's side first: it listens before the page's shim can hand anything.
    QWebEngineScript bridge;
    bridge.setName(bridgeName);
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::ApplicationWorld);
    bridge.setRunsOnSubFrames(false);
    // qwebchannel.js runs inside the function, so not even this world sees its globals.
    bridge.setSourceCode(
        QStringLiteral("(function () { const module = {};\n%1\n;(%2)(%3, module.exports ? "
                       "module.exports.QWebChannel : undefined); })();")
            .arg(resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")),
                 resourceText(QStringLiteral(":/HostVRN/Web/PageBridge.js")),
                 jsonText(m_handOver) + QStringLiteral(", ") + jsonText(m_storageBefore)));
    scripts().insert(bridge);
    QWebEngineScript shim;
    shim.setName(shimName);
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(true);
    shim.setSourceCode(QStringLiteral("(%1)(%2, %3);")
                           .arg(resourceText(QStringLiteral(":/HostVRN/Web/MessageHandlerShim.js")),
                                jsonText(names), jsonText(m_handOver)));
    scripts().insert(shim);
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
    navigationUnderWay();
    // Only a load that asks for it keeps its method; every other load clears the rule.
    m_methodCheck->require(request.keepsMethod ? request.url : QUrl(),
                           request.keepsMethod ? request.method : QByteArray());
    endFetch();
    const QString scheme = request.url.scheme();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http")) {
        // The application asks for the page itself: the engine would tell the response's
        // status only once every image of the page has loaded.
        if (!m_delegate || !m_delegate->allowNavigation({request.url, true, false, {}}))
            return;
        m_delegate->loadStarted();
        mainNavigationStarted();
        m_timeout.start(std::chrono::milliseconds(qint64(request.timeoutSeconds * 1000)));
        fetch({request.url, request.method, request.headers, request.body, request.keepsMethod});
        setVisible(true);
        return;
    }
    QWebEngineHttpRequest http(request.url, request.method == "POST" ? QWebEngineHttpRequest::Post
                                                                     : QWebEngineHttpRequest::Get);
    for (const auto &[name, value] : request.headers)
        http.setHeader(name, value);
    http.setPostData(request.body);
    m_timeout.start(std::chrono::milliseconds(qint64(request.timeoutSeconds * 1000)));
    // Calls made from now on are for the document this load brings.
    mainNavigationStarted();
    QWebEnginePage::load(http);
    setVisible(true);
}

void EnginePage::fetch(Fetch request) {
    QNetworkRequest http(request.url);
    for (const auto &[name, value] : request.headers)
        http.setRawHeader(name, value);
    http.setHeader(QNetworkRequest::UserAgentHeader, m_profile->httpUserAgent());
    http.setRawHeader("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
    if (!m_profile->httpAcceptLanguage().isEmpty())
        http.setRawHeader("Accept-Language", m_profile->httpAcceptLanguage().toUtf8());
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      QNetworkRequest::ManualRedirectPolicy);
    http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // A response's cookies are kept only once its status is accepted.
    http.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The system's authorities, as the engine has them, whatever else this process trusts.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslConfiguration::systemCaCertificates());
    http.setSslConfiguration(tls);
    QNetworkReply *reply = ProfileNetwork::of(*m_profile)
                               .manager()
                               .sendCustomRequest(http, request.method, request.body);
    m_fetch = reply;
    m_fetchTooLarge = false;
    // As for the engine: only the stand-in's certificate, at its own servers, is let through.
    StandInTrust::allowFor(reply);
    // A body past what can be shown is not read on: what was read is all there is.
    QObject::connect(reply, &QNetworkReply::downloadProgress, this,
                     [this, reply](qint64 received, qint64 total) {
                         if (m_fetch != reply ||
                             (received <= maxPageBytes && total <= maxPageBytes))
                             return;
                         m_fetchTooLarge = true;
                         reply->abort();
                     });
    QObject::connect(reply, &QNetworkReply::finished, this,
                     [this, reply, request = std::move(request)] {
                         reply->deleteLater();
                         if (m_fetch != reply)
                             return;
                         m_fetch = nullptr;
                         fetched(reply, request);
                     });
}

void EnginePage::endFetch() {
    if (QNetworkReply *reply = std::exchange(m_fetch, nullptr)) {
        reply->abort();
        reply->deleteLater();
    }
}

// A fetch that brings no document: calls made for it go with it, and the page shows what
// it showed (the next load end says which document that is).
void EnginePage::fetchFailed() {
    m_timeout.stop();
    failWaiting(QStringLiteral("The page went away."));
    denyCaptures();
}

void EnginePage::fetchFailed(int code, const QString &message) {
    fetchFailed();
    if (m_delegate)
        m_delegate->loadFailed(code, message);
}

void EnginePage::documentGone() {
    failPending(QStringLiteral("The page went away."));
    failWaiting(QStringLiteral("The page went away."));
    denyCaptures();
}

void EnginePage::fetched(QNetworkReply *reply, Fetch request) {
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        fetchFailed(-int(reply->error()), reply->errorString());
        return;
    }
    const int status = statusAttribute.toInt();
    const QUrl url = reply->url();
    const QByteArray location = reply->rawHeader("Location");
    if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !location.isEmpty()) {
        const QUrl target = url.resolved(QUrl::fromEncoded(location));
        QByteArray method = request.method;
        if ((status == 303 && method != "HEAD") ||
            ((status == 301 || status == 302) && method == "POST"))
            method = "GET";
        if (request.keepsMethod && method != request.method) {
            // Told to the owner with the method, so that it can say why it stopped.
            fetchFailed();
            if (m_delegate)
                m_delegate->allowNavigation({target, true, false, method});
            return;
        }
        constexpr int maxRedirects = 20;
        if (++request.redirects > maxRedirects || !m_delegate ||
            !m_delegate->allowNavigation({target, true, false, {}})) {
            fetchFailed();
            return;
        }
        ProfileNetwork::of(*m_profile).share(*reply);
        if (method != request.method) {
            request.body.clear();
            request.headers.removeIf([](const auto &header) {
                return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
            });
        }
        // Credentials go only where they were meant for.
        if (target.scheme() != url.scheme() || target.host() != url.host() ||
            target.port(-1) != url.port(-1))
            request.headers.removeIf([](const auto &header) {
                return header.first.compare("Authorization", Qt::CaseInsensitive) == 0;
            });
        request.url = target;
        request.method = method;
        fetch(std::move(request));
        return;
    }
    m_timeout.stop();
    if (!httpStatus(url, status)) {
        documentGone();
        return;
    }
    ProfileNetwork::of(*m_profile).share(*reply);
    // Nothing to show: the page stays as it was.
    if (status == 204 || status == 205) {
        fetchFailed();
        return;
    }
    const auto fail = [this](const QString &message) { fetchFailed(-1, message); };
    if (m_fetchTooLarge) {
        fail(QStringLiteral("The page is too large to show."));
        return;
    }
    if (cutShort(reply->error())) {
        fail(reply->errorString());
        return;
    }
    // Only a body that says it is HTML runs as a page; the engine would guess at others.
    const QList<QByteArray> type = reply->rawHeader("Content-Type").split(';');
    if (type.constFirst().trimmed().toLower() != "text/html") {
        fail(QStringLiteral("The server's answer is not a web page."));
        return;
    }
    // The type goes into the data address ahead of the body: only its charset, if it is a
    // plain name, goes along (a comma in it would put text of its own into the page).
    QByteArray contentType("text/html");
    static const QRegularExpression charsetName(QStringLiteral("^[A-Za-z0-9._:-]+$"));
    for (const QByteArray &parameter : type.mid(1)) {
        const QByteArray trimmed = parameter.trimmed();
        if (!trimmed.toLower().startsWith("charset="))
            continue;
        QByteArray charset = trimmed.mid(8);
        if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.mid(1, charset.size() - 2);
        if (charsetName.match(QString::fromLatin1(charset)).hasMatch())
            contentType += ";charset=" + charset;
        break;
    }
    showContent(reply->readAll(), contentType, url, ResponsePolicy::of(*reply));
}

void EnginePage::showContent(QByteArray body, const QByteArray &contentType, const QUrl &url,
                             const ResponsePolicy &policy) {
    const auto fail = [this](const QString &message) { fetchFailed(-1, message); };
    if (policy.statedInDocument()) {
        const auto stated =
            policy.sandboxes() ? std::nullopt : withPolicies(body, contentType, policy);
        if (!stated) {
            fail(QStringLiteral("The page's security policy cannot be applied."));
            return;
        }
        body = *stated;
    }
    // The engine takes the body as a data address of at most 2 MiB.
    qsizetype encoded = 0;
    for (const char c : body)
        encoded += (QChar::isLetterOrNumber(uchar(c)) && uchar(c) < 0x80) ? 1 : 3;
    if (encoded > maxPageBytes) {
        fail(QStringLiteral("The page is too large to show."));
        return;
    }
    mainNavigationStarted();
    const Content content{url, policy.permissions,
                          QCryptographicHash::hash(body, QCryptographicHash::Sha256)};
    m_handedOver.removeIf([&](const Content &old) { return old.bodyHash == content.bodyHash; });
    constexpr qsizetype remembered = 16;
    if (m_handedOver.size() >= remembered)
        m_handedOver.removeFirst();
    m_handedOver.append(content);
    expectContent(content);
    setContent(body, contentType, url);
    // A page the engine had not shown yet starts hidden (and throttled) however it was told.
    setVisible(true);
}

// The next document, if no other navigation starts first, is made of this body.
void EnginePage::expectContent(const Content &content) {
    m_contentNavigation = m_navigations;
    m_contentUrl = content.url;
    m_contentPermissions = content.permissions;
    m_contentHandedOver = QDateTime::currentDateTimeUtc();
}

// The body a data address of the page's history holds, if the application handed it over.
const EnginePage::Content *EnginePage::handedOver(const QUrl &dataUrl) const {
    const QByteArray encoded = dataUrl.toEncoded();
    const qsizetype comma = encoded.indexOf(',');
    if (comma < 0 || encoded.left(comma).endsWith(";base64"))
        return nullptr;
    const QByteArray hash = QCryptographicHash::hash(
        QByteArray::fromPercentEncoding(encoded.mid(comma + 1)), QCryptographicHash::Sha256);
    for (const Content &content : m_handedOver)
        if (content.bodyHash == hash)
            return &content;
    return nullptr;
}

bool EnginePage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) {
    if (isMainFrame && url.scheme() == QLatin1String("data") &&
        m_contentNavigation == m_navigations && m_contentNavigation != 0)
        return true; // the body the application fetched
    // Back or forward to a page the application fetched: a visit of its own address, which
    // shows the body that was accepted there.
    if (isMainFrame && type == NavigationTypeBackForward && url.scheme() == QLatin1String("data")) {
        const Content *content = handedOver(url);
        if (content) {
            const Content visited = *content;
            if (!m_delegate || !m_delegate->allowNavigation({visited.url, true, false, {}}))
                return false;
            mainNavigationStarted();
            expectContent(visited);
            if (m_delegate)
                m_delegate->loadStarted();
            return true;
        }
    }
    if (m_blanking && isMainFrame && url == QUrl(QStringLiteral("about:blank"))) {
        m_blanking = false;
        mainNavigationStarted();
        return true;
    }
    if (isMainFrame && type == NavigationTypeRedirect && m_methodCheck->refusesRedirectTo(url)) {
        if (m_delegate)
            m_delegate->allowNavigation({url, true, false, QByteArray("GET")});
        return false;
    }
    if (!m_delegate || !m_delegate->allowNavigation({url, isMainFrame, false, {}}))
        return false;
    // A frame's commit can write its own status into the page's history entry.
    if (!isMainFrame)
        m_subframeNavigation = m_navigations;
    // The engine reports a start for refused navigations too: only this one is under way.
    if (isMainFrame) {
        navigationUnderWay();
        // Its document may write before its status is known.
        if (!m_cookiesBefore)
            m_cookiesBefore = ProfileNetwork::of(*m_profile).cookies();
        mainNavigationStarted();
        if (m_delegate)
            m_delegate->loadStarted();
    }
    return true;
}

// The page goes on from a refused document: what that wrote on its way out goes too.
void EnginePage::navigationUnderWay() {
    if (std::exchange(m_restoreCookies, false) && m_cookiesBefore)
        ProfileNetwork::of(*m_profile).restore(*m_cookiesBefore, m_refusedScheme, true);
}

// A refused document is being replaced by a blank page: the cookies it (or its response)
// wrote are undone now and once more when the page goes on; the storage it found is written
// back by the next document of its origin this page shows.
void EnginePage::refusedDocumentGone(const QUrl &url) {
    if (m_cookiesBefore) {
        ProfileNetwork::of(*m_profile).restore(*m_cookiesBefore, url.scheme(), false);
        m_restoreCookies = true;
        m_refusedScheme = url.scheme();
    }
    const QString origin = originOf(url);
    runJavaScript(QStringLiteral("typeof window.__hostvrnStorageBefore === 'function' ? "
                                 "window.__hostvrnStorageBefore() : ''"),
                  QWebEngineScript::ApplicationWorld,
                  [alive = m_alive, this, origin](const QVariant &found) {
                      if (!*alive)
                          return;
                      const QJsonObject before = parseJson(found.toString()).toObject();
                      if (before.value(QStringLiteral("origin")).toString() != origin)
                          return;
                      m_storageBefore = before;
                      installShim();
                  });
}

// A new document may replace the one shown: calls and capture wait for the page to tell
// which document it shows when the load ends.
void EnginePage::mainNavigationStarted() {
    ++m_navigations;
}

void EnginePage::loadingChangedTo(const QWebEngineLoadingInfo &info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
        m_processGone = false;
        m_ownStop = false;
        m_showingBlank = m_blanking && info.url() == QUrl(QStringLiteral("about:blank"));
        return;
    }
    loadEnded(info);
}

void EnginePage::loadEnded(const QWebEngineLoadingInfo &info) {
    m_timeout.stop();
    // A load started while the blank page still loaded ends as one, under its own address.
    const bool blankShown =
        std::exchange(m_showingBlank, false) && info.url() == QUrl(QStringLiteral("about:blank"));
    const bool succeeded = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus;
    const bool httpDomain = info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain;
    // The status the engine tells is that of the document shown now; a stopped load and a
    // failed one tell none.
    Verdict verdict = Verdict::pending;
    if (blankShown)
        verdict = succeeded ? Verdict::accepted : Verdict::pending;
    else if (httpDomain)
        verdict = httpStatus(info.url(), info.errorCode()) ? Verdict::accepted : Verdict::refused;
    if (verdict == Verdict::refused)
        refusedDocumentGone(info.url());
    else if (succeeded)
        verdict = Verdict::accepted; // no HTTP status: the application's own pages
    // A load of the body the application handed over that stopped itself tells no status:
    // the document shown once that body's navigation is committed is that body's.
    if (verdict == Verdict::pending && contentCommitted())
        verdict = Verdict::accepted;
    const bool replaced = !succeeded && !httpDomain &&
                          info.status() == QWebEngineLoadingInfo::LoadFailedStatus &&
                          info.errorCode() != abortedCode;
    if (verdict == Verdict::refused || replaced) {
        documentGone();
    }
    // The engine reports a load by the last navigation in it: one that ended it without
    // committing (refused, a 204, the page's own stop) tells nothing of the document shown,
    // which is judged by its history entry instead. Not after a stop of our own, which may
    // have cut its load short.
    const bool toldNothing =
        !blankShown && !succeeded && !httpDomain && !std::exchange(m_ownStop, false);
    const quint64 navigations = m_navigations;
    runJavaScript(QStringLiteral("typeof window.__hostvrnDocument === 'string' ? "
                                 "window.__hostvrnDocument : ''"),
                  QWebEngineScript::ApplicationWorld,
                  // Told below (or our own blank page, none of the owner's business).
                  [alive = m_alive, this, verdict, navigations, toldNothing,
                   finished = succeeded && verdict == Verdict::accepted](const QVariant &shown) {
                      if (!*alive)
                          return;
                      const QString id = shown.toString();
                      // Its load has ended: so has its parsing.
                      if (!id.isEmpty())
                          document(id).ready = true;
                      judge(id,
                            verdict == Verdict::pending && toldNothing
                                ? entryVerdict(id, navigations)
                                : verdict,
                            navigations);
                      if (id.isEmpty() || !m_documents.contains(id))
                          return;
                      // The owner hears once that an accepted document has loaded.
                      Document &ended = document(id);
                      if (finished)
                          ended.finished = true;
                      else if (toldNothing && navigations == m_navigations &&
                               ended.verdict == Verdict::accepted &&
                               !std::exchange(ended.finished, true) && m_delegate) {
                          const Content *content = handedOver(history()->currentItem().url());
                          m_delegate->loadFinished(content ? content->url : url());
                      }
                  });
    if (blankShown)
        return;
    if (succeeded && verdict == Verdict::accepted) {
        // The body the application fetched is shown under its own address.
        const bool content = info.url().scheme() == QLatin1String("data");
        if (m_delegate)
            m_delegate->loadFinished(content ? m_contentUrl : info.url());
        return;
    }
    if (httpDomain || info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
        return;
    reportFailure(info);
}

void EnginePage::reportFailure(const QWebEngineLoadingInfo &info) {
    const int code = info.errorCode();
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

// The document shown, whose verdict is still open, by what the engine keeps with its
// history entry: a body the application fetched and accepted, or the status of the response
// it was made of; only while no navigation let through since can have replaced it.
EnginePage::Verdict EnginePage::entryVerdict(const QString &id, quint64 navigations) {
    // Once a frame of the document navigated, the entry's status may be the frame's.
    if (id.isEmpty() || navigations != m_navigations || m_subframeNavigation == navigations)
        return Verdict::pending;
    Document &shown = document(id);
    if (shown.verdict != Verdict::pending)
        return Verdict::pending;
    // Only the application hands the engine a data address as a page.
    if (const QUrl current = history()->currentItem().url();
        current.scheme() == QLatin1String("data")) {
        const Content *content = handedOver(current);
        if (!content)
            return Verdict::pending;
        shown.permissions = content->permissions;
        return Verdict::accepted;
    }
    const auto entry = shownEntry(*history());
    if (!entry ||
        (entry->url.scheme() != QLatin1String("https") &&
         entry->url.scheme() != QLatin1String("http")) ||
        entry->status <= 0)
        return Verdict::pending;
    if (httpStatus(entry->url, entry->status))
        return Verdict::accepted;
    refusedDocumentGone(entry->url);
    documentGone();
    return Verdict::refused;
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

EnginePage::Document &EnginePage::document(const QString &id) {
    auto found = m_documents.find(id);
    if (found != m_documents.end())
        return *found;
    // Only the newest few are remembered: older ones are long gone from the page.
    constexpr qsizetype remembered = 8;
    while (m_documentOrder.size() >= remembered) {
        const QString oldest = m_documentOrder.takeFirst();
        if (oldest == m_current)
            m_documentOrder.append(oldest);
        else
            m_documents.remove(oldest);
    }
    m_documentOrder.append(id);
    return *m_documents.insert(id, Document{});
}

// A load ended showing this document (empty when it has no application side). A verdict
// is given once: one document, one response.
void EnginePage::judge(const QString &id, Verdict verdict, quint64 navigations) {
    if (!id.isEmpty())
        giveVerdict(document(id), verdict);
    // A navigation let through since may show another document: the next load end tells.
    if (navigations != m_navigations)
        return;
    if (id != m_current || id.isEmpty()) {
        m_current = id;
        // A new document answers no call made to the one before.
        failPending(QStringLiteral("The page went away."), id);
    }
    if (!id.isEmpty() && verdict == Verdict::accepted && !m_restoreCookies)
        m_cookiesBefore.reset();
    m_currentSince = navigations;
    settleCurrent();
}

void EnginePage::giveVerdict(Document &document, Verdict verdict) {
    if (document.verdict != Verdict::pending || verdict == Verdict::pending)
        return;
    document.verdict = verdict;
    const QList<Held> held = std::exchange(document.held, {});
    document.heldBytes = 0;
    if (verdict != Verdict::accepted)
        return;
    for (const Held &message : held) {
        if (!m_delegate)
            return;
        m_delegate->scriptMessage(message.handler, message.message);
    }
}

bool EnginePage::currentJudgedAccepted() const {
    if (m_current.isEmpty() || m_currentSince != m_navigations)
        return false;
    const auto found = m_documents.constFind(m_current);
    return found != m_documents.constEnd() && found->verdict == Verdict::accepted;
}

bool EnginePage::currentAccepted() const {
    return currentJudgedAccepted() && m_documents.value(m_current).ready;
}

void EnginePage::settleCurrent() {
    if (currentAccepted()) {
        runWaiting();
        for (const Capture &capture : std::exchange(m_captures, {}))
            decideCapture(capture.origin, capture.feature);
        return;
    }
    const auto found = m_documents.constFind(m_current);
    if (found != m_documents.constEnd() && found->verdict == Verdict::accepted)
        return; // not ready yet
    failWaiting(QStringLiteral("The page went away."));
    denyCaptures();
}

void EnginePage::decideCapture(const QUrl &origin, Feature feature) {
    const bool audio = feature == MediaAudioCapture || feature == MediaAudioVideoCapture;
    const bool video = feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
    // The capture the document's own response allows, as the engine applies it to a
    // response it loads itself; a body the application fetched carries it here.
    const auto found = m_documents.constFind(m_current);
    const QByteArray permissions = found != m_documents.constEnd() ? found->permissions : "";
    const bool allowed =
        (!audio || ResponsePolicy::allows(permissions, "microphone", origin, url())) &&
        (!video || ResponsePolicy::allows(permissions, "camera", origin, url()));
    const bool granted =
        (audio || video) && allowed && m_delegate &&
        m_delegate->allowMediaCapture({origin, QWebEnginePage::url(), true, audio, video});
    setFeaturePermission(origin, feature,
                         granted ? PermissionGrantedByUser : PermissionDeniedByUser);
}

void EnginePage::denyCaptures() {
    for (const Capture &capture : std::exchange(m_captures, {}))
        setFeaturePermission(capture.origin, capture.feature, PermissionDeniedByUser);
}

// The document made of the body the application fetched and accepted is the one shown once
// the engine has committed that body's own navigation (its history entry, made after the body
// was handed over), if no other navigation started since: never one found by its address,
// which a document of a refused response the page went to by itself, told late, may share.
bool EnginePage::contentCommitted() {
    if (m_contentNavigation == 0 || m_contentNavigation != m_navigations)
        return false;
    const QWebEngineHistoryItem entry = history()->currentItem();
    return entry.url().scheme() == QLatin1String("data") &&
           entry.lastVisited() >= m_contentHandedOver;
}

void EnginePage::findContentDocument() {
    // Asked before the page is: a document the page names afterwards is shown after the commit.
    if (!contentCommitted())
        return;
    const quint64 navigation = m_contentNavigation;
    runJavaScript(QStringLiteral("typeof window.__hostvrnDocument === 'string' ? "
                                 "window.__hostvrnDocument : ''"),
                  QWebEngineScript::ApplicationWorld,
                  [alive = m_alive, this, navigation](const QVariant &shown) {
                      const QString id = shown.toString();
                      if (!*alive || id.isEmpty() || m_contentNavigation != navigation ||
                          m_navigations != navigation)
                          return;
                      m_contentNavigation = 0;
                      if (!m_restoreCookies)
                          m_cookiesBefore.reset();
                      document(id).permissions = m_contentPermissions;
                      giveVerdict(document(id), Verdict::accepted);
                      if (id != m_current)
                          failPending(QStringLiteral("The page went away."), id);
                      m_current = id;
                      m_currentSince = m_navigations;
                      if (currentAccepted())
                          settleCurrent();
                  });
}

void EnginePage::documentCreated(const QString &document, const QUrl &address) {
    if (document.isEmpty())
        return;
    Document &created = this->document(document);
    findContentDocument();
    // The storage to write back went into this document before its scripts ran.
    if (!m_storageBefore.isEmpty() &&
        originOf(address) == m_storageBefore.value(QStringLiteral("origin")).toString()) {
        m_storageBefore = {};
        installShim();
    }
    // No HTTP status will be told for the application's own pages: they are taken as they
    // come (the address is the page's own, read before any page script ran).
    if (address.scheme() == QLatin1String(LocalPages::scheme))
        giveVerdict(created, Verdict::accepted);
}

void EnginePage::documentReady(const QString &document, bool stopped) {
    auto found = m_documents.find(document);
    if (found == m_documents.end() || std::exchange(found->reported, true))
        return;
    findContentDocument();
    found->ready = true;
    // The page stopped its own load before DOMContentLoaded: the engine will not run the
    // document-end scripts, so they run now, in order, if the document is still shown.
    if (stopped && found->verdict != Verdict::refused) {
        runJavaScript(QStringLiteral("window.__hostvrnDocument"),
                      QWebEngineScript::ApplicationWorld,
                      [alive = m_alive, this, document](const QVariant &shown) {
                          if (!*alive || shown.toString() != document)
                              return;
                          for (const QWebEngineScript &script : m_profile->scripts()->toList()) {
                              if (script.injectionPoint() == QWebEngineScript::DocumentReady &&
                                  script.worldId() == QWebEngineScript::MainWorld)
                                  runJavaScript(script.sourceCode(), QWebEngineScript::MainWorld);
                          }
                      });
    }
    // The main document is there: calls no longer wait for its images or frames.
    if (document == m_current && currentAccepted())
        settleCurrent();
}

void EnginePage::javaScriptAlert(const QUrl &, const QString &message) {
    if (m_delegate)
        m_delegate->alert(message);
}

void EnginePage::deliver(const QString &name, const QString &json, bool subframe,
                         const QString &origin, const QString &path, const QString &document) {
    if (!m_delegate || !m_handlers.contains(name) || document.isEmpty())
        return;
    Document &from = this->document(document);
    if (from.verdict == Verdict::refused)
        return;
    const QJsonValue body = parseJson(json);
    if (body.isUndefined())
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
    if (from.verdict == Verdict::accepted)
        m_delegate->scriptMessage(name, message);
    else
        hold(from, {name, message, json.size()});
}

// A document's posts wait for its verdict within bounds: large bodies (audio, pictures) are
// worthless late and go first, oldest first; small ones (states) are kept longest.
void EnginePage::hold(Document &document, Held message) {
    constexpr qsizetype maxBytes = 2 * 1024 * 1024;
    constexpr qsizetype maxMessages = 512;
    constexpr qsizetype large = 4096;
    document.heldBytes += message.size;
    document.held.append(std::move(message));
    for (qsizetype i = 0; document.heldBytes > maxBytes && i < document.held.size();) {
        if (document.held[i].size >= large) {
            document.heldBytes -= document.held[i].size;
            document.held.removeAt(i);
        } else {
            ++i;
        }
    }
    while (document.heldBytes > maxBytes || document.held.size() > maxMessages) {
        document.heldBytes -= document.held.front().size;
        document.held.removeFirst();
    }
}

void EnginePage::settle(const QString &token, bool ok, const QString &json,
                        const QString &document) {
    auto found = m_pending.find(token);
    // Only the document the call went to answers it.
    if (found == m_pending.end() || found->document != document)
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

void EnginePage::failPending(const QString &message, const QString &keptDocument) {
    QList<PendingCall> failing;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (keptDocument.isEmpty() || it->document != keptDocument) {
            failing.append(it->reply);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    for (PendingCall call : failing)
        call.fail(message);
}

void EnginePage::runWaiting() {
    for (const Waiting &call : std::exchange(m_waiting, {})) {
        m_pending.insert(call.token, {call.reply, m_current});
        runCall(call.token, call.script);
    }
}

void EnginePage::failWaiting(const QString &message) {
    for (Waiting call : std::exchange(m_waiting, {}))
        call.reply.fail(message);
}

void EnginePage::runCall(const QString &token, const QString &script) {
    runJavaScript(script, QWebEngineScript::MainWorld,
                  [alive = m_alive, this, token](const QVariant &ran) {
                      if (!*alive || ran.toBool())
                          return;
                      auto found = m_pending.find(token);
                      if (found == m_pending.end())
                          return;
                      PendingCall pending = found->reply;
                      m_pending.erase(found);
                      pending.fail(QStringLiteral("The page script could not run."));
                  });
}

QCoro::Task<QJsonValue> EnginePage::call(QString functionBody, QJsonObject arguments) {
    PendingCall pending;
    if (m_processGone) {
        pending.fail(QStringLiteral("The page's process ended."));
        return pending.result();
    }
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_$][A-Za-z0-9_$]*$"));
    QStringList names;
    QStringList values;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!identifier.match(it.key()).hasMatch()) {
            pending.fail(QStringLiteral("Bad argument name."));
            return pending.result();
        }
        names.append(it.key());
        values.append(QStringLiteral("__args[%1]").arg(jsonText(it.key())));
    }
    // The answer comes back under a token no page can guess, and counts only from the
    // document the call went to.
    QString token;
    for (int i = 0; i < 4; ++i)
        token +=
            QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, u'0');
    const QString script =
        QStringLiteral(
            "(function () { const __args = %1; const __settle = window.__hostvrnSettle;\n"
            "const __token = %5;\n"
            "if (typeof __settle !== 'function') return false;\n"
            "(async function (%2) {\n%3\n})(%4).then(function (r) { __settle(__token, true, r); "
            "},\nfunction (e) { __settle(__token, false, e && e.message !== undefined ? "
            "String(e.message) : String(e)); });\n"
            "return true; })()")
            .arg(jsonText(arguments), names.join(','), functionBody, values.join(','),
                 jsonText(token));
    if (currentAccepted()) {
        m_pending.insert(token, {pending, m_current});
        runCall(token, script);
    } else {
        m_waiting.append({token, script, pending});
    }
    return pending.result();
}

QCoro::Task<QJsonValue> EnginePage::evaluate(QString expression) {
    const QString id = QString::number(++m_nextEvaluation);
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
    profile->setUrlRequestInterceptor(new ProfileRequestCheck(profile));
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
