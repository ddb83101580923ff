#pragma once

#include "StartCheck.h"

#include <QByteArrayList>
#include <QString>
#include <QStringList>

// The pages' web engine takes switches from the environment and from the command line. The
// application chooses them itself: a switch that would open its pages, or their traffic, to
// another program (a debugging port, a proxy, resolver rules, certificate overrides, a key
// log, a wrapper around the engine's processes) is refused before the engine starts, since
// whoever starts the application could otherwise hand its signed-in pages to any local user.
namespace EngineSwitches {

// Every switch, variable and word that refuses this start, and where it came from; empty when
// the start may go on. arguments: the program's own, the program's name first. environment:
// every entry of the process's environment as it stands ("NAME=value"), repeats included.
StartCheck::Reasons refusal(const QStringList &arguments, const QByteArrayList &environment);

// Every entry of this process's environment, in order.
QByteArrayList processEnvironment();

// The application's own switch, added after whatever the start was given.
void add(const QByteArray &engineSwitch);

} // namespace EngineSwitches
