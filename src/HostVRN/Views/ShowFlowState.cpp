#include "ShowFlowState.h"

bool ShowFlowState::canSwitchServer(bool studioBusy) const {
    return !studioBusy && !hostLine && !videoConnectionOpen && !screeningShow && !startingShow &&
           !endingShow && !localAudio && !showingConsole && !showingVideoSetup && !showingHostLine;
}

void ShowFlowState::resetForSignOut() {
    videoConnectionOpen = false;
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
