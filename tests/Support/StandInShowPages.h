#pragma once

class ServiceStandIn;

// The service's own pages as the stand-in plays them: the signed-in entry that leads to the
// console, start and end pages, a start form that puts the show in session, an end form
// that takes it off, and a host-line page that answers the application's commands.
void serveShowPages(ServiceStandIn &server);
