#include "Services/SystemAudioCapture.h"

#include "Platform/Audio/AudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Process/OwnProcesses.h"
#include "Platform/Process/ProcessTable.h"
#include "Services/WorkerThread.h"

#include <QCollator>
#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <map>
#include <mutex>
#include <qcoro/qcorofuture.h>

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

// Captures that start jobs made, held until the main thread takes them: a job's result
// never owns one, so that a released SystemAudioCapture finds and stops every one.
class SystemAudioCapture::Handoff {
public:
    void put(int64_t generation, std::shared_ptr<ApplicationCapture> capture) {
        std::lock_guard lock(m_mutex);
        m_started[generation] = std::move(capture);
    }
    std::shared_ptr<ApplicationCapture> take(int64_t generation) {
        std::lock_guard lock(m_mutex);
        auto node = m_started.extract(generation);
        return node ? std::move(node.mapped()) : nullptr;
    }
    std::vector<std::shared_ptr<ApplicationCapture>> takeAll() {
        std::lock_guard lock(m_mutex);
        std::vector<std::shared_ptr<ApplicationCapture>> all;
        for (auto &[generation, capture] : m_started)
            all.push_back(std::move(capture));
        m_started.clear();
        return all;
    }

private:
    std::mutex m_mutex;
    std::map<int64_t, std::shared_ptr<ApplicationCapture>> m_started;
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

// What a start job reports: plain values only.
struct SystemAudioCapture::Outcome {
    std::optional<QString> error;
    bool noSource = false;
};

namespace {

// Never waits: a stream whose process is still being looked up is answered later.
ApplicationStreamFilter streamFilter(OwnProcesses *own, bool onlySelected, QSet<QString> selected) {
    return [own, onlySelected, selected = std::move(selected)](const ApplicationStream &stream) {
        if (onlySelected && !selected.contains(applicationKey(stream)))
            return StreamChoice::skip;
        switch (own->check(stream.processId)) {
        case OwnProcesses::Answer::ours:
            return StreamChoice::skip;
        case OwnProcesses::Answer::notOurs:
            return StreamChoice::link;
        case OwnProcesses::Answer::unknown:
            break;
        }
        return StreamChoice::later;
    };
}

// Worker thread. A chosen application counts while it runs, even before it opens a stream:
// its streams are linked as they appear.
bool selectionPresent(const QSet<QString> &selected, const std::vector<ApplicationStream> &streams,
                      ProcessTable &processes, OwnProcesses &own) {
    const auto streaming = [&](const QString &key) {
        return std::any_of(streams.begin(), streams.end(), [&](const ApplicationStream &stream) {
            return applicationKey(stream) == key && !own.isOurs(stream.processId);
        });
    };
    if (std::any_of(selected.begin(), selected.end(), streaming))
        return true;
    const std::vector<ProcessInfo> running = processes.processes();
    return std::any_of(running.begin(), running.end(), [&](const ProcessInfo &process) {
        return std::any_of(selected.begin(), selected.end(),
                           [&](const QString &key) { return process.binaries.contains(key); }) &&
               !own.isOurs(process.pid);
    });
}

} // namespace

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<AudioSystem> audioSystem,
                                       std::shared_ptr<ProcessTable> processes, int64_t selfPid,
                                       QObject *parent)
    : QObject(parent), m_audioSystem(std::move(audioSystem)),
      m_processes(processes ? std::move(processes) : ProcessTable::system()),
      m_selfPid(selfPid > 0 ? selfPid : QCoreApplication::applicationPid()),
      m_own(std::make_unique<OwnProcesses>(m_processes, m_selfPid)),
      m_handoff(std::make_shared<Handoff>()),
      m_worker(std::make_unique<WorkerThread>(QStringLiteral("com.varnow.host.system-audio"), [] {
          return std::make_exception_ptr(Cancelled());
      })) {}

SystemAudioCapture::~SystemAudioCapture() {
    for (const auto &weak : m_receivers) {
        if (auto receiver = weak.lock())
            receiver->cancel();
    }
    // The job under way finishes; queued ones end with Cancelled. Whatever the jobs
    // started is then in the handoff.
    m_worker.reset();
    std::vector<std::shared_ptr<ApplicationCapture>> left = m_handoff->takeAll();
    if (m_capture)
        left.push_back(std::exchange(m_capture, {}));
    for (const auto &capture : left)
        capture->stop();
    left.clear();
    // Last: the stopped captures' filters no longer ask it.
    m_own.reset();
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

    // Pids are reused: each capture judges processes afresh.
    m_own->forget();
    const bool onlySelected = mode == SystemAudioMode::selected;
    QPointer<SystemAudioCapture> self(this);
    // The future is made apart from the co_await: GCC 12 destroys temporaries of a co_await
    // expression twice.
    QFuture<Outcome> starting = m_worker->run(
        [audio = m_audioSystem, processes = m_processes, own = m_own.get(), handoff = m_handoff,
         previous = std::move(previous), generation, onlySelected, selected, receiver]() mutable {
            Outcome outcome;
            if (previous)
                previous->stop();
            previous.reset();
            const auto streams = audio->applicationStreams();
            if (!streams) {
                outcome.error = unavailableText();
                return outcome;
            }
            // The streams present now are judged here, so they link at once.
            for (const ApplicationStream &stream : *streams)
                own->isOurs(stream.processId);
            if (onlySelected && !selectionPresent(selected, *streams, *processes, *own)) {
                outcome.noSource = true;
                return outcome;
            }
            std::shared_ptr<ApplicationCapture> capture = audio->createApplicationCapture(
                streamFilter(own, onlySelected, selected),
                [receiver](const CapturedAudio &buffer) { receiver->receive(buffer); });
            if (!capture) {
                outcome.error = QStringLiteral("Computer audio cannot be captured right now.");
                return outcome;
            }
            own->setFound([weak = std::weak_ptr(capture)] {
                if (auto running = weak.lock())
                    running->reconsider();
            });
            if (auto error = capture->start()) {
                outcome.error = *error;
                return outcome;
            }
            handoff->put(generation, std::move(capture));
            return outcome;
        });
    const Outcome outcome = co_await starting;

    if (!self)
        throw Cancelled(); // the released object stopped what the job started
    std::shared_ptr<ApplicationCapture> capture = m_handoff->take(generation);
    if (outcome.noSource)
        throw NoSourceError();
    if (outcome.error)
        throw UserFacingError(*outcome.error);
    if (m_generation != generation) {
        receiver->cancel();
        // The job holds the only reference: dropped, it still stops the capture as it goes.
        QFuture<bool> stopping = m_worker->run([capture = std::move(capture)] {
            capture->stop();
            return true;
        });
        co_await stopping;
        throw Cancelled();
    }
    m_capture = std::move(capture);
    m_receiver = receiver;
}

QCoro::Task<void> SystemAudioCapture::stop() {
    ++m_generation;
    std::shared_ptr<ApplicationCapture> capture = m_capture;
    forgetCapture();
    if (!capture)
        co_return;
    QFuture<bool> stopping = m_worker->run([capture = std::move(capture)] {
        capture->stop();
        return true;
    });
    try {
        co_await stopping;
    } catch (const Cancelled &) {
        // Released meanwhile: the capture went with the worker's queue.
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
    QFuture<std::optional<QList<HostAudioDevice>>> listing = m_worker->run(
        [audio = m_audioSystem, own = m_own.get()]() -> std::optional<QList<HostAudioDevice>> {
            const auto streams = audio->applicationStreams();
            if (!streams)
                return std::nullopt;
            QList<HostAudioDevice> list;
            for (const ApplicationStream &stream : *streams) {
                const QString key = applicationKey(stream);
                if (key.isEmpty() || own->isOurs(stream.processId))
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
