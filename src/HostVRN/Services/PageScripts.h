#pragma once

#include <QString>
#include <optional>

// The page scripts the application ships, by name (":/HostVRN/PageScripts/NAME.js").
namespace PageScripts {

// The script's text, with what it needs of the others before it; none when it (or what it
// needs) is missing or unreadable.
std::optional<QString> text(const QString &name);

// For the start of every document: a page that asks for a microphone without naming one
// captures the named one. None without a name.
std::optional<QString> chosenMicrophone(const QString &name);

} // namespace PageScripts
