/*
 * Assembles one program engine from the given defaults, audio system, alert sound, speech engine
 * and timers. The engine is constructed first, then given a fresh preview and then a
 * transcription, which setTranscription links back to the engine. The timers default to the shared
 * Qt event-loop timers.
 */
#include "Models/ProgramEngineAssembly.h"

#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramPreview.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Audio/AlertSound.h"
#include "Platform/Audio/AudioSystem.h"
#include "Platform/Speech/SpeechEngine.h"

std::unique_ptr<ProgramMediaEngine> makeProgramEngine(UserDefaults &defaults,
                                                      std::shared_ptr<AudioSystem> audioSystem,
                                                      std::shared_ptr<AlertSound> alertSound,
                                                      std::shared_ptr<SpeechEngine> speech,
                                                      MainThreadTimers &timers) {
    auto engine = std::make_unique<ProgramMediaEngine>(defaults, std::move(audioSystem),
                                                       std::move(alertSound), timers);
    engine->setPreview(std::make_unique<ProgramPreview>());
    // The same timers drive both the engine and its transcription, so a fake clock steps them
    // together.
    engine->setTranscription(
        std::make_unique<ProgramTranscription>(defaults, std::move(speech), timers));
    return engine;
}
