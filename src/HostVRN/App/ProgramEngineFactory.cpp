/*
 * Builds the platform's program engine by handing makeProgramEngine new PipeWire audio, PipeWire
 * alert-sound and on-device speech objects, created afresh on every call.
 */
#include "ProgramEngineFactory.h"

#include "Models/ProgramEngineAssembly.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundPipeWire.h"
#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Platform/Speech/SherpaOnnxEngine.h"

std::unique_ptr<ProgramMediaEngine> makePlatformProgramEngine(UserDefaults &defaults) {
    return makeProgramEngine(defaults, std::make_shared<PipeWireAudioSystem>(),
                             std::make_shared<AlertSoundPipeWire>(),
                             std::make_shared<SherpaOnnxEngine>());
}
