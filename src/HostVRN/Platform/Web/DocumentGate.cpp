/*
 * Keeps a verdict for each document key and, for each effect passed for a document, runs it, holds
 * it or drops it accordingly. pass makes an entry on first use, so effects passed before any
 * verdict wait as pending; judge fixes the verdict once, empties the held list and, when accepted,
 * runs what it held in order. hold keeps each pending list within a byte and a count bound.
 */
#include "Platform/Web/DocumentGate.h"

DocumentGate::Verdict DocumentGate::verdict(const QString &document) const {
    const auto found = m_documents.constFind(document);
    // Looking a document up makes no entry, so unknown documents stay unknown.
    return found == m_documents.constEnd() ? Verdict::pending : found->verdict;
}

void DocumentGate::pass(const QString &document, Effect effect, qsizetype size) {
    if (document.isEmpty() || !effect)
        return;
    // operator[] makes a pending entry for a document seen here first.
    Entry &entry = m_documents[document];
    if (entry.verdict == Verdict::accepted)
        effect();
    else if (entry.verdict == Verdict::pending)
        hold(entry, {std::move(effect), size});
}

void DocumentGate::judge(const QString &document, Verdict verdict) {
    if (document.isEmpty() || verdict == Verdict::pending)
        return;
    Entry &entry = m_documents[document];
    // A verdict already given stands; a second judge is ignored.
    if (entry.verdict != Verdict::pending)
        return;
    entry.verdict = verdict;
    // The list is taken out and emptied before running, so an effect that passes more for this
    // document runs it at once instead of adding to the list being walked.
    const QList<Held> held = std::exchange(entry.held, {});
    entry.heldBytes = 0;
    if (verdict != Verdict::accepted)
        return;
    // A copy of the shared flag outlives the gate: when an effect destroys it, the destructor
    // clears the flag and the loop stops without touching members.
    const std::shared_ptr<bool> alive = m_alive;
    for (const Held &effect : held) {
        effect.effect();
        if (!*alive)
            return;
    }
}

// What waits for a verdict is bounded: large effects (audio, pictures) are worthless late and
// go first, oldest first; small ones (states, alerts) are kept longest.
void DocumentGate::hold(Entry &entry, Held effect) {
    constexpr qsizetype maxBytes = 2 * 1024 * 1024;
    constexpr qsizetype maxEffects = 512;
    constexpr qsizetype large = 4096;
    entry.heldBytes += effect.size;
    entry.held.append(std::move(effect));
    // First only large effects are dropped, oldest first, until the bytes fit; small ones are
    // skipped over.
    for (qsizetype i = 0; entry.heldBytes > maxBytes && i < entry.held.size();) {
        if (entry.held[i].size >= large) {
            entry.heldBytes -= entry.held[i].size;
            entry.held.removeAt(i);
        } else {
            ++i;
        }
    }
    // Then the oldest of whatever remains goes: with 512 small effects held, passing one more
    // drops the first.
    while (entry.heldBytes > maxBytes || entry.held.size() > maxEffects) {
        entry.heldBytes -= entry.held.front().size;
        entry.held.removeFirst();
    }
}
