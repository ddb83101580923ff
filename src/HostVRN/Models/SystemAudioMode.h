#pragma once

#include <QString>
#include <array>
#include <optional>

// Which other applications' audio goes with the host's. The raw value is both the
// stored form and the label of the mode picker.
enum class SystemAudioMode { all, off, selected };

// Picker order.
constexpr std::array<SystemAudioMode, 3> allSystemAudioModes() {
    return {SystemAudioMode::all, SystemAudioMode::off, SystemAudioMode::selected};
}

inline QString rawValue(SystemAudioMode mode) {
    switch (mode) {
    case SystemAudioMode::off:
        return QStringLiteral("Selected input only");
    case SystemAudioMode::selected:
        return QStringLiteral("Selected Applications");
    case SystemAudioMode::all:
        break;
    }
    return QStringLiteral("All system audio except Caller Audio");
}

// Exactly one of the three raw values gives its mode; any other text none.
inline std::optional<SystemAudioMode> systemAudioModeFromRawValue(const QString &raw) {
    for (SystemAudioMode mode : allSystemAudioModes()) {
        if (raw == rawValue(mode))
            return mode;
    }
    return std::nullopt;
}
