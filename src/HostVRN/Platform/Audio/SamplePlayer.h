#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

// Plays one short sound file (the recording beep, the host's microphone sample) on an output
// device. Main thread only.
class SamplePlayer {
public:
    virtual ~SamplePlayer() = default;
    // The device's unique id; the system's default output when never set.
    virtual void setOutputDevice(const QString &uniqueId) = 0;
    virtual void setVolume(double volume) = 0;
    // false when the player refuses to start.
    virtual bool play() = 0;
    virtual bool isPlaying() const = 0;
    virtual void stop() = 0;
};

// Makes a player for the file's bytes; throws UserFacingError when it cannot read them.
using SamplePlayerFactory = std::function<std::unique_ptr<SamplePlayer>(const QByteArray &file)>;
