/*
 * Performs the app's JSON calls against the selected server. requestJson builds one request from
 * the server's base address, the endpoint, an optional bearer token and an optional body sent as a
 * JSON POST, then sends it through a network access manager made for that call alone. It waits for
 * the reply under an idle and an overall time-out. Any HTTP status outside 200 to 299 becomes
 * APIError, a transport failure becomes NetworkError, and a body that is not JSON becomes
 * APIError::invalidResponse. The header's request template then decodes the returned value into a
 * record.
 */
#include "Services/BackendClient.h"

#include "AppInfo.h"
#include "Services/StandInTrust.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// A function-local static shared by every client in the process; nullopt means the Timeouts
// defaults of 20000 ms idle and 60000 ms total.
std::optional<BackendClient::Timeouts> &timeoutOverride() {
    static std::optional<BackendClient::Timeouts> timeouts;
    return timeouts;
}

// Takes no cookie and hands none out, so nothing passes from one answer to a request.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    // Every request goes out without a Cookie header.
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    // Returning false reports that no cookie from the answer was stored.
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

// Production, and any value outside the three named cases, both fall through to the production
// key.
QString appInfoKey(BackendClient::Server server) {
    switch (server) {
    case BackendClient::Server::development:
        return QStringLiteral("HostVRNServerDevelopment");
    case BackendClient::Server::beta:
        return QStringLiteral("HostVRNServerBeta");
    case BackendClient::Server::production:
        break;
    }
    return QStringLiteral("HostVRNServerProduction");
}

} // namespace

// 401, 403 and 404 get their own sentences; any other code, such as 500, puts its number into the
// generic text.
APIError APIError::status(int code) {
    QString text;
    switch (code) {
    case 401:
        text = QStringLiteral("Your sign-in was rejected or has expired. Please sign in again.");
        break;
    case 403:
        text = QStringLiteral("This account does not have host access.");
        break;
    case 404:
        text = QStringLiteral("The app endpoint is unavailable on this server.");
        break;
    default:
        text = QStringLiteral("Varnow returned HTTP %1.").arg(code);
    }
    return APIError(Kind::status, code, text);
}

APIError APIError::invalidResponse() {
    return APIError(Kind::invalidResponse, 0,
                    QStringLiteral("The server returned an unexpected response."));
}

QString BackendClient::rawValue(Server server) {
    return AppInfo::text(appInfoKey(server));
}

// Compares against each base address in declaration order and returns the first match; an empty
// raw value never matches, even when a configured address is empty.
std::optional<BackendClient::Server> BackendClient::serverFromRawValue(const QString &raw) {
    for (Server server : allServers()) {
        if (!raw.isEmpty() && raw == rawValue(server))
            return server;
    }
    return std::nullopt;
}

// requestJson reads the override once when a call starts, so a call already waiting keeps the
// time-outs it began with.
void BackendClient::setTimeoutsForTesting(std::optional<Timeouts> timeouts) {
    timeoutOverride() = timeouts;
}

QCoro::Task<LoginResponse> BackendClient::login(QString username, QString password) const {
    Body body{{QStringLiteral("username"), username},
              {QStringLiteral("password"), password},
              {QStringLiteral("app"), QStringLiteral("host-vrn")},
              {QStringLiteral("platform"), AppInfo::text(QStringLiteral("HostVRNPlatformName"))}};
    QCoro::Task<LoginResponse> call =
        request<LoginResponse>(QStringLiteral("app-login.ajax.php"), std::nullopt, std::move(body));
    co_return co_await call;
}

QCoro::Task<MeResponse> BackendClient::me(QString token) const {
    QCoro::Task<MeResponse> call =
        request<MeResponse>(QStringLiteral("app-me.ajax.php"), std::move(token), std::nullopt);
    co_return co_await call;
}

QCoro::Task<ShowsResponse> BackendClient::hostShows(QString token) const {
    QCoro::Task<ShowsResponse> call = request<ShowsResponse>(
        QStringLiteral("app-host-shows.ajax.php"), std::move(token), std::nullopt);
    co_return co_await call;
}

QCoro::Task<QJsonValue> BackendClient::requestJson(QString endpoint, std::optional<QString> token,
                                                   std::optional<Body> body) const {
    // Read once here; the idle value feeds the transfer time-out and the total value feeds the
    // deadline timer.
    const Timeouts timeouts = timeoutOverride().value_or(Timeouts{});

    // A manager per call: no connection, credential or cookie outlives it.
    QNetworkAccessManager manager;
    // The jar is parented to the manager, so it is deleted with the manager at the end of the
    // call.
    manager.setCookieJar(new NoCookieJar(&manager));
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    // For example, base + "/app-controls/app-me.ajax.php"; no separator is added between the base
    // and "/app-controls".
    QNetworkRequest request(QUrl(rawValue(m_server) + QStringLiteral("/app-controls/") + endpoint));
    // The request repeats the manager's policy, so a 3xx answer is not followed and is rejected by
    // the status check below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // Aborts the reply after 20000 ms with no data by default.
    request.setTransferTimeout(int(timeouts.idle.count()));
    request.setRawHeader("Accept", "application/json");
    if (token)
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());

    QNetworkReply *reply = nullptr;
    if (body) {
        QJsonObject object;
        // QMap iterates in key order, so the JSON keys come out sorted; every value is a string.
        for (auto it = body->cbegin(); it != body->cend(); ++it)
            object.insert(it.key(), it.value());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        reply = manager.post(request, QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else {
        reply = manager.get(request);
    }
    StandInTrust::allowFor(reply);

    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    // timedOut and deadline live in the coroutine frame, which stays alive until the reply
    // finishes. The connection's context is reply, so it ends with the reply.
    QObject::connect(&deadline, &QTimer::timeout, reply, [&timedOut, reply] {
        timedOut = true;
        reply->abort();
    });
    // Bounds the whole call, including the time before the first byte, at 60000 ms by default.
    deadline.start(timeouts.total);

    auto awaitable = qCoro(reply);
    QCoro::Task<bool> finished = awaitable.waitForFinished();
    co_await finished;
    // Stopped right after the wait so the timer cannot fire later and set timedOut.
    deadline.stop();

    // The status decides first: a refused redirect or a 401 is an answer, not a
    // transport failure.
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (statusAttribute.isValid()) {
        const int status = statusAttribute.toInt();
        // For example, a refused 302 gives APIError::status(302) with the generic text, and 401
        // gives the sign-in sentence.
        if (status < 200 || status > 299)
            throw APIError::status(status);
    }
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError) {
        // The idle and overall time-outs both end as a cancelled reply.
        if (timedOut || error == QNetworkReply::OperationCanceledError)
            throw NetworkError(QNetworkReply::TimeoutError,
                               QStringLiteral("The request timed out."));
        throw NetworkError(error, reply->errorString());
    }
    // Neither an HTTP status nor a network error means this was not an HTTP answer.
    if (!statusAttribute.isValid())
        throw APIError::invalidResponse();

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw APIError::invalidResponse();
    // An object is returned as an object and anything else through array(); the caller's
    // Record::decode judges the shape.
    co_return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
}
