#include "StartCheck.h"

#include "CodeIntegrity/RootOwner.h"
#include "EngineSwitches.h"

#include <QRegularExpression>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Variables that name the user's own places for what is no code: the session, its sockets,
// its folders, its language. Taken whatever they name. Every other variable is taken only
// while each place it names is root's: which variable some library reads a folder of code
// from cannot be listed, but none of them loads code that root did not put there then.
const char *const userPlaceVariables[] = {
    "HOME", "PWD", "OLDPWD", "TMPDIR", "USER", "LOGNAME", "SHELL",
    // Programs it starts run in processes of their own.
    "PATH", "MAIL", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "ICEAUTHORITY", "SESSION_MANAGER",
    "DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK", "GNOME_KEYRING_CONTROL", "PIPEWIRE_RUNTIME_DIR",
    "PIPEWIRE_REMOTE", "PULSE_RUNTIME_PATH", "PULSE_SERVER", "TZ", "LANG", "LANGUAGE",
    // What started it: the shell's and sudo's notes of the command, the terminal.
    "_", "SUDO_COMMAND", "GPG_TTY",
    // What desktop sessions set for their own data (no code is read from these): the wallet's
    // and agents' sockets, the login's ticket cache, themes, the launcher's desktop entry.
    "PAM_KWALLET5_LOGIN", "PAM_KWALLET_LOGIN", "GPG_AGENT_INFO", "KRB5CCNAME", "GTK_RC_FILES",
    "GTK2_RC_FILES", "XCURSOR_PATH", "GIO_LAUNCHED_DESKTOP_FILE", "BAMF_DESKTOP_FILE_HINT",
    "MEMORY_PRESSURE_WATCH"};
// The same for every variable whose name begins so: the session's base folders, the locale.
const char *const userPlacePrefixes[] = {"XDG_", "LC_"};

const char *const platformVariable = "QT_QPA_PLATFORM";
const char *const inputPluginsVariable = "QT_QPA_GENERIC_PLUGINS";
// Qt's input plugins a start may ask for: a desktop's platform brings the desktop's input and
// needs none (Qt's own are for machines without a desktop, and one takes touches from the
// network); the install test drives the application through one of its own, which loads
// only from a plugin folder root's alone.
const char *const inputPlugins[] = {"hostvrn-test-driver"};

bool userPlaceVariable(const QByteArray &name) {
    for (const char *variable : userPlaceVariables)
        if (name == variable)
            return true;
    for (const char *prefix : userPlacePrefixes)
        if (name.startsWith(prefix))
            return true;
    return false;
}

QString platformSentence(const QString &name, const QString &where) {
    return QStringLiteral("The platform \"%1\" in %2 is not a desktop's: HostVRN shows its "
                          "windows only on the desktop it runs on (xcb or wayland). Start it "
                          "without it.")
        .arg(name, where);
}

QString placeSentence(const QString &what, const QString &place) {
    return QStringLiteral("%1 names %2, which others than root may change: code loaded from "
                          "there would run inside HostVRN. Start HostVRN without %1.")
        .arg(what, place);
}

// The platform one word names: its options after ':' are the platform's own.
std::optional<QString> refusedPlatform(const QString &value, const QString &where) {
    // QT_QPA_PLATFORM may list platforms to try in turn.
    for (const QString &entry : value.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        if (!StartCheck::desktopPlatform(name))
            return platformSentence(name, where);
    }
    return std::nullopt;
}

// The input plugins one word names (',' between them; options after ':' are the plugin's).
std::optional<QString> refusedInputPlugin(const QString &value, const QString &where) {
    for (const QString &entry : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        bool taken = false;
        for (const char *plugin : inputPlugins)
            taken = taken || name == QLatin1String(plugin);
        if (!taken)
            return QStringLiteral("The input plugin \"%1\" in %2 is not a desktop's: HostVRN "
                                  "takes input only from the desktop it runs on. Start it "
                                  "without it.")
                .arg(name, where);
    }
    return std::nullopt;
}

// The places a value names: every piece between separators that holds a '/' (from the root
// folder, the current one, when it is relative). A value that names none is no path,
// whatever it is for: a bare name is looked up in the system's own folders, or in "/".
std::optional<QByteArray> unprotectedPlace(const QByteArray &value) {
    static const QRegularExpression separators(QStringLiteral("[:;,=\\s]+"));
    const QString text = QString::fromLocal8Bit(value);
    for (QString piece : text.split(separators, Qt::SkipEmptyParts)) {
        while (piece.startsWith(QLatin1String("//")))
            piece.remove(0, 1); // what "file://" leaves
        const QByteArray path = piece.toLocal8Bit();
        if (path.contains('/') && !StartCheck::rootsPlace(path))
            return path;
    }
    return std::nullopt;
}

// Root owns it and nobody else may write it; a sticky folder others may write into still
// keeps what root put there.
bool rootsAlone(const struct stat &st) {
    if (S_ISLNK(st.st_mode))
        return st.st_uid == hostvrn::integrity::rootOwnerUid(); // a link's mode means nothing
    const bool othersWrite = st.st_mode & (S_IWGRP | S_IWOTH);
    return st.st_uid == hostvrn::integrity::rootOwnerUid() &&
           (!othersWrite || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)));
}

// Every step of `path` (absolute, as given: links are looked at, not followed, at its end).
bool everyStepRoots(const std::string &path) {
    std::string step;
    std::size_t at = 0;
    struct stat st {};
    if (::lstat("/", &st) != 0 || !rootsAlone(st))
        return false;
    struct stat last = st;
    while (at < path.size()) {
        const std::size_t next = path.find('/', at + 1);
        step = path.substr(0, next);
        at = next == std::string::npos ? path.size() : next;
        if (step.empty() || step.back() == '/')
            continue;
        if (::lstat(step.c_str(), &st) != 0) {
            // Nothing there yet, or nothing this process may look at: whoever may write the
            // folder above may put it there.
            return (errno == ENOENT || errno == EACCES) && S_ISDIR(last.st_mode) &&
                   !(last.st_mode & (S_IWGRP | S_IWOTH));
        }
        if (!rootsAlone(st))
            return false;
        last = st;
    }
    return true;
}

} // namespace

namespace StartCheck {

bool desktopPlatform(const QString &name) {
    static const QStringList desktop{QStringLiteral("xcb"), QStringLiteral("wayland"),
                                     QStringLiteral("wayland-egl"), QStringLiteral("offscreen")};
    // An empty name is Qt's own choice, which is a desktop's.
    return name.isEmpty() || desktop.contains(name);
}

bool rootsPlace(const QByteArray &path) {
    std::string absolute = path.toStdString();
    if (absolute.empty())
        return false;
    if (absolute.front() != '/') {
        char here[PATH_MAX];
        if (!::getcwd(here, sizeof here))
            return false;
        absolute = std::string(here) + "/" + absolute;
    }
    if (!everyStepRoots(absolute))
        return false;
    // Where its links lead: the part that exists, resolved, and the rest as given.
    std::string existing = absolute, rest;
    char real[PATH_MAX];
    while (!::realpath(existing.c_str(), real)) {
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES)
            return false;
        const std::size_t slash = existing.find_last_of('/');
        rest = existing.substr(slash) + rest;
        existing.resize(slash == 0 ? 1 : slash);
    }
    const std::string resolved = std::string(real) == "/" ? rest : real + rest;
    return everyStepRoots(resolved.empty() ? "/" : resolved);
}

std::optional<Refusal> refusal(const QStringList &arguments, const QByteArrayList &environment) {
    // The platform first: a refused one is not to be started even to say so.
    const QString commandLine = QStringLiteral("the command line");
    for (const QByteArray &entry : environment) {
        const QString value = QString::fromLocal8Bit(entry.mid(entry.indexOf('=') + 1));
        if (entry.startsWith(QByteArray(platformVariable) + '=')) {
            if (const auto platform = refusedPlatform(value, QLatin1String(platformVariable)))
                return Refusal{*platform, false};
        } else if (entry.startsWith(QByteArray(inputPluginsVariable) + '=')) {
            if (const auto input = refusedInputPlugin(value, QLatin1String(inputPluginsVariable)))
                return Refusal{*input, false};
        }
    }
    // Qt takes "-platform NAME" and "--platform NAME", input plugins from "-plugin NAME" and
    // the folder of its platforms from "-platformpluginpath"; the "=" forms are judged too.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QString word = arguments.at(i);
        if (word.startsWith(QLatin1String("--")))
            word.remove(0, 1);
        const QString option = word.section(QLatin1Char('='), 0, 0);
        if (option != QLatin1String("-platform") && option != QLatin1String("-plugin") &&
            option != QLatin1String("-platformpluginpath"))
            continue;
        const bool joined = word.contains(QLatin1Char('='));
        const QString value = joined ? word.section(QLatin1Char('='), 1)
                                     : (i + 1 < arguments.size() ? arguments.at(++i) : QString());
        if (option == QLatin1String("-platform")) {
            if (const auto platform = refusedPlatform(value, commandLine))
                return Refusal{*platform, false};
        } else if (option == QLatin1String("-plugin")) {
            if (const auto input = refusedInputPlugin(value, commandLine))
                return Refusal{*input, false};
        } else if (!rootsPlace(value.toLocal8Bit())) {
            return Refusal{placeSentence(QStringLiteral("-platformpluginpath"), value), false};
        }
    }
    if (const auto engine = EngineSwitches::refusal(arguments, environment))
        return Refusal{*engine};
    for (const QByteArray &entry : environment) {
        const qsizetype equals = entry.indexOf('=');
        if (equals < 0)
            continue; // no one reads an entry without '='
        const QByteArray name = entry.left(equals);
        const QByteArray value = entry.mid(equals + 1);
        if (userPlaceVariable(name))
            continue;
        if (const auto place = unprotectedPlace(value))
            return Refusal{
                placeSentence(QString::fromLocal8Bit(name), QString::fromLocal8Bit(*place))};
    }
    return std::nullopt;
}

void keepOnlySessionVariables() {
    for (const QByteArray &entry : EngineSwitches::processEnvironment()) {
        const QByteArray name = entry.left(entry.indexOf('='));
        if (!userPlaceVariable(name) && name != platformVariable)
            ::unsetenv(name.constData());
    }
}

} // namespace StartCheck
