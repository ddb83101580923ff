#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <type_traits>

// A serial queue on one worker thread: jobs run one at a time in the order given, off the
// main thread. A job's result or exception reaches the caller through the returned
// future, which a coroutine on the main thread can co_await. The destructor waits for
// queued jobs to finish. A result lives as long as any copy of its future, and an awaited
// future's watcher is deleted only by a later event loop: return plain values, never
// owners of resources.
class SerialWorkQueue {
public:
    SerialWorkQueue() {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1);
    }
    ~SerialWorkQueue() { m_pool.waitForDone(); }
    SerialWorkQueue(const SerialWorkQueue &) = delete;
    SerialWorkQueue &operator=(const SerialWorkQueue &) = delete;

    template <typename Job> auto run(Job job) -> QFuture<std::invoke_result_t<Job &>> {
        using Result = std::invoke_result_t<Job &>;
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        promise->start();
        m_pool.start([promise, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    job();
                } else {
                    promise->addResult(job());
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

private:
    QThreadPool m_pool;
};
