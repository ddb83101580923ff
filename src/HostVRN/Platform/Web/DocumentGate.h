#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

// Where a page decides whether one of its top-frame documents (with everything in its
// frames) speaks for the service. Every effect a document can have on the application
// passes here: its posts, its alerts, its window's close, the navigations it asks for that
// are refused, the windows it opens and its capture requests. Only a document whose own
// response was accepted reaches the owner; what one whose verdict is still open asks waits,
// in order and within bounds, and goes to the owner once it is accepted; what a refused
// document asks, or one never judged, or nobody known, goes nowhere. Main thread only.
class DocumentGate {
public:
    enum class Verdict { pending, accepted, refused };
    // What a document asks of the owner, done when (and only if) the document is accepted.
    using Effect = std::function<void()>;

    DocumentGate() = default;
    DocumentGate(const DocumentGate &) = delete;
    DocumentGate &operator=(const DocumentGate &) = delete;
    ~DocumentGate() { *m_alive = false; }

    // Pending for a document the gate does not know.
    Verdict verdict(const QString &document) const;
    // What the document asks: done at once when it was accepted, held while its verdict is
    // open, dropped when it was refused or when no document is named (empty). size is what
    // holding it costs: large ones go first when the bound is reached.
    void pass(const QString &document, Effect effect, qsizetype size = 0);
    // The document's verdict, given once (pending gives none): accepted does what it held,
    // in order; refused drops it. An effect may end the gate's owner: the rest then goes.
    void judge(const QString &document, Verdict verdict);
    // Forgets a document long gone from the page, and what it held.
    void forget(const QString &document) { m_documents.remove(document); }

private:
    struct Held {
        Effect effect;
        qsizetype size = 0;
    };
    struct Entry {
        Verdict verdict = Verdict::pending;
        QList<Held> held;
        qsizetype heldBytes = 0;
    };
    void hold(Entry &entry, Held effect);

    QHash<QString, Entry> m_documents;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
