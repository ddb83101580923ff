#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// A host-line page's state report in the given phase, with nothing else to say.
inline QJsonObject hostLineSnapshot(const QString &phase) {
    return {{"phase", phase},
            {"error", ""},
            {"inputs", QJsonArray{}},
            {"outputs", QJsonArray{}},
            {"inputID", ""},
            {"outputID", ""},
            {"outputSupported", false},
            {"inputLevel", 0.0},
            {"outputLevel", 0.0},
            {"muted", false},
            {"volume", 1.0},
            {"programRequested", true},
            {"programAvailable", false},
            {"programEnabled", false},
            {"programError", ""}};
}
