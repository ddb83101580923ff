#pragma once

#include "WebTestSupport.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <string>
#include <utility>
#include <vector>

// The door against the engine: one response (or form, or navigation), taken once by a plain
// engine page in an off-the-record profile (fresh, or one made as it was fresh: takeTable) and
// once by the application's page through its own load, by the same route from the same accepted
// page. What each showed and ran, what reached the server, the cookies kept and the history are
// compared: the door must do what the engine does, or refuse (tell its owner, and show and run
// nothing).

// How the target is gone to, from the page at /entry (its markup below the entry's own
// text). go empty: the application's own load of /target (the engine's: a typed load).
struct DifferentialRoute {
    QString name;
    QByteArray entry;
    QString go;
};

namespace DifferentialRoutes {
DifferentialRoute load();
DifferentialRoute link();
DifferentialRoute script();
DifferentialRoute formPost();
// The application's own load, a link, a script and a form sent by POST.
QList<DifferentialRoute> all();
} // namespace DifferentialRoutes

// One row: what the stand-in answers at /target, the sentence the door must refuse it with
// (empty: any outcome the comparison accepts), the routes to take to it, and how much longer
// than usual what the document does late takes (a timed refresh). The stand-in also serves
// an accepted page at /elsewhere for a response to point at.
struct DifferentialRow {
    std::string name;
    ServiceStandIn::Page response;
    QString refusal = {};
    QList<DifferentialRoute> routes = DifferentialRoutes::all();
    int settleMs = 0;
    bool taken = false; // the door must take it, as the engine does (no refusal passes)
};

// A body that tells whether it ran and at which origin: it marks its window and asks the
// server for /app-controls/mark with its origin.
QByteArray markedBody(const QByteArray &before = {});
// A response of the marked body (after `before`) with this type and these headers.
ServiceStandIn::Page response(const QByteArray &contentType,
                              QList<QPair<QByteArray, QByteArray>> headers = {},
                              const QByteArray &before = {}, int status = 200);

// What one page made of a route.
struct DifferentialOutcome {
    bool refused = false; // the owner was told of a failed or refused load (the door only)
    QString told;         // what it was told
    QString shown;        // the document shown: its text, mark, origin, type, history length
    QString shownBefore;  // the same, on the entry page before the route was taken
    QStringList requests; // what reached the server from the route on, sorted
    QStringList cookies;  // name=value of every cookie the profile keeps at the end
};

// Takes the row's route once by a plain engine page (at its own stand-in) and once by the
// application's page (at the door's), side by side, each in a fresh profile; the engine's
// outcome first. The stand-ins' addresses read "SERVICE" in both.
std::pair<DifferentialOutcome, DifferentialOutcome> takeBoth(ServiceStandIn &engineServer,
                                                             ServiceStandIn &doorServer,
                                                             const DifferentialRow &row,
                                                             const DifferentialRoute &route);
// Expects the door's outcome to be the engine's, or a clean refusal: nothing of the
// response shown or run, nothing else asked of the server, no cookie the engine would not
// keep.
void expectSameOrRefused(const DifferentialOutcome &engine, const DifferentialOutcome &door);
// One route of one row as both sides took it, and what did not come in time.
struct DifferentialTake {
    const DifferentialRow *row = nullptr;
    DifferentialRoute route;
    DifferentialOutcome engine;
    DifferentialOutcome door;
    QStringList failures;
};
// Every route of every row, in the table's order, several at once (lanes; 0: the usual
// number, or HOSTVRN_DIFFERENTIAL_LANES). Each side keeps one profile per lane for the rows it
// takes one after another: before each row its cookies are deleted (and the store heard to
// tell each gone) and its visited links forgotten; each row has pages of its own (a fresh
// history and session storage) and stand-ins of its own, kept to the end (a fresh origin:
// nothing an origin keeps is shared). A row starts as in a fresh profile.
std::vector<DifferentialTake> takeTable(const QList<DifferentialRow> &rows, int lanes = 0);
// Every route of every row (takeTable), each under a trace naming both. The door's stand-ins
// are the rows' own; standIn keeps its certificate trusted.
void runDifferentialTable(TrustedStandIn &standIn, const QList<DifferentialRow> &rows);
