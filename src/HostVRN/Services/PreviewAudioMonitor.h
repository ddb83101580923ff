#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <memory>

class NativeProgramAudio;

// Lets the host listen on the default output to what the dump-delay preview shows: the live
// input (all sources as they arrive) or the buffered output (the delayed program as the
// virtual device hears it). It plays through its own playback stream on the program's audio
// layer and only reads the timeline. Main thread; it stops by itself when the program audio
// it plays goes away.
class PreviewAudioMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(Mode mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    enum class Mode { off, input, output };
    Q_ENUM(Mode)

    // Picker order.
    static constexpr std::array<Mode, 3> allModes() {
        return {Mode::off, Mode::input, Mode::output};
    }
    // The label shown: "Off", "Live input", "Buffered output".
    static QString rawValue(Mode mode);

    explicit PreviewAudioMonitor(QObject *parent = nullptr);
    ~PreviewAudioMonitor() override;

    // Stops what plays, then plays mode from audio's timeline; a failure to start leaves
    // the monitor off with the reason in error.
    void select(Mode mode, NativeProgramAudio *audio);
    // Stops playing; error stays.
    void stop();

    Mode mode() const { return m_mode; }
    // The last failure to start; empty when none.
    QString error() const { return m_error; }

signals:
    void modeChanged();
    void errorChanged();

private:
    struct Engine;

    void setMode(Mode mode);
    void setError(const QString &error);

    Mode m_mode = Mode::off;
    QString m_error;
    std::unique_ptr<Engine> m_engine;
};
