#pragma once

#include "Models/HostAudioSnapshot.h"
#include "Models/SystemAudioMode.h"
#include "UserFacingError.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class AudioSystem;
class ApplicationCapture;
class OwnProcesses;
class ProcessTable;
class WorkerThread;

// Captures other applications' audio (48 kHz mono 32-bit float) and hands each buffer to a
// native consumer on the capture thread and, gathered into base64 batches of at most a
// quarter of a second, to an asynchronous web consumer on the main thread, one batch at a
// time.
//
// An application is its audio client's binary (application.process.binary, else
// application.name); its shown name is application.name. This process and every process
// descended from it (the web engine's helpers among them) are never captured, so our own
// program output, alert and monitor streams never come back.
//
// Threads: start, stop and applications are main-thread calls; the audio layer's blocking
// calls run on a worker thread of the capture's own, and processes are looked up off the
// audio layer's thread. The object may be released at any moment: calls still under way
// then end with Cancelled.
class SystemAudioCapture : public QObject {
    Q_OBJECT

public:
    // Raw sample bytes and the host-clock seconds of the first sample; any thread, must not
    // block.
    using ReceivePCM = std::function<void(const QByteArray &samples, double time)>;
    // One batch as base64 text; called and awaited on the main thread.
    using WebViewSend = std::function<QCoro::Task<void>(QString)>;

    // No eligible application is running.
    class NoSourceError : public UserFacingError {
    public:
        NoSourceError()
            : UserFacingError(QStringLiteral("No eligible audio source is available. Choose "
                                             "running applications or select Off.")) {}
    };

    // A start overtaken by a newer start or a stop; callers show nothing for it.
    class Cancelled : public std::exception {
    public:
        const char *what() const noexcept override { return "system audio capture superseded"; }
    };

    static constexpr int64_t maxBufferBytes = 192000; // one second
    static constexpr int64_t maxBatchBytes = 48000;   // a quarter of a second

    // processes defaults to the system's process table; selfPid to this process.
    explicit SystemAudioCapture(std::shared_ptr<AudioSystem> audioSystem,
                                std::shared_ptr<ProcessTable> processes = {}, int64_t selfPid = 0,
                                QObject *parent = nullptr);
    ~SystemAudioCapture() override;

    SystemAudioCapture(const SystemAudioCapture &) = delete;
    SystemAudioCapture &operator=(const SystemAudioCapture &) = delete;

    // Starts capturing: `all` (and any mode but `selected`) every application but ours, also
    // those that start later; `selected` only the applications whose keys are in selected.
    // A capture still running is stopped first. Returns once the capture runs. Throws
    // NoSourceError, Cancelled when overtaken, or a UserFacingError with the system's text.
    QCoro::Task<void> start(SystemAudioMode mode, QSet<QString> selected, ReceivePCM receivePCM,
                            WebViewSend webViewSend);
    // Ends the current capture, if any; never throws.
    QCoro::Task<void> stop();

    // The capturable applications, one per key (id: the key, name: the shown name of the
    // first of its streams), sorted by name ignoring case. Throws UserFacingError when the
    // system cannot be asked.
    QCoro::Task<QList<HostAudioDevice>> applications();

    bool isRunning() const { return m_capture != nullptr; }

private:
    class Receiver;
    class Handoff;
    struct Outcome;

    void forgetCapture();
    static QCoro::Task<void> sendLoop(std::shared_ptr<Receiver> receiver);

    std::shared_ptr<AudioSystem> m_audioSystem;
    std::shared_ptr<ProcessTable> m_processes;
    int64_t m_selfPid;
    // Outlives every capture made: their filters ask it.
    std::unique_ptr<OwnProcesses> m_own;
    std::shared_ptr<Handoff> m_handoff;
    std::unique_ptr<WorkerThread> m_worker;

    std::shared_ptr<ApplicationCapture> m_capture;
    std::shared_ptr<Receiver> m_receiver;
    // Every receiver made, so that none posts to this object once it is gone.
    std::vector<std::weak_ptr<Receiver>> m_receivers;
    int64_t m_generation = 0;
};
