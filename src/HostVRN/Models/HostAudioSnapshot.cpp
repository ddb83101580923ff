/*
 * Decodes the host's audio state from JSON and turns the browser's capture error into words for
 * the host. Decoding is all or nothing: every listed key must be present with the expected JSON
 * type, or no snapshot is returned. shownError() replaces known browser error names and hides such
 * an error once the phase says the microphone works.
 */
#include "Models/HostAudioSnapshot.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <utility>

namespace {

// Writes out even on failure (an empty string for a missing or non-string value); the returned
// bool is what makes the caller reject.
bool readText(const QJsonObject &object, const char *key, QString &out) {
    const QJsonValue value = object.value(QLatin1String(key));
    out = value.toString();
    return value.isString();
}

bool readBool(const QJsonObject &object, const char *key, bool &out) {
    const QJsonValue value = object.value(QLatin1String(key));
    out = value.toBool();
    return value.isBool();
}

bool readNumber(const QJsonObject &object, const char *key, double &out) {
    const QJsonValue value = object.value(QLatin1String(key));
    out = value.toDouble();
    // Qt stores every JSON number as a double, so integer values pass this check too.
    return value.isDouble();
}

bool readDevices(const QJsonObject &object, const char *key, QList<HostAudioDevice> &out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isArray())
        return false;
    // One bad element rejects the whole list; devices decoded before it stay in out, but the
    // failed snapshot is discarded.
    for (const QJsonValue &element : value.toArray()) {
        auto device = HostAudioDevice::decode(element);
        if (!device)
            return false;
        out.append(*device);
    }
    return true;
}

} // namespace

std::optional<HostAudioDevice> HostAudioDevice::decode(const QJsonValue &json) {
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject object = json.toObject();
    HostAudioDevice device;
    if (!readText(object, "id", device.id) || !readText(object, "name", device.name))
        return std::nullopt;
    return device;
}

std::optional<HostAudioSnapshot> HostAudioSnapshot::decode(const QJsonValue &json) {
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject o = json.toObject();
    HostAudioSnapshot s;
    // The && chain stops at the first missing or mistyped key, so a partly read snapshot is never
    // returned.
    const bool ok = readText(o, "phase", s.phase) && readText(o, "error", s.error) &&
                    readDevices(o, "inputs", s.inputs) && readDevices(o, "outputs", s.outputs) &&
                    readText(o, "inputID", s.inputID) && readText(o, "outputID", s.outputID) &&
                    readBool(o, "outputSupported", s.outputSupported) &&
                    readNumber(o, "inputLevel", s.inputLevel) &&
                    readNumber(o, "outputLevel", s.outputLevel) && readBool(o, "muted", s.muted) &&
                    readNumber(o, "volume", s.volume) &&
                    readBool(o, "programRequested", s.programRequested) &&
                    readBool(o, "programAvailable", s.programAvailable) &&
                    readBool(o, "programEnabled", s.programEnabled) &&
                    readText(o, "programError", s.programError);
    if (!ok)
        return std::nullopt;
    return s;
}

std::optional<HostAudioSnapshot> HostAudioSnapshot::decode(const QByteArray &jsonText) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(jsonText, &error);
    // Malformed text and a top-level array or scalar both end here with no snapshot.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return decode(QJsonValue(document.object()));
}

namespace {

// What the browser's capture failures mean to the host.
const std::pair<QLatin1String, QLatin1String> captureFailures[] = {
    {QLatin1String("NotFoundError"), QLatin1String("no microphone was found")},
    {QLatin1String("NotAllowedError"), QLatin1String("microphone access was denied")},
    {QLatin1String("NotReadableError"),
     QLatin1String("the microphone could not be read; another application may be using it")},
    {QLatin1String("OverconstrainedError"),
     QLatin1String("the chosen microphone is not available")},
    {QLatin1String("AbortError"), QLatin1String("the microphone could not be started")},
    {QLatin1String("SecurityError"), QLatin1String("microphone access is blocked for this page")},
};

// The phases in which the microphone is taken as working.
bool microphoneWorks(const QString &phase) {
    for (const char *working : {"ready", "connecting", "connected", "reconnecting"})
        if (phase == QLatin1String(working))
            return true;
    return false;
}

} // namespace

QString HostAudioSnapshot::shownError() const {
    QString shown = error;
    bool captureFailure = false;
    for (const auto &[name, words] : captureFailures) {
        // The \b anchors keep a name from matching inside a longer word; every name found is
        // replaced, so one error can mention several.
        const QRegularExpression whole(QStringLiteral("\\b") + name + QStringLiteral("\\b"));
        if (!shown.contains(whole))
            continue;
        captureFailure = true;
        shown.replace(whole, words);
    }
    // A recognised capture failure is hidden while the microphone works. "NotAllowedError" with
    // phase "connected" shows nothing; with any other phase it shows "microphone access was
    // denied". Unrecognised errors are always shown as they are.
    if (captureFailure && microphoneWorks(phase))
        return QString();
    return shown;
}
