#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

// Checks a signed update feed and tells whether a newer version exists; the host
// downloads it from the feed's page in the browser. Nothing downloaded is run.
//
// The feed (AppInfo "HostVRNUpdateFeedURL") is a JSON object
//   {"item": "<base64 of the item JSON>", "signature": "<base64 Ed25519 signature of those bytes>"}
// checked with the public key AppInfo "HostVRNUpdateFeedKey" (base64, 32 bytes). The item is
//   {"version": "1.2.0", "build": "41", "downloadPage": "https://..."}.
// Main thread.
class UpdateController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    static inline const QString feedKey = QStringLiteral("HostVRNUpdateFeedURL");
    static inline const QString publicKeyKey = QStringLiteral("HostVRNUpdateFeedKey");

    struct Result {
        enum class Kind { upToDate, available, failed };
        Kind kind = Kind::failed;
        QString message;   // the sentence shown to the host
        QUrl downloadPage; // set when available
    };

    // Whether AppInfo names a feed at all (any value, also an empty text).
    static bool isConfigured();

    // Unstarted: no check may run until start().
    explicit UpdateController(QObject *parent = nullptr);

    void start();
    bool started() const { return m_started; }
    bool canCheckForUpdates() const { return m_canCheck; }

    // The host's own check. Never throws; a failure is a Result with its sentence.
    QCoro::Task<Result> checkForUpdates();

    // A feed body checked against a key and the running version (exposed for tests).
    static Result evaluate(const QByteArray &feed, const QByteArray &publicKey,
                           const QString &currentVersion, const QString &currentBuild);
    // -1, 0 or 1; nullopt when either is not dot-separated whole numbers.
    static std::optional<int> compareVersions(const QString &a, const QString &b);

signals:
    void canCheckForUpdatesChanged(bool value);

private:
    void setCanCheck(bool value);
    QCoro::Task<Result> fetchAndEvaluate();

    bool m_started = false;
    bool m_canCheck = false;
    bool m_checking = false;
};
