/*
 * Fetches the update feed named in AppInfo, checks the Ed25519 signature of its item with
 * libsodium against the AppInfo key, and compares the signed version and build with the running
 * ones. checkForUpdates allows only one check at a time through m_canCheck, which turns true only
 * after start(); m_checking records a check in flight, so a start() during a check does not open a
 * second one. Every outcome, network trouble included, is returned as a Result with its sentence.
 */
#include "Services/UpdateController.h"

#include "AppInfo.h"
#include "Services/BoundedBody.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <sodium.h>

namespace {

using Result = UpdateController::Result;

// A feed is a few hundred bytes; anything far larger is not one.
constexpr qint64 maximumFeedBytes = 64 * 1024;
// Used as the transfer timeout: the reply is aborted when no data moves for 30 seconds.
constexpr int timeoutMilliseconds = 30000;

Result failure(const QString &message) {
    return {Result::Kind::failed, message, {}};
}

QString unverifiable() {
    return QStringLiteral("The update information could not be verified. Try again later.");
}

// Gives nullopt for non-strings and for malformed base64 rather than partly decoded bytes, so a
// damaged envelope fails verification.
std::optional<QByteArray> base64(const QJsonValue &value) {
    if (!value.isString())
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// The key must decode and be exactly crypto_sign_PUBLICKEYBYTES (32) long; on nullopt,
// fetchAndEvaluate gets evaluate's missing-key sentence.
std::optional<QByteArray> publicKeyFromAppInfo() {
    const std::optional<QByteArray> key = base64(AppInfo::value(UpdateController::publicKeyKey));
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES)
        return std::nullopt;
    return key;
}

// For example "1.2.0" and "41" give "1.2.0 (41)".
QString versionText(const QString &version, const QString &build) {
    return version + QStringLiteral(" (") + build + QLatin1Char(')');
}

} // namespace

bool UpdateController::isConfigured() {
    return !AppInfo::value(feedKey).isUndefined();
}

UpdateController::UpdateController(QObject *parent) : QObject(parent) {}

// Repeated calls do nothing. If a check is already running, checks stay off; that check turns them
// on when it ends, because m_started is now true.
void UpdateController::start() {
    if (m_started)
        return;
    m_started = true;
    setCanCheck(!m_checking);
}

// Emits only on a real change.
void UpdateController::setCanCheck(bool value) {
    if (m_canCheck == value)
        return;
    m_canCheck = value;
    emit canCheckForUpdatesChanged(value);
}

// Missing parts count as 0, so "1.2" equals "1.2.0". Parts compare as numbers, not text: "1.10"
// against "1.9" gives 10 > 9, so 1. Any part that fails to parse, such as "2b", gives nullopt.
std::optional<int> UpdateController::compareVersions(const QString &a, const QString &b) {
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        bool okLeft = true;
        bool okRight = true;
        const qulonglong l = i < left.size() ? left[i].toULongLong(&okLeft) : 0;
        const qulonglong r = i < right.size() ? right[i].toULongLong(&okRight) : 0;
        if (!okLeft || !okRight)
            return std::nullopt;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

// The key size is checked first, so a build without a valid key fails with its own sentence before
// the feed is read. A body that is not a JSON object gives an empty envelope, which fails as
// unverifiable.
Result UpdateController::evaluate(const QByteArray &feed, const QByteArray &publicKey,
                                  const QString &currentVersion, const QString &currentBuild) {
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return failure(QStringLiteral(
            "Updates cannot be checked: this copy of Varnow Host has no valid update key."));
    const QJsonObject envelope = QJsonDocument::fromJson(feed).object();
    const std::optional<QByteArray> item = base64(envelope.value(QStringLiteral("item")));
    const std::optional<QByteArray> signature = base64(envelope.value(QStringLiteral("signature")));
    if (!item || !signature || signature->size() != crypto_sign_BYTES)
        return failure(unverifiable());
    // sodium_init must succeed before any libsodium call. The signature covers the exact item
    // bytes, so the item JSON is parsed only after they verify.
    if (sodium_init() < 0 ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature->data()),
                                    reinterpret_cast<const unsigned char *>(item->data()),
                                    quint64(item->size()),
                                    reinterpret_cast<const unsigned char *>(publicKey.data())) != 0)
        return failure(unverifiable());

    // Signed, yet still checked: only well-formed versions and a web page count.
    const QJsonObject fields = QJsonDocument::fromJson(*item).object();
    const QString version = fields.value(QStringLiteral("version")).toString();
    const QString build = fields.value(QStringLiteral("build")).toString();
    const QUrl page(fields.value(QStringLiteral("downloadPage")).toString(), QUrl::StrictMode);
    const std::optional<int> byVersion = compareVersions(version, currentVersion);
    const std::optional<int> byBuild = compareVersions(build, currentBuild);
    if (version.isEmpty() || build.isEmpty() || !byVersion || !byBuild || !page.isValid() ||
        page.scheme() != QLatin1String("https") || page.host().isEmpty())
        return failure(unverifiable());

    // Newer means a higher version, or the same version with a higher build. Feed 1.2.0 (41)
    // against 1.2.0 (40) is available; feed 1.1.9 (99) against 1.2.0 (40) is up to date.
    if (*byVersion > 0 || (*byVersion == 0 && *byBuild > 0))
        return {Result::Kind::available,
                QStringLiteral("Varnow Host %1 is available. You have version %2.")
                    .arg(versionText(version, build), versionText(currentVersion, currentBuild)),
                page};
    return {Result::Kind::upToDate,
            QStringLiteral("Varnow Host %1 is the newest version.")
                .arg(versionText(currentVersion, currentBuild)),
            {}};
}

// m_canCheck is false both before start() and while a check runs, so a second caller is refused
// here.
QCoro::Task<Result> UpdateController::checkForUpdates() {
    if (!m_canCheck)
        co_return failure(QStringLiteral("An update check is already running."));
    // The object may be destroyed while the fetch is awaited; the guard then keeps the members
    // untouched.
    QPointer<UpdateController> self(this);
    m_checking = true;
    setCanCheck(false);
    QCoro::Task<Result> fetching = fetchAndEvaluate();
    Result result = co_await fetching;
    if (self) {
        m_checking = false;
        setCanCheck(m_started);
    }
    co_return result;
}

QCoro::Task<Result> UpdateController::fetchAndEvaluate() {
    const std::optional<QByteArray> key = publicKeyFromAppInfo();
    // An empty key makes evaluate return the missing-key failure.
    if (!key)
        co_return evaluate({}, {}, {}, {});
    const QUrl feedUrl(AppInfo::text(feedKey), QUrl::StrictMode);
    if (!feedUrl.isValid() || feedUrl.scheme().isEmpty() || feedUrl.host().isEmpty())
        co_return failure(QStringLiteral("Updates cannot be checked: no update feed is set."));

    // The manager lives in the coroutine frame until the reply ends. Redirects are not followed,
    // so a 3xx answer reaches the status check and fails.
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(feedUrl);
    // Always fetched from the network and never cached, so a check never sees an old feed.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(timeoutMilliseconds);
    QNetworkReply *reply = manager.get(request);
    // Stop reading as soon as the answer is larger than any feed.
    auto *body = new BoundedBody(reply, maximumFeedBytes);
    auto awaitable = qCoro(reply);
    QCoro::Task<bool> finished = awaitable.waitForFinished();
    co_await finished;
    // A body that is too large fails before the status is looked at.
    if (body->exceeded())
        co_return failure(unverifiable());

    // Status is 0 when no HTTP answer came. A non-2xx answer without a transport error, for
    // example a 304, names the status. Any transport error uses Qt's error text.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
        const QString reason =
            status != 0 && reply->error() == QNetworkReply::NoError
                ? QStringLiteral("the server answered with status %1").arg(status)
                : reply->errorString();
        co_return failure(
            QStringLiteral("The update check failed: %1. Try again later.").arg(reason));
    }
    co_return evaluate(body->take(), *key, AppInfo::shortVersion(), AppInfo::buildNumber());
}
