/*
 * Answers the main window's questions about its show flow from the state's fields: whether the
 * video connection is open or connected, and whether anything blocks a server switch.
 * resetForSignOut clears the open items back to their defaults.
 */
#include "ShowFlowState.h"

#include "Services/HostVideoConnection.h"

// A null connection counts as not open.
bool ShowFlowState::videoConnectionOpen() const {
    return videoConnection && !videoConnection->closed();
}

bool ShowFlowState::videoConnected() const {
    return videoConnection && videoConnection->connected();
}

bool ShowFlowState::canSwitchServer(bool studioBusy) const {
    return !studioBusy && !hostLine && !videoConnectionOpen() && !screeningShow && !startingShow &&
           !endingShow && !localAudio && !showingConsole && !showingVideoSetup && !showingHostLine;
}

void ShowFlowState::resetForSignOut() {
    videoConnection.reset();
    localAudio.reset();
    screeningShow.reset();
    screenerAudio.reset();
    showingVideoSetup = false;
    hostLine.reset();
    showingHostLine = false;
    showingConsole = false;
    startingShow.reset();
    endingShow.reset();
    endingRequestCompleted = false;
}
