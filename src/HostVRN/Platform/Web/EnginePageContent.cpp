#include "Platform/Web/EnginePage.h"
#include "Platform/Web/FormSubmission.h"
#include "Platform/Web/ProfileNetwork.h"
#include "Services/BoundedBody.h"
#include "Services/StandInTrust.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QWebEngineHistory>
#include <QWebEngineHttpRequest>
#include <QWebEngineScript>

namespace {

// A transport failure, by which the body may be cut short (not an HTTP status).
bool cutShort(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && (error < QNetworkReply::ContentAccessDenied ||
                                               (error >= QNetworkReply::ProtocolUnknownError &&
                                                error <= QNetworkReply::ProtocolFailure));
}

} // namespace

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
        const WebNavigation navigation{request.url, true, false, {}};
        if (!m_delegate)
            return;
        if (!m_delegate->allowNavigation(navigation)) {
            m_delegate->navigationRefused(navigation);
            return;
        }
        fetchPage(request);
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

void EnginePage::fetchPage(const WebRequest &request, bool reload) {
    navigationUnderWay();
    endFetch();
    if (!m_delegate)
        return;
    m_delegate->loadStarted();
    mainNavigationStarted();
    m_fetchNavigation = m_navigations;
    m_timeout.start(std::chrono::milliseconds(qint64(request.timeoutSeconds * 1000)));
    fetch({request.url, request.method, request.headers, request.body, request.keepsMethod, 0,
           reload});
    setVisible(true);
}

void EnginePage::loadForDocument(const QUrl &url, bool reload) {
    fromDocumentShown([this, url, reload] { loadForPage(WebRequest::get(url), reload); });
}

// A navigation a page's accepted document asked for, unless the address the application
// loaded last must keep its method.
void EnginePage::loadForPage(const WebRequest &request, bool reload) {
    if (m_methodCheck->refuses(request.url, request.method)) {
        if (m_delegate)
            m_delegate->navigationRefused({request.url, true, false, request.method});
        return;
    }
    fetchPage(request, reload);
}

void EnginePage::awaitForm(const QUrl &url) {
    if (m_awaitedForm)
        refusedForDocument({m_awaitedForm->url, true, false, {}});
    m_awaitedForm = AwaitedForm{url, {}, -1};
    // The page's side tells each navigation of its document, numbered, and what its form
    // sends, which (with files to read) may come a little after the engine asks: the
    // submission is the navigation the document shown had made by then.
    m_formWait.start(std::chrono::seconds(10));
    runJavaScript(QStringLiteral("typeof window.__hostvrnDocument === 'string' ? "
                                 "[window.__hostvrnDocument, window.__hostvrnNavigations] : null"),
                  QWebEngineScript::ApplicationWorld,
                  [alive = m_alive, this, url](const QVariant &shown) {
                      if (!*alive || !m_awaitedForm || m_awaitedForm->url != url)
                          return;
                      const QVariantList found = shown.toList();
                      if (found.size() != 2 || found[1].toInt() < 1) {
                          m_formWait.stop();
                          m_awaitedForm.reset();
                          refusedForDocument({url, true, false, {}});
                          return;
                      }
                      m_awaitedForm->document = found[0].toString();
                      m_awaitedForm->number = found[1].toInt();
                      submitAwaitedForm();
                  });
}

void EnginePage::formReported(const QString &document, const QString &json) {
    const QJsonObject report = parseJson(json).toObject();
    const int number = report.value(QStringLiteral("number")).toInt();
    if (document.isEmpty() || number < 1)
        return;
    constexpr qsizetype remembered = 8;
    if (m_formReports.size() >= remembered)
        m_formReports.removeFirst();
    m_formReports.append({document, number, report});
    submitAwaitedForm();
}

// Once the navigation the document had made when the engine asked is told: sent only with
// what that navigation's own form sends, and only if it goes where the engine was asked to
// go. A GET form's entries are in that address already; a POST form's go as its body.
void EnginePage::submitAwaitedForm() {
    if (!m_awaitedForm || m_awaitedForm->number < 1)
        return;
    const AwaitedForm awaited = *m_awaitedForm;
    const auto found =
        std::find_if(m_formReports.begin(), m_formReports.end(), [&](const FormReport &told) {
            return told.document == awaited.document && told.number == awaited.number;
        });
    if (found == m_formReports.end())
        return;
    const QJsonObject report = found->report;
    m_formReports.erase(found);
    m_awaitedForm.reset();
    m_formWait.stop();
    const QJsonObject form = report.value(QStringLiteral("form")).toObject();
    const QString method = form.value(QStringLiteral("method")).toString();
    const QUrl url = awaited.url;
    const bool sameNavigation =
        QUrl(report.value(QStringLiteral("address")).toString()) == url && !form.isEmpty();
    if (sameNavigation && method == QLatin1String("get")) {
        m_gate.pass(awaited.document, [this, url] { loadForPage(WebRequest::get(url)); });
        return;
    }
    const auto sent = sameNavigation && method == QLatin1String("post") ? FormPost::of(form)
                                                                         : std::nullopt;
    if (!sent) {
        const WebNavigation navigation{
            url, true, false, method == QLatin1String("post") ? QByteArray("POST") : QByteArray()};
        m_gate.pass(awaited.document, [this, navigation] {
            if (m_delegate)
                m_delegate->navigationRefused(navigation);
        });
        return;
    }
    WebRequest request;
    request.url = url;
    request.method = "POST";
    request.headers = {{"Content-Type", sent->contentType}};
    // As the engine sends it with a form, for the service to tell where the form was.
    const QString origin = form.value(QStringLiteral("origin")).toString();
    if (!origin.isEmpty() && origin != QLatin1String("null"))
        request.headers.append({"Origin", origin.toUtf8()});
    request.body = sent->body;
    m_gate.pass(awaited.document, [this, request] { loadForPage(request); });
}

void EnginePage::fetch(Fetch request) {
    afterCookiesStored([this, request = std::move(request)] { send(request); });
}

void EnginePage::afterCookiesStored(std::function<void()> next) {
    m_awaitingStore = true;
    ProfileNetwork::of(*m_profile)
        .whenStored(this, [this, fetch = m_fetches, next = std::move(next)] {
            if (fetch != m_fetches)
                return;
            m_awaitingStore = false;
            next();
        });
}

void EnginePage::send(const Fetch &request) {
    QNetworkRequest http(request.url);
    for (const auto &[name, value] : request.headers)
        http.setRawHeader(name, value);
    ProfileNetwork &network = ProfileNetwork::of(*m_profile);
    // The cookies the engine's store keeps, as the engine sends them; none of Qt's own.
    http.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    if (const QByteArray cookies = network.cookieHeader(request.url); !cookies.isEmpty())
        http.setRawHeader("Cookie", cookies);
    http.setHeader(QNetworkRequest::UserAgentHeader, m_profile->httpUserAgent());
    http.setRawHeader("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
    if (!m_profile->httpAcceptLanguage().isEmpty())
        http.setRawHeader("Accept-Language", m_profile->httpAcceptLanguage().toUtf8());
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      QNetworkRequest::ManualRedirectPolicy);
    http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // A response's cookies are kept only once its status is accepted.
    http.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The system's authorities, as the engine has them, whatever else this process trusts:
    // read once, as reading them takes longer than loading a small page.
    static const QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(authorities);
    http.setSslConfiguration(tls);
    QNetworkReply *reply = network.manager().sendCustomRequest(http, request.method, request.body);
    m_fetch = reply;
    // As for the engine: only the stand-in's certificate, at its own servers, is let through.
    StandInTrust::allowFor(reply);
    // A body past what can be shown is not read on: the load ends as soon as it passes.
    auto *body = new BoundedBody(reply, maxPageBytes);
    QObject::connect(reply, &QNetworkReply::finished, this,
                     [this, reply, body, request = std::move(request)] {
                         reply->deleteLater();
                         if (m_fetch != reply)
                             return;
                         m_fetch = nullptr;
                         fetched(reply, *body, request);
                     });
}

void EnginePage::endFetch() {
    ++m_fetches;
    m_awaitingStore = false;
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

void EnginePage::fetched(QNetworkReply *reply, BoundedBody &body, Fetch request) {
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
        // A hop's cookies are the server's answer to a request the owner let go: kept as a
        // browser keeps them, whatever becomes of the address it points to.
        ProfileNetwork::of(*m_profile).share(*reply);
        QUrl target = url.resolved(QUrl::fromEncoded(location));
        // The fragment the navigation went with stays, unless the redirect names its own.
        if (!target.hasFragment() && request.url.hasFragment())
            target.setFragment(request.url.fragment(QUrl::FullyEncoded), QUrl::StrictMode);
        QByteArray method = request.method;
        if ((status == 303 && method != "HEAD") ||
            ((status == 301 || status == 302) && method == "POST"))
            method = "GET";
        if ((request.keepsMethod && method != request.method) ||
            m_methodCheck->refuses(target, method)) {
            // Told to the owner with the method, so that it can say why it stopped.
            fetchFailed();
            if (m_delegate)
                m_delegate->navigationRefused({target, true, false, method});
            return;
        }
        // The server's answer to the application's own request: it speaks for the service.
        constexpr int maxRedirects = 20;
        const WebNavigation redirect{target, true, false, {}};
        if (++request.redirects > maxRedirects || !m_delegate) {
            fetchFailed();
            return;
        }
        if (!m_delegate->allowNavigation(redirect)) {
            m_delegate->navigationRefused(redirect);
            fetchFailed();
            return;
        }
        // A request turned into a GET goes without its body, and without the Origin a
        // request with a body carries.
        if (method != request.method) {
            request.body.clear();
            request.headers.removeIf([](const auto &header) {
                return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0 ||
                       header.first.compare("Origin", Qt::CaseInsensitive) == 0;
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
    // The engine answers a challenge itself and never shows its body; no page here takes a
    // sign-in of that kind.
    if (status == 401 && reply->hasRawHeader("WWW-Authenticate")) {
        fetchFailed(-1, QStringLiteral("The server asked for a sign-in the page cannot give."));
        return;
    }
    m_timeout.stop();
    if (!httpStatus(url, status)) {
        documentGone();
        return;
    }
    ProfileNetwork::of(*m_profile).share(*reply);
    // Nothing to show: the page stays as it was (a 304 too, which no request here asked for).
    if (status == 204 || status == 205 || status == 304) {
        fetchFailed();
        return;
    }
    const auto fail = [this](const QString &message) { fetchFailed(-1, message); };
    if (body.exceeded()) {
        fail(QStringLiteral("The page is too large to show."));
        return;
    }
    if (cutShort(reply->error())) {
        fail(reply->errorString());
        return;
    }
    // A download never becomes a page: the engine keeps the page it shows.
    if (isDownload(reply->rawHeader("Content-Disposition"))) {
        fail(QStringLiteral("The server's answer is a download, not a web page."));
        return;
    }
    // Only a body that says it is HTML runs as a page; the engine would guess at others. Of
    // several types (in one header or several, which come joined by commas) the engine takes
    // the last it can read: only one is read here.
    const QByteArray typeHeader = reply->rawHeader("Content-Type");
    const QList<QByteArray> type = typeHeader.split(';');
    if (typeHeader.contains(',') || type.constFirst().trimmed().toLower() != "text/html") {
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
    // Its document sees the cookies the response set, as the engine's would.
    afterCookiesStored([this, body = body.take(), contentType, url,
                        policy = ResponsePolicy::of(*reply), reload = request.reload] {
        afterBlankShown([=, this] { showContent(body, contentType, url, policy, reload); });
    });
}

// The engine drops a body handed over while our blank page (after a refused response) still
// loads, and reports only the blank page: the body waits for that load to end.
void EnginePage::afterBlankShown(std::function<void()> next) {
    if (!m_showingBlank) {
        next();
        return;
    }
    m_afterBlank = [this, fetch = m_fetches, next = std::move(next)] {
        if (fetch == m_fetches)
            next();
    };
}

void EnginePage::showContent(QByteArray body, const QByteArray &contentType, const QUrl &url,
                             const ResponsePolicy &policy, bool reload) {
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
    const Content *shown = handedOver(history()->currentItem().url());
    const bool inPlace =
        reload && shown && shown->bodyHash == content.bodyHash && shown->url == url;
    m_handedOver.removeIf([&](const Content &old) { return old.bodyHash == content.bodyHash; });
    constexpr qsizetype remembered = 16;
    if (m_handedOver.size() >= remembered)
        m_handedOver.removeFirst();
    m_handedOver.append(content);
    expectContent(content);
    // A reload that brings the body the entry shown holds shows it in that entry, as the
    // engine's own reload of it: handed over anew it would be an entry of its own.
    m_reloadInPlace = inPlace;
    if (inPlace)
        triggerAction(QWebEnginePage::Reload);
    else
        setContent(body, contentType, url);
    // A page the engine had not shown yet starts hidden (and throttled) however it was told.
    setVisible(true);
}

// The next document, if no other navigation starts first, is made of this body.
void EnginePage::expectContent(const Content &content) {
    m_undo.contentHandedOver(content.url);
    m_contentNavigation = m_navigations;
    m_contentUrl = content.url;
    m_contentPermissions = content.permissions;
    m_contentHash = content.bodyHash;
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
                      m_undo.documentAccepted(url());
                      document(id).permissions = m_contentPermissions;
                      giveVerdict(id, Verdict::accepted);
                      if (!*alive)
                          return;
                      if (id != m_current)
                          failPending(QStringLiteral("The page went away."), id);
                      m_current = id;
                      m_currentSince = m_navigations;
                      if (currentAccepted())
                          settleCurrent();
                  });
}
