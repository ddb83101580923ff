#include "StartCheck.h"

#include "CodeIntegrity/StartEnvironment.h"
#include "EngineSwitches.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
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

// The platforms of a value that are not a desktop's (QT_QPA_PLATFORM may list platforms to
// try in turn, ';' between them); options after ':' are the platform's own.
QStringList refusedPlatforms(const QString &value) {
    QStringList refused;
    for (const QString &entry : value.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        if (!StartCheck::desktopPlatform(name))
            refused.append(name);
    }
    return refused;
}

// The input plugins a value names (',' between them; options after ':' are the plugin's)
// that a start may not ask for.
QStringList refusedInputPlugins(const QString &value) {
    QStringList refused;
    for (const QString &entry : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        bool taken = false;
        for (const char *plugin : inputPlugins)
            taken = taken || name == QLatin1String(plugin);
        if (!taken)
            refused.append(name);
    }
    return refused;
}

// Every platform and input plugin `value` names that is not a desktop's, from `where`.
void judgeQtPlugins(bool platform, const QString &value, const QString &where,
                    const QString &variable, const QString &word, StartCheck::Reasons &reasons) {
    if (platform) {
        for (const QString &name : refusedPlatforms(value))
            reasons.refuse(QStringLiteral("The platform \"%1\" in %2 is not a desktop's: HostVRN "
                                          "shows its windows only on the desktop it runs on (xcb "
                                          "or wayland).")
                               .arg(name, where),
                           variable, word);
        return;
    }
    for (const QString &name : refusedInputPlugins(value))
        reasons.refuse(QStringLiteral("The input plugin \"%1\" in %2 is not a desktop's: HostVRN "
                                      "takes input only from the desktop it runs on.")
                           .arg(name, where),
                       variable, word);
}

bool separator(char c) {
    return c == ':' || c == ';' || c == ',' || c == '=' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == '\v' || c == '\f';
}

// Where the piece of `value` that begins at `at` ends: at a separator, or at its end.
std::size_t pieceEnd(std::string_view value, std::size_t at) {
    while (at < value.size() && !separator(value[at]))
        ++at;
    return at;
}

// The length of the URL scheme and "://" at the start of `text` ("file://", "http://"), or 0.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return 0;
    std::size_t n = 1;
    while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) ||
                               text[n] == '+' || text[n] == '-' || text[n] == '.'))
        ++n;
    return text.substr(n, 3) == "://" ? n + 3 : 0;
}

// A URL's path as the file it names: "%2e" and its kin are the characters they stand for.
std::string decoded(std::string_view path) {
    std::string text;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() &&
            std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            text += char(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            text += path[i];
        }
    }
    return text;
}

// Whether a URL's host (its user aside) names a machine by its name or address, with or
// without a port: "proxy.example:3128", "[::1]:1080".
bool namesMachine(std::string_view host) {
    if (host.empty())
        return false;
    const std::size_t close = host.front() == '[' ? host.find(']') : 0;
    if (close == std::string_view::npos)
        return false;
    const std::size_t colon = host.find(':', close);
    const std::string_view name = host.substr(0, colon);
    if (name.empty())
        return false;
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty())
            return false;
        for (const char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
    }
    if (close > 0)
        return true; // an address in brackets
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            return false;
    return true;
}

// The path a piece of a value names, if any: an absolute path, after whatever signs stand
// before its first '/' ("||/usr/bin/lesspipe.sh", "-/home/ann/project"); or a relative one, a
// name with a '/' after it ("plugins/gst"). A bare name names none: it is looked up in the
// system's own folders, or in "/".
std::optional<std::string> pathOf(std::string piece) {
    while (piece.rfind("//", 0) == 0)
        piece.erase(0, 1); // "//host/share" is "/host/share" to Linux
    const std::size_t slash = piece.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    bool signs = true;
    for (std::size_t i = 0; i < slash; ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        signs = signs && c < 0x80 && std::ispunct(c) && c != '.' && c != '_' && c != '~';
    }
    return signs ? piece.substr(slash) : piece;
}

// Whether a value names a place others than root may change: a path in it (pathOf), a
// relative one taken both from the start folder and from "/" (where libraries read it once
// main has moved there). A URL names the path after its host where the host is this machine
// ("file:///usr/lib", "unix:///run/user/1000/docker.sock"), and none where it is another
// ("http://proxy.example:3128/"). Pieces stand between ':' ';' ',' '=' and blanks.
bool namesPlaceOthersMayChange(std::string_view value, const std::string &startFolder) {
    const auto othersMayChange = [&](const std::string &path) {
        return !integrity::rootsPlace(path, startFolder) || !integrity::rootsPlace(path, "/");
    };
    std::size_t at = 0;
    while (at < value.size()) {
        while (at < value.size() && separator(value[at]))
            ++at;
        if (const std::size_t scheme = schemeLength(value.substr(at))) {
            // The host ends at the path, its query or fragment, or where the URL ends.
            std::size_t hostEnd = at + scheme;
            while (hostEnd < value.size() &&
                   std::string_view("/?#;, \t\n\r\v\f").find(value[hostEnd]) ==
                       std::string_view::npos)
                ++hostEnd;
            std::string_view host = value.substr(at + scheme, hostEnd - at - scheme);
            if (const std::size_t user = host.rfind('@'); user != std::string_view::npos)
                host.remove_prefix(user + 1);
            const std::size_t end = pieceEnd(value, hostEnd);
            if (host.empty() || host == "localhost") {
                if (hostEnd < end && value[hostEnd] == '/' &&
                    othersMayChange(decoded(value.substr(hostEnd, end - hostEnd))))
                    return true;
                at = end;
                continue;
            }
            // Another machine's; what does not read as a host is taken piece by piece.
            if (namesMachine(host)) {
                at = end;
                continue;
            }
        }
        const std::size_t end = pieceEnd(value, at);
        const std::optional<std::string> path = pathOf(std::string(value.substr(at, end - at)));
        at = end;
        if (path && othersMayChange(*path))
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

void Reasons::refuse(const QString &sentence, const QString &variable, const QString &word) {
    if (!sentence.isEmpty())
        sentences.append(sentence);
    if (!variable.isEmpty() && !variables.contains(variable))
        variables.append(variable);
    if (!word.isEmpty())
        words.append(word);
}

void Reasons::add(const Reasons &other) {
    sentences += other.sentences;
    for (const QString &variable : other.variables)
        refuse({}, variable);
    words += other.words;
}

QString listed(const QStringList &items) {
    std::vector<std::string> texts;
    for (const QString &item : items)
        texts.push_back(item.toStdString());
    return QString::fromStdString(integrity::listed(texts));
}

std::optional<Refusal> refusal(const QStringList &arguments, const QByteArrayList &environment,
                               const std::string &startFolder) {
    // Every rule is judged, so that one refusal names all there is to leave out. The platform
    // first: a refused one is not to be started even to say so.
    Reasons reasons;
    const QString commandLine = QStringLiteral("the command line");
    for (const QByteArray &entry : environment) {
        const QString value = QString::fromLocal8Bit(entry.mid(entry.indexOf('=') + 1));
        for (const bool platform : {true, false}) {
            const QLatin1String variable(platform ? platformVariable : inputPluginsVariable);
            if (entry.startsWith(QByteArray(variable.data()) + '='))
                judgeQtPlugins(platform, value, variable, variable, {}, reasons);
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
        QString given = arguments.at(i);
        const QString value = joined ? word.section(QLatin1Char('='), 1)
                                     : (i + 1 < arguments.size() ? arguments.at(++i) : QString());
        if (!joined && !value.isEmpty())
            given += QLatin1Char(' ') + value;
        if (option == QLatin1String("-platformpluginpath")) {
            if (!integrity::rootsPlace(value.toLocal8Bit().toStdString(), "/"))
                reasons.refuse(QStringLiteral("-platformpluginpath names %1, which others than "
                                              "root may change: code loaded from there would run "
                                              "inside HostVRN.")
                                   .arg(value),
                               {}, given);
        } else {
            judgeQtPlugins(option == QLatin1String("-platform"), value, commandLine, {}, given,
                           reasons);
        }
    }
    const bool qtMayStart = reasons.sentences.isEmpty();
    reasons.add(EngineSwitches::refusal(arguments, environment));
    // The loader read its variables before the first step, from the folder it was started in:
    // only a refusal keeps their code out of the signed application.
    std::vector<std::string> entries;
    for (const QByteArray &entry : environment)
        entries.push_back(entry.toStdString());
    const std::vector<integrity::LoaderPlace> places =
        integrity::loaderPlacesOthersMayChange(entries, startFolder);
    QStringList mayStay; // set again without an empty entry
    if (!places.empty()) {
        reasons.refuse(QString::fromStdString(integrity::loaderReason(places, "HostVRN")), {});
        for (const integrity::LoaderPlace &place : places) {
            reasons.refuse({}, QString::fromStdString(place.variable));
            if (!place.rest.empty())
                mayStay.append(QString::fromStdString(place.variable));
        }
    }
    if (reasons.sentences.isEmpty())
        return std::nullopt;

    // One way to start without all of it.
    QString sentence = reasons.sentences.join(QLatin1Char(' '));
    const QStringList &variables = reasons.variables;
    QStringList without;
    if (!variables.isEmpty())
        without.append(listed(variables));
    if (!reasons.words.isEmpty())
        without.append(listed(reasons.words) + QStringLiteral(" on its command line"));
    sentence +=
        QStringLiteral(" Start HostVRN without ") + without.join(QStringLiteral(", and without "));
    if (variables.isEmpty()) {
        sentence += QLatin1Char('.');
    } else {
        sentence += QStringLiteral(": env");
        for (const QString &variable : variables)
            sentence += QStringLiteral(" -u ") + variable;
        sentence += QStringLiteral(" hostvrn");
        if (!reasons.words.isEmpty())
            sentence += QStringLiteral(", leaving those words out");
        QStringList takeOut;
        for (const QString &variable : variables)
            if (!mayStay.contains(variable))
                takeOut.append(variable);
        const bool one = takeOut.size() == 1;
        if (!takeOut.isEmpty())
            sentence += QStringLiteral("; and take %1 out of the %2 (such as ~/.profile)")
                            .arg(takeOut.size() == variables.size()
                                     ? (one ? QStringLiteral("it") : QStringLiteral("them"))
                                     : listed(takeOut),
                                 one ? QStringLiteral("file that sets it")
                                     : QStringLiteral("files that set them"));
        sentence += QLatin1Char('.');
        if (const std::string advice = integrity::emptyEntryAdvice(places); !advice.empty())
            sentence += QLatin1Char(' ') + QString::fromStdString(advice);
    }
    return Refusal{sentence, qtMayStart};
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
