#pragma once

// The system alert sound: a short sound on the default output that tells the host
// something needs attention. Main thread only; play() never blocks and never fails
// visibly (without a sound server nothing is heard).
class AlertSound {
public:
    virtual ~AlertSound() = default;
    virtual void play() = 0;
};
