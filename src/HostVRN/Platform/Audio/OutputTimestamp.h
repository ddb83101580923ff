#pragma once

#include <cstdint>

// Where a program output stands: frame sampleTime of the output's own frame count plays at
// hostTime (host-clock seconds).
struct OutputTimestamp {
    int64_t sampleTime = 0;
    double hostTime = 0;
};
