#pragma once

#include <memory>

class ProgramMediaEngine;
class UserDefaults;

// A complete program engine on the platform: PipeWire audio (one audio system per
// engine) and the on-device recognizer.
std::unique_ptr<ProgramMediaEngine> makePlatformProgramEngine(UserDefaults &defaults);
