#pragma once

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QThread>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

// One thread that runs work items in the order they were given, for blocking calls into
// the platform layer that the main thread must not wait on.
//
// Work still queued when the thread goes is dropped, and its future then ends with the
// owner's own "dropped" exception instead of a result: a future that finishes without a
// result must never reach a co_await, which reads the result. Work results are plain
// values: a result lives as long as any copy of its future, so it must never own what
// the owner takes down.
class WorkerThread {
public:
    using DroppedError = std::function<std::exception_ptr()>;

    explicit WorkerThread(const QString &name, DroppedError dropped = defaultDropped())
        : m_dropped(std::make_shared<const DroppedError>(std::move(dropped))) {
        m_thread.setObjectName(name);
        m_context = new QObject();
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread.start();
    }
    // The item running finishes first; queued items end with the dropped error.
    ~WorkerThread() {
        m_closing->store(true);
        m_thread.quit();
        m_thread.wait();
    }
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    // Queues work; the future carries its result (work must return a value).
    template <typename Work> QFuture<std::invoke_result_t<Work>> run(Work work) {
        using Result = std::invoke_result_t<Work>;
        auto item = std::make_shared<Item<Result>>(m_dropped);
        QFuture<Result> future = item->promise.future();
        QMetaObject::invokeMethod(
            m_context,
            [item, closing = m_closing, work = std::move(work)]() mutable {
                if (closing->load())
                    return; // the item's end reports it dropped
                try {
                    item->promise.addResult(work());
                } catch (...) {
                    item->promise.setException(std::current_exception());
                }
                item->promise.finish();
            },
            Qt::QueuedConnection);
        return future;
    }

    // Runs work on the thread and waits for it.
    template <typename Work> void runAndWait(Work work) {
        QMetaObject::invokeMethod(m_context, std::move(work), Qt::BlockingQueuedConnection);
    }

private:
    // A queued item's promise: when the item goes without having run, its future ends with
    // the dropped error rather than as cancelled without a result.
    template <typename Result> struct Item {
        explicit Item(std::shared_ptr<const DroppedError> dropped) : dropped(std::move(dropped)) {
            promise.start();
        }
        ~Item() {
            if (promise.future().isFinished())
                return;
            promise.setException((*dropped)());
            promise.finish();
        }
        Item(const Item &) = delete;
        Item &operator=(const Item &) = delete;

        QPromise<Result> promise;
        std::shared_ptr<const DroppedError> dropped;
    };

    static DroppedError defaultDropped() {
        return [] { return std::make_exception_ptr(std::runtime_error("work dropped")); };
    }

    std::shared_ptr<const DroppedError> m_dropped;
    std::shared_ptr<std::atomic<bool>> m_closing = std::make_shared<std::atomic<bool>>(false);
    QThread m_thread;
    QObject *m_context = nullptr;
};
