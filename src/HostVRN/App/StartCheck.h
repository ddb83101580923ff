#pragma once

#include <QByteArrayList>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>

// Every entry of the environment and every word of the command line is judged before the
// application starts anything of Qt's or its web engine's: whoever starts the signed
// application must not choose code for it to load, a platform that shows its windows to
// others or an input plugin that takes input from them, or its web engine's switches.
namespace StartCheck {

// The process's first step after its seal, before any library's initialisers: notes the
// folder it was started in and the environment as it was given, then removes from the
// environment every variable that names a place others than root may change, but the
// session's own and the loader's (which refusal() judges). environment: the block the
// process was started with, which libc takes as its own only after this step (none: libc's,
// later on). Plain C++: nothing of Qt's has started. Takes effect once.
void atFirstStep(char **environment);

// The environment as the process was given it, before atFirstStep() removed anything (the
// process's own environment when atFirstStep() has not run).
QByteArrayList givenEnvironment();
// The folder the process was started in; empty when it could not be told.
std::string startFolder();
// The log line that names the variables atFirstStep() removed (never their values, which may
// be secret); empty when none was removed.
QString removedSentence();

// What one rule found against a start, gathered with every other rule's before it is said.
struct Reasons {
    QStringList sentences; // each naming what refused the start and where it came from
    QStringList variables; // to start without, once each, in the order found
    QStringList words;     // of the command line, to start without

    void refuse(const QString &sentence, const QString &variable, const QString &word = {});
    void add(const Reasons &other);
};

// "A", "A and B", "A, B and C".
QString listed(const QStringList &items);

struct Refusal {
    // Every variable and word that refused the start, and one way to start without them all.
    QString sentence;
    // False when a refused platform or input plugin was asked for: nothing of Qt's may start.
    bool mayShowWindow = true;
};

// What refuses this start, every rule judged; none when it may go on. arguments: the
// program's own, its name first. environment: every entry as it was given ("NAME=value"),
// repeats included. startFolder: where the dynamic loader took relative entries of its
// variables from.
std::optional<Refusal> refusal(const QStringList &arguments, const QByteArrayList &environment,
                               const std::string &startFolder);

// The platforms of a desktop (and the offscreen one of the tests): what -platform and
// QT_QPA_PLATFORM may name, options after ':' aside.
bool desktopPlatform(const QString &name);

// Leaves in the environment only the variables of the session's own places (the display,
// the language, ...) and the platform: enough for a window that says why the start was
// refused, and nothing a refused start named (the platform aside, which is judged first).
void keepOnlySessionVariables();

} // namespace StartCheck
