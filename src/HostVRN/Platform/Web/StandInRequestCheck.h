#pragma once

class QWebEngineProfile;

// Keeps the profile's pages, their frames and workers from the stand-in's hosts at ports
// other than its servers' (StandInTrust::refusesForPages). Call before the profile's first
// page loads.
void installStandInRequestCheck(QWebEngineProfile &profile);
