#pragma once

#include "Platform/SerialWorkQueue.h"

// The recognizer's worker thread.
class SpeechWorkQueue : public SerialWorkQueue {};
