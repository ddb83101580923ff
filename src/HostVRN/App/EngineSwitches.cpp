#include "EngineSwitches.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSet>
#include <optional>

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

bool judged(const QByteArray &name) {
    if (name == flagsVariable)
        return true;
    for (const char *variable : refusedVariables) {
        if (name == variable)
            return true;
    }
    return false;
}

// The judged variables given more than once: the engine reads the first entry with getenv
// where Qt's view of the environment keeps the last, so no one entry can stand for them.
QByteArrayList repeated(const QByteArrayList &environment) {
    QSet<QByteArray> seen;
    QByteArrayList twice;
    for (const QByteArray &entry : environment) {
        const qsizetype equals = entry.indexOf('=');
        if (equals < 0)
            continue; // getenv passes over an entry without '='
        const QByteArray name = entry.left(equals);
        if (!judged(name))
            continue;
        if (seen.contains(name) && !twice.contains(name))
            twice.append(name);
        seen.insert(name);
    }
    return twice;
}

} // namespace

namespace EngineSwitches {

StartCheck::Reasons refusal(const QStringList &arguments, const QByteArrayList &environment) {
    StartCheck::Reasons reasons;
    const QByteArrayList twice = repeated(environment);
    if (!twice.isEmpty()) {
        QStringList names;
        for (const QByteArray &name : twice)
            names.append(QString::fromLatin1(name));
        reasons.refuse(QStringLiteral("%1 %2 more than once in the environment, so HostVRN "
                                      "cannot tell which one its web engine would take.")
                           .arg(StartCheck::listed(names), names.size() == 1
                                                               ? QStringLiteral("is given")
                                                               : QStringLiteral("are given")),
                       {});
        for (const QString &name : names)
            reasons.refuse({}, name);
    }
    QStringList opening; // "what in where", each
    for (const QByteArray &entry : environment) {
        const qsizetype equals = entry.indexOf('=');
        const QByteArray name = entry.left(equals);
        const QByteArray value = entry.mid(equals + 1);
        // A repeated variable is refused as such, whatever its entries hold.
        if (equals < 0 || value.isEmpty() || !judged(name) || twice.contains(name))
            continue;
        const QString variable = QString::fromLatin1(name);
        if (name != flagsVariable) {
            opening.append(variable + QStringLiteral(" in the environment"));
            reasons.refuse({}, variable);
            continue;
        }
        // Split as the engine splits it; quotes only group words.
        const QStringList flags = QString::fromLocal8Bit(value).split(
            QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        for (const QString &word : flags) {
            if (const auto refused = refusedName(word)) {
                opening.append(*refused + QStringLiteral(" in ") + variable);
                reasons.refuse({}, variable);
            }
        }
    }
    // The engine takes the words after --webEngineArgs; any of these is refused wherever it
    // stands.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (const auto name = refusedName(arguments.at(i))) {
            opening.append(*name + QStringLiteral(" in the command line"));
            reasons.refuse({}, {}, arguments.at(i));
        }
    }
    if (!opening.isEmpty()) {
        reasons.sentences.append(
            QStringLiteral("%1 would open HostVRN's pages to other programs. HostVRN chooses its "
                           "web engine's switches itself.")
                .arg(StartCheck::listed(opening)));
    }
    return reasons;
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
