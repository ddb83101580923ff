#include "Services/SystemAudioCapture.h"

#include "Platform/Audio/AudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Process/ProcessTable.h"
#include "Services/WorkerThread.h"

#include <QCollator>
#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <mutex>
#include <qcoro/qcorofuture.h>
#include <set>

namespace {

constexpr double captureRate = 48000;

// The key an application is chosen by: its binary, else its name.
QString applicationKey(const ApplicationStream &stream) {
    return stream.binary.isEmpty() ? stream.name : stream.binary;
}

const QString &unavailableText() {
    static const QString text =
        QStringLiteral("The applications playing audio cannot be listed right now.");
    return text;
}

} // namespace

// Which processes are ours: this one and its descendants. Streams of processes that start
// later are checked against a fresh reading of the process table. Any thread.
class SystemAudioCapture::Exclusions {
public:
    Exclusions(std::shared_ptr<ProcessTable> processes, int64_t selfPid)
        : m_processes(std::move(processes)), m_selfPid(selfPid) {
        refresh();
    }

    bool excludes(int64_t pid) {
        if (pid <= 0)
            return false;
        std::lock_guard lock(m_mutex);
        if (!m_known.contains(pid) && !m_family.contains(pid))
            refreshLocked();
        return m_family.contains(pid) || pid == m_selfPid;
    }

    // Whether a process not of ours runs under that binary name.
    bool runsBinary(const QString &binary) {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_list.begin(), m_list.end(), [&](const ProcessInfo &process) {
            return !m_family.contains(process.pid) && process.binaries.contains(binary);
        });
    }

private:
    void refresh() {
        std::lock_guard lock(m_mutex);
        refreshLocked();
    }
    void refreshLocked() {
        m_list = m_processes->processes();
        const std::vector<int64_t> family = processFamily(m_list, m_selfPid);
        m_family = std::set<int64_t>(family.begin(), family.end());
        m_known.clear();
        for (const ProcessInfo &process : m_list)
            m_known.insert(process.pid);
    }

    std::shared_ptr<ProcessTable> m_processes;
    int64_t m_selfPid;
    std::mutex m_mutex;
    std::vector<ProcessInfo> m_list;
    std::set<int64_t> m_family;
    std::set<int64_t> m_known;
};

// Takes the capture's buffers: hands each to the native consumer at once and gathers them
// for the web consumer, which gets one batch at a time on the main thread.
class SystemAudioCapture::Receiver : public std::enable_shared_from_this<Receiver> {
public:
    Receiver(ReceivePCM receivePCM, WebViewSend send, QObject *mainContext)
        : m_receivePCM(std::move(receivePCM)), m_send(std::move(send)), m_mainContext(mainContext) {
    }

    // Capture thread.
    void receive(const CapturedAudio &audio) {
        if (audio.channels != 1 || audio.sampleRate != captureRate || !audio.isFloat ||
            audio.bitsPerSample != 32)
            return;
        if (!audio.data || audio.bytes < 1 || audio.bytes > maxBufferBytes)
            return;
        const QByteArray bytes(static_cast<const char *>(audio.data),
                               static_cast<qsizetype>(audio.bytes));
        {
            std::lock_guard lock(m_lock);
            if (m_cancelled)
                return;
        }
        const double frames = static_cast<double>(audio.bytes) / sizeof(float);
        const double time =
            audio.hostTime ? *audio.hostTime : HostClock::now() - frames / captureRate;
        if (m_receivePCM)
            m_receivePCM(bytes, time);

        std::lock_guard lock(m_lock);
        if (m_cancelled)
            return;
        // A slow page gets only the newest audio, never more than a quarter second behind.
        if (m_pending.size() + bytes.size() > maxBatchBytes)
            m_pending.clear();
        m_pending.append(bytes);
        if (m_busy)
            return;
        m_busy = true;
        // Posted under the lock, so that cancel() returns only once no post is under way.
        QMetaObject::invokeMethod(
            m_mainContext, [self = shared_from_this()] { sendLoop(self); }, Qt::QueuedConnection);
    }

    // Any thread: no more audio goes to either consumer after it returns (but for a
    // buffer already handed to the native one).
    void cancel() {
        std::lock_guard lock(m_lock);
        m_cancelled = true;
        m_pending.clear();
    }

    // Main thread: the next batch, or empty when the sender should end (it is no longer busy).
    QByteArray takeBatch() {
        std::lock_guard lock(m_lock);
        if (m_cancelled || m_pending.isEmpty()) {
            m_busy = false;
            return {};
        }
        return std::exchange(m_pending, {});
    }

    const WebViewSend &send() const { return m_send; }

private:
    ReceivePCM m_receivePCM;
    WebViewSend m_send;
    QObject *m_mainContext;
    std::mutex m_lock;
    bool m_busy = false;
    bool m_cancelled = false;
    QByteArray m_pending;
};

struct SystemAudioCapture::Started {
    std::shared_ptr<ApplicationCapture> capture;
    std::optional<QString> error;
    bool noSource = false;
};

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<AudioSystem> audioSystem,
                                       std::shared_ptr<ProcessTable> processes, int64_t selfPid,
                                       QObject *parent)
    : QObject(parent), m_audioSystem(std::move(audioSystem)),
      m_processes(processes ? std::move(processes) : ProcessTable::system()),
      m_selfPid(selfPid > 0 ? selfPid : QCoreApplication::applicationPid()),
      m_worker(std::make_unique<WorkerThread>(QStringLiteral("com.varnow.host.system-audio"))) {}

SystemAudioCapture::~SystemAudioCapture() {
    for (const auto &weak : m_receivers) {
        if (auto receiver = weak.lock())
            receiver->cancel();
    }
    if (m_capture)
        m_worker->runAndWait([capture = m_capture] { capture->stop(); });
    m_worker.reset();
}

void SystemAudioCapture::forgetCapture() {
    if (m_receiver)
        m_receiver->cancel();
    m_receiver.reset();
    m_capture.reset();
}

QCoro::Task<void> SystemAudioCapture::start(SystemAudioMode mode, QSet<QString> selected,
                                            ReceivePCM receivePCM, WebViewSend webViewSend) {
    const int64_t generation = ++m_generation;
    // A capture still held is stopped here rather than left running unseen.
    std::shared_ptr<ApplicationCapture> previous = m_capture;
    forgetCapture();

    auto receiver = std::make_shared<Receiver>(std::move(receivePCM), std::move(webViewSend), this);
    std::erase_if(m_receivers, [](const auto &weak) { return weak.expired(); });
    m_receivers.push_back(receiver);

    const bool onlySelected = mode == SystemAudioMode::selected;
    auto exclusions = std::make_shared<Exclusions>(m_processes, m_selfPid);
    ApplicationStreamFilter filter = [exclusions, onlySelected,
                                      selected](const ApplicationStream &stream) {
        if (exclusions->excludes(stream.processId))
            return false;
        return !onlySelected || selected.contains(applicationKey(stream));
    };

    QPointer<SystemAudioCapture> self(this);
    // The future is made apart from the co_await: GCC 12 destroys temporaries of a co_await
    // expression twice.
    QFuture<Started> starting = m_worker->run(
        [audio = m_audioSystem, previous, exclusions, onlySelected, selected, filter, receiver] {
            Started result;
            if (previous)
                previous->stop();
            const auto streams = audio->applicationStreams();
            if (!streams) {
                result.error = unavailableText();
                return result;
            }
            if (onlySelected) {
                // A chosen application counts while it runs, even before it opens a stream:
                // its streams are linked as they appear.
                const bool present =
                    std::any_of(selected.begin(), selected.end(), [&](const QString &key) {
                        const bool streaming =
                            std::any_of(streams->begin(), streams->end(), [&](const auto &stream) {
                                return applicationKey(stream) == key && filter(stream);
                            });
                        return streaming || exclusions->runsBinary(key);
                    });
                if (!present) {
                    result.noSource = true;
                    return result;
                }
            }
            std::unique_ptr<ApplicationCapture> capture = audio->createApplicationCapture(
                filter, [receiver](const CapturedAudio &buffer) { receiver->receive(buffer); });
            if (!capture) {
                result.error = QStringLiteral("Computer audio cannot be captured right now.");
                return result;
            }
            if (auto error = capture->start()) {
                result.error = *error;
                return result;
            }
            result.capture = std::move(capture);
            return result;
        });
    const Started started = co_await starting;

    if (!self) {
        if (started.capture)
            started.capture->stop();
        throw Cancelled();
    }
    if (started.noSource)
        throw NoSourceError();
    if (started.error)
        throw UserFacingError(*started.error);
    if (m_generation != generation) {
        receiver->cancel();
        QFuture<bool> stopping = m_worker->run([capture = started.capture] {
            capture->stop();
            return true;
        });
        co_await stopping;
        throw Cancelled();
    }
    m_capture = started.capture;
    m_receiver = receiver;
}

QCoro::Task<void> SystemAudioCapture::stop() {
    ++m_generation;
    std::shared_ptr<ApplicationCapture> capture = m_capture;
    forgetCapture();
    if (capture) {
        QFuture<bool> stopping = m_worker->run([capture] {
            capture->stop();
            return true;
        });
        co_await stopping;
    }
}

QCoro::Task<void> SystemAudioCapture::sendLoop(std::shared_ptr<Receiver> receiver) {
    for (;;) {
        const QByteArray batch = receiver->takeBatch();
        if (batch.isEmpty())
            co_return;
        try {
            QCoro::Task<void> sending = receiver->send()(QString::fromLatin1(batch.toBase64()));
            co_await sending;
        } catch (...) {
            // The page's failures are its own; the next batch still goes out.
        }
    }
}

QCoro::Task<QList<HostAudioDevice>> SystemAudioCapture::applications() {
    QFuture<std::optional<QList<HostAudioDevice>>> listing =
        m_worker->run([audio = m_audioSystem, processes = m_processes,
                       selfPid = m_selfPid]() -> std::optional<QList<HostAudioDevice>> {
            const auto streams = audio->applicationStreams();
            if (!streams)
                return std::nullopt;
            Exclusions exclusions(processes, selfPid);
            QList<HostAudioDevice> list;
            for (const ApplicationStream &stream : *streams) {
                const QString key = applicationKey(stream);
                if (key.isEmpty() || exclusions.excludes(stream.processId))
                    continue;
                const bool known = std::any_of(list.begin(), list.end(),
                                               [&](const auto &app) { return app.id == key; });
                if (!known)
                    list.append({key, stream.name.isEmpty() ? key : stream.name});
            }
            QCollator collator;
            collator.setCaseSensitivity(Qt::CaseInsensitive);
            std::stable_sort(list.begin(), list.end(), [&](const auto &a, const auto &b) {
                return collator.compare(a.name, b.name) < 0;
            });
            return list;
        });
    const auto listed = co_await listing;
    if (!listed)
        throw UserFacingError(unavailableText());
    co_return *listed;
}
