/*
 * Starts a HostLineSession operation from a view without awaiting it. Each public function calls a
 * coroutine that takes the shared_ptr by value. The coroutine frame therefore owns a reference to
 * the session until the awaited operation finishes, and the task returned to the caller is not
 * awaited.
 */
#include "SessionCommands.h"

#include "Services/HostLineSession.h"

namespace {

// Parameters are taken by value because the coroutine frame keeps them. References to the caller's
// objects could dangle once the coroutine suspends.
QCoro::Task<> run(std::shared_ptr<HostLineSession> session, QString action, QJsonValue value,
                  bool playMicSample) {
    co_await session->perform(std::move(action), std::move(value), playMicSample);
}

QCoro::Task<> runSystemAudio(std::shared_ptr<HostLineSession> session, SystemAudioMode mode,
                             QSet<QString> selected) {
    co_await session->setSystemAudio(mode, std::move(selected));
}

QCoro::Task<> runLoadAudioApps(std::shared_ptr<HostLineSession> session) {
    co_await session->loadAudioApps();
}

} // namespace

namespace SessionCommands {

void perform(std::shared_ptr<HostLineSession> session, QString action, QJsonValue value,
             bool playMicSample) {
    QCoro::Task<> running =
        run(std::move(session), std::move(action), std::move(value), playMicSample);
    Q_UNUSED(running);
}

void setSystemAudio(std::shared_ptr<HostLineSession> session, SystemAudioMode mode,
                    QSet<QString> selected) {
    QCoro::Task<> running = runSystemAudio(std::move(session), mode, std::move(selected));
    Q_UNUSED(running);
}

void loadAudioApps(std::shared_ptr<HostLineSession> session) {
    QCoro::Task<> running = runLoadAudioApps(std::move(session));
    Q_UNUSED(running);
}

} // namespace SessionCommands
