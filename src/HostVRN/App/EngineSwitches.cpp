#include "EngineSwitches.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSet>

extern char **environ;

namespace {

const char *const flagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
// Variables the engine takes a debugging port, its process program or a key log from.
const char *const refusedVariables[] = {"QTWEBENGINE_REMOTE_DEBUGGING", "QTWEBENGINEPROCESS_PATH",
                                        "SSLKEYLOGFILE"};

// Refused by name, and every switch whose name begins with one of these followed by '-'
// (the port, pipe, address and target forms of remote debugging, the spki list, ...).
const char *const refusedSwitches[] = {
    // Another program drives the pages.
    "remote-debugging", "remote-allow-origins",
    // Another program carries, answers for or reads the pages' traffic.
    "proxy-server", "proxy-pac-url", "proxy-auto-detect", "host-resolver-rules", "host-rules",
    "ignore-certificate-errors", "allow-insecure-localhost", "ssl-key-log-file", "log-net-log",
    // Another program runs the engine's processes.
    "browser-subprocess-path", "renderer-cmd-prefix", "utility-cmd-prefix", "gpu-launcher",
    "zygote-cmd-prefix"};

// The engine's name for a word: "--name=value" and "-name" are both switches to it.
QString switchName(QString word) {
    word.remove(QLatin1Char('"'));
    word.remove(QLatin1Char('\''));
    if (!word.startsWith(QLatin1Char('-')))
        return {};
    while (word.startsWith(QLatin1Char('-')))
        word.remove(0, 1);
    return word.section(QLatin1Char('='), 0, 0).toLower();
}

std::optional<QString> refusedName(const QString &word) {
    const QString name = switchName(word);
    if (name.isEmpty())
        return std::nullopt;
    for (const char *refused : refusedSwitches) {
        const QLatin1String r(refused);
        if (name == r || (name.startsWith(r) && name.at(r.size()) == QLatin1Char('-')))
            return QStringLiteral("--") + name;
    }
    return std::nullopt;
}

QString sentence(const QString &what, const QString &where) {
    return QStringLiteral("%1 in %2 would open HostVRN's pages to other programs. HostVRN "
                          "chooses its web engine's switches itself; start it without %1.")
        .arg(what, where);
}

bool judged(const QByteArray &name) {
    if (name == flagsVariable)
        return true;
    for (const char *variable : refusedVariables) {
        if (name == variable)
            return true;
    }
    return false;
}

// The judged variable given more than once, if any: the engine reads the first entry with
// getenv where Qt's view of the environment keeps the last, so no one entry can stand for it.
std::optional<QString> repeated(const QByteArrayList &environment) {
    QSet<QByteArray> seen;
    for (const QByteArray &entry : environment) {
        const qsizetype equals = entry.indexOf('=');
        if (equals < 0)
            continue; // getenv passes over an entry without '='
        const QByteArray name = entry.left(equals);
        if (!judged(name))
            continue;
        if (seen.contains(name)) {
            return QStringLiteral("%1 is given more than once in the environment, so HostVRN "
                                  "cannot tell which one its web engine would take. Start it "
                                  "with %1 given once, or not at all.")
                .arg(QString::fromLatin1(name));
        }
        seen.insert(name);
    }
    return std::nullopt;
}

} // namespace

namespace EngineSwitches {

std::optional<QString> refusal(const QStringList &arguments, const QByteArrayList &environment) {
    if (const auto twice = repeated(environment))
        return twice;
    for (const QByteArray &entry : environment) {
        const qsizetype equals = entry.indexOf('=');
        const QByteArray name = entry.left(equals);
        const QByteArray value = entry.mid(equals + 1);
        if (equals < 0 || value.isEmpty() || !judged(name))
            continue;
        if (name != flagsVariable)
            return sentence(QString::fromLatin1(name), QStringLiteral("the environment"));
        // Split as the engine splits it; quotes only group words.
        const QStringList flags = QString::fromLocal8Bit(value).split(
            QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        for (const QString &word : flags) {
            if (const auto refused = refusedName(word))
                return sentence(*refused, QLatin1String(flagsVariable));
        }
    }
    // The engine takes the words after --webEngineArgs; any of these is refused wherever it
    // stands.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (const auto name = refusedName(arguments.at(i)))
            return sentence(*name, QStringLiteral("the command line"));
    }
    return std::nullopt;
}

QByteArrayList processEnvironment() {
    QByteArrayList entries;
    for (char **entry = environ; entry && *entry; ++entry)
        entries.append(QByteArray(*entry));
    return entries;
}

void add(const QByteArray &engineSwitch) {
    QByteArray flags = qgetenv(flagsVariable);
    if (!flags.isEmpty())
        flags += ' ';
    qputenv(flagsVariable, flags + engineSwitch);
}

} // namespace EngineSwitches
