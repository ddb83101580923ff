#pragma once

#include <QIcon>

// The desktop theme's icon when it has one, else the one shipped with the application.
namespace Icons {
QIcon server();
QIcon list();
QIcon sliders();
QIcon refresh();
QIcon phone();
// The application icon; null when the resource is missing.
QIcon application();
} // namespace Icons
