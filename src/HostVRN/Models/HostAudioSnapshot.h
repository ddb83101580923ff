#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

// One device (or running application) that the host-line page offers.
struct HostAudioDevice {
    QString id;
    QString name;

    static std::optional<HostAudioDevice> decode(const QJsonValue &json);
    friend bool operator==(const HostAudioDevice &, const HostAudioDevice &) = default;
};

// The audio state that the host-line page reports in one state message. Every member
// is required and checked for its JSON type; a bad one fails the whole snapshot. No
// range check here: levels and volume arrive as the page sends them.
struct HostAudioSnapshot {
    QString phase;
    QString error; // empty: no error
    QList<HostAudioDevice> inputs;
    QList<HostAudioDevice> outputs;
    QString inputID;
    QString outputID;
    bool outputSupported = false;
    double inputLevel = 0;
    double outputLevel = 0;
    bool muted = false;
    double volume = 0;
    bool programRequested = false;
    bool programAvailable = false;
    bool programEnabled = false; // required, not acted on
    QString programError;        // required, not acted on

    static std::optional<HostAudioSnapshot> decode(const QJsonValue &json);
    // The page's error as the host should read it: a device failure the browser names
    // (NotFoundError, …) in words, and none once the phase shows the microphone working.
    QString shownError() const;
    // Decodes the JSON text of a state message.
    static std::optional<HostAudioSnapshot> decode(const QByteArray &jsonText);
};
