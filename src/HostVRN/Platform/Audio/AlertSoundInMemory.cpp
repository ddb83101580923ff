/*
 * Records each play's host-clock time, producing no sound.
 */
#include "Platform/Audio/AlertSoundInMemory.h"

#include "Platform/Clock/HostClock.h"

void AlertSoundInMemory::play() {
    m_playedAt.append(HostClock::now());
}
