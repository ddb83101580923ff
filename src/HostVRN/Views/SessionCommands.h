#pragma once

#include "Models/SystemAudioMode.h"

#include <QJsonValue>
#include <QSet>
#include <QString>
#include <memory>

class HostLineSession;

// A session's operations started without waiting for them, as the views' controls do: the
// session lives until the operation ends, whatever happens to the view.
namespace SessionCommands {

void perform(std::shared_ptr<HostLineSession> session, QString action, QJsonValue value = QString(),
             bool playMicSample = false);
void setSystemAudio(std::shared_ptr<HostLineSession> session, SystemAudioMode mode,
                    QSet<QString> selected);
void loadAudioApps(std::shared_ptr<HostLineSession> session);

} // namespace SessionCommands
