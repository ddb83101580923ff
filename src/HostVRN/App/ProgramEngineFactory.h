#pragma once

#include <memory>

class ProgramMediaEngine;
class UserDefaults;

// A program engine on the platform's audio (PipeWire), one audio system per engine.
std::unique_ptr<ProgramMediaEngine> makePlatformProgramEngine(UserDefaults &defaults);
