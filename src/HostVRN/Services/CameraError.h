#pragma once

#include "UserFacingError.h"

// A failure of the camera or audio path, carrying the sentence shown to the user as it stands.
class CameraError : public UserFacingError {
public:
    explicit CameraError(QString message) : UserFacingError(std::move(message)) {}
};
