#include "StartCheck.h"

#include "CodeIntegrity/StartEnvironment.h"
#include "EngineSwitches.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

namespace integrity = hostvrn::integrity;

// Variables that name the user's own places for what is no code: the session, its sockets,
// its folders, its language. Kept whatever they name. Every other variable is kept only while
// each place it names is root's: which variable some library reads a folder of code from
// cannot be listed, so one that names another place is removed before any library reads it.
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

bool userPlaceVariable(std::string_view name) {
    for (const char *variable : userPlaceVariables)
        if (name == variable)
            return true;
    for (const char *prefix : userPlacePrefixes)
        if (name.substr(0, std::strlen(prefix)) == prefix)
            return true;
    return false;
}

// What atFirstStep() noted.
struct FirstStep {
    bool taken = false;
    std::string startFolder;
    std::vector<std::string> given;
    std::vector<std::string> removed;
};

FirstStep &firstStep() {
    static FirstStep step;
    return step;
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

// Whether a value names a place others than root may change: a piece between separators
// that holds a '/' (a relative one taken both from the start folder and from "/", where
// libraries read it once main has moved there). A value that names none is no path, whatever
// it is for: a bare name is looked up in the system's own folders, or in "/".
bool namesPlaceOthersMayChange(std::string_view value, const std::string &startFolder) {
    const auto separator = [](char c) {
        return c == ':' || c == ';' || c == ',' || c == '=' || c == ' ' || c == '\t' || c == '\n' ||
               c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t at = 0;
    while (at < value.size()) {
        while (at < value.size() && separator(value[at]))
            ++at;
        std::size_t end = at;
        while (end < value.size() && !separator(value[end]))
            ++end;
        std::string piece(value.substr(at, end - at));
        at = end;
        while (piece.rfind("//", 0) == 0)
            piece.erase(0, 1); // what "file://" leaves
        if (piece.find('/') == std::string::npos)
            continue;
        if (!integrity::rootsPlace(piece, startFolder) || !integrity::rootsPlace(piece, "/"))
            return true;
    }
    return false;
}

} // namespace

namespace StartCheck {

bool desktopPlatform(const QString &name) {
    static const QStringList desktop{QStringLiteral("xcb"), QStringLiteral("wayland"),
                                     QStringLiteral("wayland-egl"), QStringLiteral("offscreen")};
    // An empty name is Qt's own choice, which is a desktop's.
    return name.isEmpty() || desktop.contains(name);
}

std::optional<Refusal> refusal(const QStringList &arguments, const QByteArrayList &environment,
                               const std::string &startFolder) {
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
        } else if (!integrity::rootsPlace(value.toLocal8Bit().toStdString(), "/")) {
            return Refusal{placeSentence(QStringLiteral("-platformpluginpath"), value), false};
        }
    }
    if (const auto engine = EngineSwitches::refusal(arguments, environment))
        return Refusal{*engine};
    // The loader read its variables before the first step, from the folder it was started in:
    // only a refusal keeps their code out of the signed application.
    std::vector<std::string> entries;
    for (const QByteArray &entry : environment)
        entries.push_back(entry.toStdString());
    const std::vector<integrity::LoaderPlace> places =
        integrity::loaderPlacesOthersMayChange(entries, startFolder);
    if (!places.empty()) {
        std::string without = "env";
        for (const integrity::LoaderPlace &place : places)
            without += " -u " + place.variable;
        without += places.size() == 1
                       ? " hostvrn; and take it out of the file that sets it (such as ~/.profile)."
                       : " hostvrn; and take them out of the files that set them (such as "
                         "~/.profile).";
        return Refusal{
            QString::fromStdString(integrity::loaderRefusal(places, "HostVRN", without))};
    }
    return std::nullopt;
}

void keepOnlySessionVariables() {
    for (const QByteArray &entry : EngineSwitches::processEnvironment()) {
        const QByteArray name = entry.left(entry.indexOf('='));
        if (!userPlaceVariable(name.toStdString()) && name != platformVariable)
            ::unsetenv(name.constData());
    }
}

void atFirstStep(char **environment) {
    FirstStep &step = firstStep();
    if (step.taken)
        return;
    step.taken = true;
    step.startFolder = integrity::currentFolder();
    if (!environment)
        environment = environ;
    for (char **entry = environment; entry && *entry; ++entry)
        step.given.emplace_back(*entry);
    for (const std::string &entry : step.given) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos)
            continue; // no one reads an entry without '='
        const std::string name = entry.substr(0, equals);
        if (userPlaceVariable(name) || integrity::loaderVariable(name))
            continue;
        bool listed = false;
        for (const std::string &removed : step.removed)
            listed = listed || removed == name;
        if (!listed &&
            namesPlaceOthersMayChange(std::string_view(entry).substr(equals + 1), step.startFolder))
            step.removed.push_back(name);
    }
    if (step.removed.empty())
        return;
    // In place, as unsetenv does: libc takes this very block as its environment only after
    // the first step.
    char **kept = environment;
    for (char **entry = environment; *entry; ++entry) {
        const std::string_view text(*entry);
        bool removed = false;
        for (const std::string &name : step.removed)
            removed = removed || (text.size() > name.size() &&
                                  text.substr(0, name.size()) == name && text[name.size()] == '=');
        if (!removed)
            *kept++ = *entry;
    }
    *kept = nullptr;
}

QByteArrayList givenEnvironment() {
    const FirstStep &step = firstStep();
    if (!step.taken)
        return EngineSwitches::processEnvironment();
    QByteArrayList entries;
    for (const std::string &entry : step.given)
        entries.append(QByteArray::fromStdString(entry));
    return entries;
}

std::string startFolder() {
    const FirstStep &step = firstStep();
    return step.taken ? step.startFolder : integrity::currentFolder();
}

QString removedSentence() {
    const std::vector<std::string> &removed = firstStep().removed;
    if (removed.empty())
        return {};
    return QStringLiteral("%1 %2 left out of HostVRN's environment: %3 others than root may "
                          "change.")
        .arg(QString::fromStdString(integrity::listed(removed)),
             removed.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"),
             removed.size() == 1 ? QStringLiteral("it names a place")
                                 : QStringLiteral("they name places"));
}

} // namespace StartCheck
