#pragma once

#include <QString>
#include <functional>

// Opens an application window by its identifier ("about", "dump-delay-settings", ...),
// bringing it forward when it is already open.
using OpenWindowAction = std::function<void(const QString &identifier)>;
