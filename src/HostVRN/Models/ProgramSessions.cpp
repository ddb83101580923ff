/*
 * Tracks which flow holds the program engine, what it holds and which show is live, along with
 * per-flow refusal texts and screener-line checks, and emits changed when any of these moves.
 * update records a flow's holding unless another flow already holds the engine. refuseOther and
 * refuse store a refusal keyed by flow, and refusal builds its text against the current holding.
 * Each accepted update drops refusals that no longer name the held session. callerOnLine combines
 * the holder's live flag with the screener callbacks registered per flow.
 */
#include "Models/ProgramSessions.h"

#include <algorithm>

ProgramSessions::ProgramSessions(QObject *parent) : QObject(parent) {}

void ProgramSessions::update(const QObject *flow, std::optional<Holding> holding,
                             std::optional<qint64> liveShowID) {
    if (heldByOther(flow))
        return;
    // Nothing held means nothing live, so the live show is cleared and an empty holding compares
    // as one state.
    if (!holding)
        liveShowID.reset();
    // The close function is not compared, so resending a holding that differs only in close stays
    // quiet.
    const bool same = holding.has_value() == m_holding.has_value() &&
                      (!holding || (holding->name == m_holding->name &&
                                    holding->live == m_holding->live &&
                                    holding->showID == m_holding->showID &&
                                    liveShowID == m_liveShowID && m_holder == flow));
    m_holder = holding ? flow : nullptr;
    m_holding = std::move(holding);
    m_liveShowID = liveShowID;
    // Runs on every accepted update, even an unchanged one, and its result alone can still force
    // changed.
    const bool refusalsWent = dropStaleRefusals();
    if (!same || refusalsWent)
        emit changed();
}

bool ProgramSessions::refuseOther(const QObject *flow, std::optional<qint64> wantedShowID) {
    if (!heldByOther(flow))
        return false;
    m_refusals[flow] =
        Refusal{m_holding->name, wantedShowID.has_value() && wantedShowID == m_holding->showID};
    emit changed();
    return true;
}

void ProgramSessions::refuse(const QObject *flow, const QString &name) {
    m_refusals[flow] = Refusal{name, false};
    emit changed();
}

std::optional<QString> ProgramSessions::refusal(const QObject *flow) const {
    const auto found = m_refusals.find(flow);
    if (found == m_refusals.end())
        return std::nullopt;
    const Refusal &refused = found->second;
    // The show asked for is the one another window holds: nothing to disconnect from first,
    // only the window to use. Said as the show is now, live or not yet.
    if (refused.sameShow && m_holding && m_holder != flow)
        return refused.name + (m_holding->live
                                   ? QStringLiteral(" is live in another Varnow Host window.")
                                   : QStringLiteral(" is open in another Varnow Host window."));
    return QStringLiteral("Disconnect from ") + refused.name +
           QStringLiteral(" before connecting to another session.");
}

void ProgramSessions::clearRefusal(const QObject *flow) {
    if (m_refusals.erase(flow))
        emit changed();
}

bool ProgramSessions::dropStaleRefusals() {
    // With nothing held every refusal goes; otherwise only those naming a different session go, so
    // a refusal naming the held setup stays.
    return std::erase_if(m_refusals, [this](const auto &entry) {
               return !m_holding || m_holding->name != entry.second.name;
           }) > 0;
}

bool ProgramSessions::callerOnLine(const QObject *flow) const {
    // Without a flow, any live holding counts, whichever flow holds it.
    const bool hostLine = live() && (!flow || m_holder == flow);
    return hostLine || screenerCallerOnLine(flow);
}

bool ProgramSessions::screenerCallerOnLine(const QObject *flow) const {
    return std::any_of(m_screenerLines.begin(), m_screenerLines.end(), [flow](const auto &line) {
        return (!flow || line.first == flow) && line.second && line.second();
    });
}

void ProgramSessions::setScreenerLine(const QObject *flow, std::function<bool()> callerOnLine) {
    // An empty function unregisters the flow, so a gone flow is no longer asked.
    if (callerOnLine)
        m_screenerLines[flow] = std::move(callerOnLine);
    else
        m_screenerLines.erase(flow);
}

QCoro::Task<> ProgramSessions::closeHeld() {
    if (!m_holding || !m_holding->close)
        co_return;
    // The function is copied before the await, so it outlives a holding that is replaced or reset
    // while closing.
    const std::function<QCoro::Task<>()> close = m_holding->close;
    co_await close();
}
