#pragma once

#include <QByteArrayList>
#include <QString>
#include <QStringList>
#include <optional>

// Every entry of the environment and every word of the command line is judged before the
// application starts anything of Qt's or its web engine's: whoever starts the signed
// application must not choose code for it to load, a platform that shows its windows to
// others or an input plugin that takes input from them, or its web engine's switches.
namespace StartCheck {

struct Refusal {
    QString sentence; // naming the variable or word
    // False when a refused platform or input plugin was asked for: nothing of Qt's may start.
    bool mayShowWindow = true;
};

// What refuses this start; none when it may go on. arguments: the program's own, its name
// first. environment: every entry as it stands ("NAME=value"), repeats included.
std::optional<Refusal> refusal(const QStringList &arguments, const QByteArrayList &environment);

// The platforms of a desktop (and the offscreen one of the tests): what -platform and
// QT_QPA_PLATFORM may name, options after ':' aside.
bool desktopPlatform(const QString &name);

// Whether the place a path names, and every folder on the way to it, is root's alone: a file
// or folder that root owns and nobody else may write, or, where the path names nothing yet,
// the deepest folder that exists is one nobody else may write into. Relative paths are taken
// from the current folder.
bool rootsPlace(const QByteArray &path);

// Leaves in the environment only the variables of the session's own places (the display,
// the language, ...) and the platform: enough for a window that says why the start was
// refused, and nothing a refused start named (the platform aside, which is judged first).
void keepOnlySessionVariables();

} // namespace StartCheck
