#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

// One running application per user: two would fight over the audio devices, the camera
// feed and the settings file. The first process holds a lock file and a local socket in
// the runtime folder; a later start asks it to bring its window forward and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The user's runtime folder ($XDG_RUNTIME_DIR).
    static QString runtimeFolder();

    explicit SingleInstance(const QString &name = QStringLiteral("com.varnow.host"),
                            const QString &folder = runtimeFolder(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first; it then answers later starts.
    bool claim();
    // How long a later start waits for the answer, in all: the first answers from its event
    // loop, which a busy computer may take many seconds to reach while it starts.
    static constexpr int raiseWaitMilliseconds = 20000;

    // Asks the running process to raise its window; true when it took the request. Called
    // after claim() failed: the first holds the lock, so its socket is waited for.
    bool requestRaise(int timeoutMilliseconds = raiseWaitMilliseconds);

signals:
    void raiseRequested();

private:
    QString m_socketPath;
    QLockFile m_lock;
    std::unique_ptr<QLocalServer> m_server;
};
