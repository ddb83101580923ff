#pragma once

#include <QIcon>

// The desktop theme's icon when it has one, else the one shipped with the application.
namespace Icons {
QIcon server();
QIcon list();
QIcon sliders();
QIcon refresh();
QIcon phone();
QIcon phoneConnected();
QIcon hangUp();
QIcon microphone();
QIcon microphoneMuted();
QIcon console();
QIcon video();
QIcon waveform();
QIcon timer();
// The application icon; null when the resource is missing.
QIcon application();

enum class Tint { green, secondary };
// The icon drawn in one colour, as a status symbol.
QIcon tinted(const QIcon &icon, Tint tint);
} // namespace Icons
