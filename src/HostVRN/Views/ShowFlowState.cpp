#include "ShowFlowState.h"

bool ShowFlowState::canSwitchServer(bool studioBusy) const {
    return !studioBusy && !hostLineShow && !videoConnectionOpen && !screeningShow &&
           !startingShow && !endingShow && !localAudio && !showingConsole && !showingVideoSetup &&
           !showingHostLine;
}

void ShowFlowState::resetForSignOut() {
    videoConnectionOpen = false;
    localAudio = false;
    screeningShow.reset();
    screenerAudio = false;
    showingVideoSetup = false;
    hostLineShow.reset();
    showingHostLine = false;
    showingConsole = false;
    startingShow.reset();
    endingShow.reset();
    endingRequestCompleted = false;
}
