#pragma once

#include <cstdint>

// Where a program output stands: frame sampleTime of the output's own frame count plays at
// hostTime (host-clock seconds). lostFrames counts the frames the output has played
// without us so far (its own dropouts): what we would have played there is gone.
struct OutputTimestamp {
    int64_t sampleTime = 0;
    double hostTime = 0;
    int64_t lostFrames = 0;
};
