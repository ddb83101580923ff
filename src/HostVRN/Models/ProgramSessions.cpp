#include "Models/ProgramSessions.h"

ProgramSessions::ProgramSessions(QObject *parent) : QObject(parent) {}

void ProgramSessions::update(const QObject *flow, std::optional<Holding> holding,
                             std::optional<qint64> liveShowID) {
    if (heldByOther(flow))
        return;
    if (!holding)
        liveShowID.reset();
    const bool same = holding.has_value() == m_holding.has_value() &&
                      (!holding || (holding->name == m_holding->name &&
                                    holding->live == m_holding->live &&
                                    liveShowID == m_liveShowID && m_holder == flow));
    m_holder = holding ? flow : nullptr;
    m_holding = std::move(holding);
    m_liveShowID = liveShowID;
    const bool refusalsWent = dropStaleRefusals();
    if (!same || refusalsWent)
        emit changed();
}

bool ProgramSessions::refuseOther(const QObject *flow) {
    if (!heldByOther(flow))
        return false;
    refuse(flow, m_holding->name);
    return true;
}

void ProgramSessions::refuse(const QObject *flow, const QString &name) {
    m_refusals[flow] = Refusal{name, QStringLiteral("Disconnect from ") + name +
                                         QStringLiteral(" before connecting to another session.")};
    emit changed();
}

std::optional<QString> ProgramSessions::refusal(const QObject *flow) const {
    const auto found = m_refusals.find(flow);
    if (found == m_refusals.end())
        return std::nullopt;
    return found->second.text;
}

void ProgramSessions::clearRefusal(const QObject *flow) {
    if (m_refusals.erase(flow))
        emit changed();
}

bool ProgramSessions::dropStaleRefusals() {
    return std::erase_if(m_refusals, [this](const auto &entry) {
               return !m_holding || m_holding->name != entry.second.name;
           }) > 0;
}

QCoro::Task<> ProgramSessions::closeHeld() {
    if (!m_holding || !m_holding->close)
        co_return;
    const std::function<QCoro::Task<>()> close = m_holding->close;
    co_await close();
}
