#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class StudioModel;

// The sessions on the studio's program engine (host line, local audio setup, video
// connection) belong to one show flow at a time, in whichever main window it runs. Another
// flow is refused with the message that names them, so nothing it does reaches the engine
// they run on. Main thread only.
class ProgramSessions : public QObject {
    Q_OBJECT
public:
    struct Holding {
        QString name;      // what a refusal names: the show's title or the audio setup
        bool live = false; // a host line or video connection is connected
        // Closes everything the flow holds (a sign-out in another window).
        std::function<QCoro::Task<>()> close;
    };

    static inline const QString setupName = QStringLiteral("Audio/Video Setup");

    explicit ProgramSessions(StudioModel &studio, QObject *parent = nullptr);

    // What flow holds now; nullopt: nothing. A flow never takes over another's holding.
    void update(const QObject *flow, std::optional<Holding> holding);
    bool heldBy(const QObject *flow) const { return m_holding && m_holder == flow; }
    bool heldByOther(const QObject *flow) const { return m_holding && m_holder != flow; }
    bool live() const { return m_holding && m_holding->live; }
    // Another flow holds the engine: the host is told to disconnect from it first.
    bool refuseOther(const QObject *flow);
    // "Disconnect from <name> before …"; the text goes once the session it names has gone.
    void refuse(const QString &name);
    // Closes what is held, whichever flow holds it.
    QCoro::Task<> closeHeld();

signals:
    void changed();

private:
    void dropStaleRefusal();

    StudioModel &m_studio;
    const QObject *m_holder = nullptr;
    std::optional<Holding> m_holding;
    std::optional<QString> m_refusal; // the message as shown
    QString m_refusedName;
};
