#include "Models/ProgramSessions.h"

#include "Models/StudioModel.h"

ProgramSessions::ProgramSessions(StudioModel &studio, QObject *parent)
    : QObject(parent), m_studio(studio) {}

void ProgramSessions::update(const QObject *flow, std::optional<Holding> holding) {
    if (heldByOther(flow))
        return;
    const bool same = holding.has_value() == m_holding.has_value() &&
                      (!holding || (holding->name == m_holding->name &&
                                    holding->live == m_holding->live && m_holder == flow));
    m_holder = holding ? flow : nullptr;
    m_holding = std::move(holding);
    dropStaleRefusal();
    if (!same)
        emit changed();
}

bool ProgramSessions::refuseOther(const QObject *flow) {
    if (!heldByOther(flow))
        return false;
    refuse(m_holding->name);
    return true;
}

void ProgramSessions::refuse(const QString &name) {
    m_refusedName = name;
    m_refusal = QStringLiteral("Disconnect from ") + name +
                QStringLiteral(" before connecting to another session.");
    m_studio.setMessage(m_refusal);
}

void ProgramSessions::dropStaleRefusal() {
    if (!m_refusal || (m_holding && m_holding->name == m_refusedName))
        return;
    // A message written since stays.
    if (m_studio.message() == m_refusal)
        m_studio.setMessage(std::nullopt);
    m_refusal.reset();
}

QCoro::Task<> ProgramSessions::closeHeld() {
    if (!m_holding || !m_holding->close)
        co_return;
    const std::function<QCoro::Task<>()> close = m_holding->close;
    co_await close();
}
