/*
 * Stores secrets in the desktop keyring through QtKeychain jobs. Each operation builds a job with
 * makeJob, which the caller owns and which is deleted through the event loop. It then starts the
 * job and waits for it with run(), and reads the job's error and data.
 */
#include "Platform/Secrets/KeyringSecretStore.h"

#include <QCoro/QCoroSignal>
#include <QStringDecoder>
#include <memory>
#include <qt6keychain/keychain.h>

namespace {

struct JobDeleter {
    // The coroutine can resume from inside the job's finished signal, so the job is deleted later
    // by the event loop rather than during that emission.
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

template <typename JobType>
std::unique_ptr<JobType, JobDeleter> makeJob(const QString &service, const QString &account) {
    std::unique_ptr<JobType, JobDeleter> job(new JobType(service));
    // Auto-delete is off, so the unique_ptr alone owns the job.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

// QtKeychain queues its jobs, so they finish in the order they were started.
QCoro::Task<> run(QKeychain::Job *job) {
    // The flag catches a job that finishes inside start(); awaiting the signal after that would
    // never resume.
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, job, [&finished] { finished = true; });
    job->start();
    if (!finished) {
        auto signal = qCoro(job, &QKeychain::Job::finished);
        co_await signal;
    }
}

} // namespace

QCoro::Task<SecretStore::Status> KeyringSecretStore::write(QString service, QString account,
                                                           QByteArray secret) {
    auto job = makeJob<QKeychain::WritePasswordJob>(service, account);
    // Text is kept as UTF-8 text in the keyring; other bytes in the library's binary form.
    QStringDecoder decoder(QStringDecoder::Utf8);
    // Example: the bytes "abc" are valid UTF-8 and are stored as text, while bytes with an invalid
    // sequence are stored as binary data.
    const QString text = decoder(secret);
    if (decoder.hasError())
        job->setBinaryData(secret);
    else
        job->setTextData(text);
    QCoro::Task<> running = run(job.get());
    co_await running;
    if (job->error() == QKeychain::NoError)
        co_return Status{};
    co_return Status{int(job->error()), job->errorString()};
}

QCoro::Task<std::optional<QByteArray>> KeyringSecretStore::read(QString service, QString account) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(service, account);
    QCoro::Task<> running = run(job.get());
    co_await running;
    // Any error, a missing entry included, gives nullopt.
    if (job->error() != QKeychain::NoError)
        co_return std::nullopt;
    co_return job->binaryData();
}

QCoro::Task<> KeyringSecretStore::remove(QString service, QString account) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(service, account);
    QCoro::Task<> running = run(job.get());
    // The job's error is not checked.
    co_await running;
}
