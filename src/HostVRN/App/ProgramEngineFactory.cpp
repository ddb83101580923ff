#include "ProgramEngineFactory.h"

#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundPipeWire.h"
#include "Platform/Audio/PipeWireAudioSystem.h"

std::unique_ptr<ProgramMediaEngine> makePlatformProgramEngine(UserDefaults &defaults) {
    return std::make_unique<ProgramMediaEngine>(defaults, std::make_shared<PipeWireAudioSystem>(),
                                                std::make_shared<AlertSoundPipeWire>());
}
