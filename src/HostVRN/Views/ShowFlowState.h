#pragma once

#include "Services/HostShow.h"

#include <optional>

// What the main window has open in the show flow. The sessions themselves (host line,
// local audio, screening audio, video connection) are told here by whether they exist.
struct ShowFlowState {
    std::optional<HostShow> screeningShow;
    bool screenerAudio = false;
    std::optional<HostShow> startingShow;
    std::optional<HostShow> endingShow;
    bool endingRequestCompleted = false;
    std::optional<HostShow> hostLineShow; // the open host line's show
    bool videoConnectionOpen = false;     // a video connection exists and is not closed
    bool localAudio = false;
    bool showingVideoSetup = false;
    bool setupAfterConnectionSheet = false;
    bool returnToConnection = false;
    bool showingHostLine = false;
    bool showingConsole = false;
    bool showingServerSwitch = false;

    // Nothing is open and the studio model is idle: only then may the server change.
    bool canSwitchServer(bool studioBusy) const;
    // Everything back at its start except the two sheet hand-over flags and the switch sheet.
    void resetForSignOut();
};
