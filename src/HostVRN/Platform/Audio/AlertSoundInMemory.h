#pragma once

#include "Platform/Audio/AlertSound.h"

#include <QList>

// Records each play with the host-clock time it happened at (tests).
class AlertSoundInMemory final : public AlertSound {
public:
    void play() override;
    const QList<double> &playedAt() const { return m_playedAt; }

private:
    QList<double> m_playedAt;
};
