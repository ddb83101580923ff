#pragma once

#include "Services/HostShow.h"

#include <memory>
#include <optional>

class HostLineSession;
class HostVideoConnection;

// The open host line of one show: the show as it was when the line opened, and its session.
struct HostLinePresentation {
    HostShow show;
    std::shared_ptr<HostLineSession> session;
};

// What the main window has open in the show flow.
struct ShowFlowState {
    std::optional<HostShow> screeningShow;
    std::shared_ptr<HostLineSession> screenerAudio;
    std::optional<HostShow> startingShow;
    std::optional<HostShow> endingShow;
    bool endingRequestCompleted = false;
    std::optional<HostLinePresentation> hostLine;
    std::shared_ptr<HostVideoConnection> videoConnection;
    std::shared_ptr<HostLineSession> localAudio;
    bool showingVideoSetup = false;
    bool setupAfterConnectionSheet = false;
    bool returnToConnection = false;
    bool showingHostLine = false;
    bool showingConsole = false;
    bool showingServerSwitch = false;

    // A video connection exists and is not closed.
    bool videoConnectionOpen() const;
    // The video connection reports itself connected.
    bool videoConnected() const;
    // Nothing is open and the studio model is idle: only then may the server change.
    bool canSwitchServer(bool studioBusy) const;
    // Everything back at its start except the two sheet hand-over flags and the switch sheet.
    void resetForSignOut();
};
