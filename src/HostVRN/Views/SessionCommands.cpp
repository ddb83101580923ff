#include "SessionCommands.h"

#include "Services/HostLineSession.h"

namespace {

QCoro::Task<> run(std::shared_ptr<HostLineSession> session, QString action, QJsonValue value) {
    co_await session->perform(std::move(action), std::move(value), false);
}

} // namespace

namespace SessionCommands {

void perform(std::shared_ptr<HostLineSession> session, QString action, QJsonValue value) {
    QCoro::Task<> running = run(std::move(session), std::move(action), std::move(value));
    Q_UNUSED(running);
}

} // namespace SessionCommands
