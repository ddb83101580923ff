#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <qcoro/qcorotask.h>

// The sessions on the studio's program engine (host line, local audio setup, video
// connection) belong to one show flow at a time, in whichever main window it runs. Another
// flow is refused with the message that names them, so nothing it does reaches the engine
// they run on. A flow claims the engine as it starts opening a session, before it waits for
// anything. Main thread only.
class ProgramSessions : public QObject {
    Q_OBJECT
public:
    struct Holding {
        QString name;      // what a refusal names: the show's title or the audio setup
        bool live = false; // a host line since Connect was pressed, or a connected video call
        // Closes everything the flow holds (a sign-out in another window).
        std::function<QCoro::Task<>()> close;
        // The show held; none for the audio setup alone.
        std::optional<qint64> showID = std::nullopt;
    };

    static inline const QString setupName = QStringLiteral("Audio/Video Setup");

    explicit ProgramSessions(QObject *parent = nullptr);

    // What flow holds now; nullopt: nothing. A flow never takes over another's holding.
    // liveShowID: the show whose line or video connection is connected, which no window
    // offers to end.
    void update(const QObject *flow, std::optional<Holding> holding,
                std::optional<qint64> liveShowID = std::nullopt);
    bool heldBy(const QObject *flow) const { return m_holding && m_holder == flow; }
    bool heldByOther(const QObject *flow) const { return m_holding && m_holder != flow; }
    bool live() const { return m_holding && m_holding->live; }
    // The one answer to "would ending this drop a caller?": a caller is on a line of this
    // flow (its connected host line or video connection, or its screener's line); without a
    // flow, on a line of any flow. Every way that ends a line asks the host first while it
    // is true.
    bool callerOnLine(const QObject *flow = nullptr) const;
    // A caller is on this flow's screener line (without a flow: on any).
    bool screenerCallerOnLine(const QObject *flow = nullptr) const;
    // How a flow tells whether a caller is on its screener's line, asked each time it
    // matters; none: the flow has gone.
    void setScreenerLine(const QObject *flow, std::function<bool()> callerOnLine);
    std::optional<qint64> liveShowID() const {
        return m_holding ? m_liveShowID : std::nullopt;
    }
    // Another flow holds the engine: this flow's host is told to disconnect from it first,
    // or, when it asked for the show held there, that the show is live (or open) in another
    // window.
    bool refuseOther(const QObject *flow, std::optional<qint64> wantedShowID = std::nullopt);
    // "Disconnect from <name> before …" for this flow's window only; the text goes once the
    // session it names has gone.
    void refuse(const QObject *flow, const QString &name);
    // The refusal this flow's window shows, if any.
    std::optional<QString> refusal(const QObject *flow) const;
    void clearRefusal(const QObject *flow);
    // Closes what is held, whichever flow holds it.
    QCoro::Task<> closeHeld();

signals:
    void changed();

private:
    // True when a refusal went.
    bool dropStaleRefusals();

    struct Refusal {
        QString name; // the session it names
        bool sameShow = false; // asked for the show another window holds
    };

    const QObject *m_holder = nullptr;
    std::optional<Holding> m_holding;
    std::optional<qint64> m_liveShowID;
    std::map<const QObject *, Refusal> m_refusals;
    std::map<const QObject *, std::function<bool()>> m_screenerLines;
};
