#pragma once

#include <QJsonValue>
#include <QString>
#include <memory>

class HostLineSession;

namespace SessionCommands {

// Runs one page command of a session without waiting for it, as the views' buttons do:
// the session lives until the command ends, whatever happens to the view.
void perform(std::shared_ptr<HostLineSession> session, QString action,
             QJsonValue value = QString());

} // namespace SessionCommands
