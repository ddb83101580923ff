#pragma once
// What a program audio start came to: its warning, or the text of the error it threw.
#include "Services/CameraError.h"
#include "Services/NativeProgramAudio.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

struct StartOutcome {
    std::optional<QString> warning;
    std::optional<QString> error;
};

inline QCoro::Task<StartOutcome>
startTask(NativeProgramAudio &audio, std::optional<QString> microphone, bool allowBufferOnly) {
    try {
        co_return StartOutcome{co_await audio.start(microphone, allowBufferOnly), std::nullopt};
    } catch (const CameraError &error) {
        co_return StartOutcome{std::nullopt, error.message()};
    }
}
