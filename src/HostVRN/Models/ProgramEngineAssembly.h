#pragma once

#include "Models/MainThreadTimers.h"

#include <memory>

class AlertSound;
class AudioSystem;
class ProgramMediaEngine;
class SpeechEngine;
class UserDefaults;

// Builds one complete program engine: the engine, then its preview, then its
// transcription, which links back to it. The application's engine and each screening's
// own engine are made here.
std::unique_ptr<ProgramMediaEngine>
makeProgramEngine(UserDefaults &defaults, std::shared_ptr<AudioSystem> audioSystem,
                  std::shared_ptr<AlertSound> alertSound, std::shared_ptr<SpeechEngine> speech,
                  MainThreadTimers &timers = MainThreadTimers::qt());
