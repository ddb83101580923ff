#pragma once

#include "ServiceStandIn.h"
#include "StandInService.h"

#include <QString>

// The stand-in's three servers as a person trying the application meets them: the host's
// shows (among them a live show with video) on the production server, the administrator's
// test show on each, and the service's pages on all three.
class StandInStudio {
public:
    static constexpr const char *hostLogin = "host@example.com";
    static constexpr const char *password = "varnow";
    static constexpr const char *videoShowTitle = "Evening Video Hour";

    StandInStudio();

    // What the installed application is started with to use these servers.
    StandInService description() const;

    ServiceStandIn development;
    ServiceStandIn beta;
    ServiceStandIn production;
};
