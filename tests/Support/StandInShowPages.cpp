#include "StandInShowPages.h"

#include "ServiceStandIn.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace {

using Page = ServiceStandIn::Page;
using Request = ServiceStandIn::Request;

// Wraps a body in a full page with a fixed style sheet. Only the title is escaped here; the body
// is inserted as given, so callers escape any show data they put in it. The two-argument arg fills
// %1 and %2 in one pass.
Page html(const QString &title, const QString &body) {
    const QString page =
        QStringLiteral(
            "<!doctype html><html><head><meta charset='utf-8'><title>%1</title><style>"
            "body{font-family:sans-serif;margin:0;padding:24px;color:#222;background:#fff}"
            "h1{font-size:20px} .caller{padding:8px;border-bottom:1px solid #ddd}"
            "</style></head><body>%2</body></html>")
            .arg(title.toHtmlEscaped(), body);
    // Aggregate order is status, body, content type, headers; endless keeps its false default.
    return {200, page.toUtf8(), "text/html; charset=utf-8", {}};
}

// A 303 with an empty body and a Location header, so a browser follows it with a GET to the
// target.
Page redirect(const QString &to) {
    return {303, {}, "text/html; charset=utf-8", {{"Location", to.toUtf8()}}};
}

// Prefers the address's showid, as the GET pages and the end submit carry it there; otherwise
// reads show_id from a form body, as the console entry posts it. With neither, toLongLong yields
// 0, which matches no show below. Example: "?showid=5" gives 5; a body
// "show_id=7&destination=start" with no query gives 7.
qint64 showIDOf(const Request &request) {
    QUrlQuery query(request.query);
    if (query.hasQueryItem("showid"))
        return query.queryItemValue("showid").toLongLong();
    return QUrlQuery(QString::fromUtf8(request.body)).queryItemValue("show_id").toLongLong();
}

// The show of that id among the signed-in account's shows; its title, or empty.
QString titleOf(const ServiceStandIn &server, const QString &token, qint64 id) {
    // Linear scan; the first show with a matching id wins.
    for (const QJsonValue &show : server.shows(token)) {
        if (show["id"].toInteger() == id)
            return show["title"].toString();
    }
    return {};
}

// Empty for an unknown id, which end_show.php treats the same as any status other than "live".
QString statusOf(const ServiceStandIn &server, const QString &token, qint64 id) {
    for (const QJsonValue &show : server.shows(token)) {
        if (show["id"].toInteger() == id)
            return show["status"].toString();
    }
    return {};
}

// False for an unknown id or a show without the flag, so such shows get only the audio launch
// button.
bool videoEnabledOf(const ServiceStandIn &server, const QString &token, qint64 id) {
    for (const QJsonValue &show : server.shows(token)) {
        if (show["id"].toInteger() == id)
            return show["video_enabled"].toBool();
    }
    return false;
}

// shows() hands back a value, so the array is edited locally and written back whole through
// setShows at the end.
void setStatus(ServiceStandIn &server, const QString &token, qint64 id, const QString &status) {
    QJsonArray shows = server.shows(token);
    // Every entry with that id is changed, not only the first.
    for (qsizetype i = 0; i < shows.size(); ++i) {
        QJsonObject show = shows[i].toObject();
        if (show["id"].toInteger() != id)
            continue;
        show["status"] = status;
        // Going live stamps the start time in whole seconds as a JSON number; any other status
        // drops it, so only live shows carry a session start.
        if (status == QLatin1String("live"))
            show["session_started_at"] = double(QDateTime::currentSecsSinceEpoch());
        else
            show.remove("session_started_at");
        shows[i] = show;
    }
    server.setShows(token, shows);
}

// The pages carry no cookie: the one account that has shows stands in for the session.
QString sessionToken(const ServiceStandIn &server, const Request &request) {
    // A request whose bearer token belongs to an account uses that account's shows; anything else,
    // including a browser page with no token, falls back to the production host's token.
    if (const auto account = server.accountFor(request))
        return account->token;
    return QStringLiteral("host-production");
}

} // namespace

void serveShowPages(ServiceStandIn &server) {
    // A pointer rather than the reference, so each lambda copies a plain pointer; the server must
    // outlive its page makers.
    ServiceStandIn *s = &server;
    server.setPageMaker("/hostcenter/app-console.php", [s](const Request &request) {
        // The entry needs a bearer token of a known account; without one it answers 401 in plain
        // text.
        if (!s->accountFor(request))
            return Page{401, "Sign in again.", "text/plain", {}};
        const QUrlQuery form(QString::fromUtf8(request.body));
        const QString destination = form.queryItemValue("destination");
        const QString id = form.queryItemValue("show_id");
        // Maps the form's destination to a page; anything unrecognised, including a missing
        // destination, goes to the console. Example: destination=end, show_id=3 redirects to
        // /hostcenter/end_show.php?showid=3. The id is passed through as the raw form text.
        const QString page = destination == QLatin1String("start")    ? "start_show"
                             : destination == QLatin1String("end")    ? "end_show"
                             : destination == QLatin1String("screen") ? "start_screening"
                                                                      : "current_session";
        return redirect("/hostcenter/" + page + ".php?showid=" + id);
    });
    server.setPageMaker("/hostcenter/start_show.php", [s](const Request &request) {
        // The form submits by GET with showid as a hidden field, so start_submit.php finds the id
        // in the query.
        const qint64 id = showIDOf(request);
        const QString title = titleOf(*s, sessionToken(*s, request), id);
        return html(
            "Start " + title,
            QStringLiteral(
                "<h1>Start %1</h1><form name='startshow' method='get' "
                "action='/hostcenter/start_submit.php'>"
                "<input type='hidden' name='showid' value='%2'>"
                "<p><label>Topic <input name='topic' required value='Open lines'></label></p>"
                "<input type='submit' value='Cancel' formnovalidate> "
                "<input type='submit' value='Start'></form>")
                .arg(title.toHtmlEscaped())
                .arg(id));
    });
    server.setPageMaker("/hostcenter/start_submit.php", [s](const Request &request) {
        // Puts the show live under the session's token, then sends the browser to the console for
        // that show.
        const qint64 id = showIDOf(request);
        setStatus(*s, sessionToken(*s, request), id, "live");
        return redirect("/hostcenter/current_session.php?showid=" + QString::number(id));
    });
    server.setPageMaker("/hostcenter/current_session.php", [s](const Request &request) {
        // The caller lines are fixed text; only the title and the end link's id come from the
        // show.
        const qint64 id = showIDOf(request);
        const QString title = titleOf(*s, sessionToken(*s, request), id);
        return html(title,
                    QStringLiteral("<h1>Call console · %1</h1>"
                                   "<div class='caller'>Line 1 · Dana from Leeds · on hold</div>"
                                   "<div class='caller'>Line 2 · Sam · screened</div>"
                                   "<p><a id='endshow' href='/hostcenter/end_show.php?showid=%2'>"
                                   "End Show</a></p>")
                        .arg(title.toHtmlEscaped())
                        .arg(id));
    });
    // Screening: launch buttons that open the screener's window and go on to the console.
    server.setPageMaker("/hostcenter/start_screening.php", [s](const Request &request) {
        // The template is filled by chained arg calls: the first fills %1 and %2, then arg(id)
        // fills both %3 places, and the label fills %4. Example: show 5 gives a button with id
        // webrtc_screener_launch that opens /hostcenter/webrtc?mode=screener&showid=5 and then
        // moves to the console for show 5.
        const QString token = sessionToken(*s, request);
        const qint64 id = showIDOf(request);
        const QString launch =
            QStringLiteral("<button id='%1' onclick=\"window.open('/hostcenter/%2?mode=screener"
                           "&showid=%3'); location.href = "
                           "'/hostcenter/current_session.php?showid=%3'\">%4</button> ");
        QString buttons = launch.arg("webrtc_screener_launch", "webrtc").arg(id).arg("Audio");
        // A second, video launch button appears only for shows flagged video_enabled.
        if (videoEnabledOf(*s, token, id))
            buttons += launch.arg("twilio_video_screener_launch", "video").arg(id).arg("Video");
        return html("Screening", QStringLiteral("<h1>Screening · %1</h1><p>%2</p>")
                                     .arg(titleOf(*s, token, id).toHtmlEscaped(), buttons));
    });
    // The screener's own line: ready, then call; the call opens at once.
    const QString screenerLine = QStringLiteral(
        "<style>body{background:#f4f6f8}</style><h1>Screener line</h1>"
        "<p id='state'>Waiting for the next caller…</p>"
        "<button id='button-ready' onclick=\"this.hidden = true; "
        "document.getElementById('button-call').hidden = false\">Ready</button>"
        "<button id='button-call' hidden onclick=\"window.opened = true; "
        "document.getElementById('state').textContent = 'On the line with caller 1 · Dana "
        "from Leeds'\">Call</button>"
        "<button id='button-back-console'>Back to Console</button>"
        "<script>window.call = { status: () => window.opened ? 'open' : 'new' };</script>");
    // The same screener page serves both launch targets; the markup is captured by value, so the
    // lambdas do not depend on this local.
    for (const char *path : {"/hostcenter/webrtc", "/hostcenter/video"})
        server.setPageMaker(
            path, [screenerLine](const Request &) { return html("Screener", screenerLine); });
    // The video call: a program picture that moves, a join button that opens the call and
    // the way back to the console.
    server.setPageMaker("/hostcenter/video/", [s](const Request &request) {
        // Encodes the title as a one-element JSON array and strips the brackets, leaving a quoted,
        // escaped JavaScript string literal for fillText. Example: Evening Video Hour becomes
        // ["Evening Video Hour"], then "Evening Video Hour" with its quotes.
        const QString title = titleOf(*s, sessionToken(*s, request), showIDOf(request));
        return html(
            "Video · " + title,
            QStringLiteral(
                "<style>body{background:#111;color:#eee;padding:0;overflow:hidden}"
                "canvas{display:block;width:100%;height:calc(100vh - 44px);object-fit:contain;"
                "background:#000}button{margin:8px 0 0 8px;padding:4px 14px}</style>"
                "<canvas id='program-output' width='1280' height='720'></canvas>"
                "<div><button id='button-call' onclick='window.opened = true'>Join</button>"
                "<button id='button-console'>Call Console</button></div><script>"
                "window.call = { status: () => window.opened ? 'open' : 'new' };"
                "const c = document.getElementById('program-output').getContext('2d');"
                "let t = 0; const draw = () => { const w = c.canvas.width, h = c.canvas.height;"
                "c.fillStyle = '#20406a'; c.fillRect(0, 0, w, h);"
                "c.fillStyle = '#f2c14e'; c.fillRect((t * 4) % w, h * 0.75, 120, 24);"
                "c.fillStyle = '#fff'; c.font = '56px sans-serif';"
                "c.fillText(%1, 60, 140); c.font = '32px sans-serif';"
                "c.fillText(window.opened ? 'On air · 2 participants' : 'Joining…', 60, 200);"
                "t++; requestAnimationFrame(draw); }; draw();</script>")
                .arg(QString::fromUtf8(
                         QJsonDocument(QJsonArray{title}).toJson(QJsonDocument::Compact))
                         .mid(1)
                         .chopped(1)));
    });
    server.setPageMaker("/hostcenter/end_show.php", [s](const Request &request) {
        const QString token = sessionToken(*s, request);
        const qint64 id = showIDOf(request);
        // Any status other than live, including an unknown show, gets the offline message with the
        // id as data, instead of the end form.
        if (statusOf(*s, token, id) != QLatin1String("live"))
            return html("Ended", QStringLiteral("<div id='message_showended' data-show-id='%1'>"
                                                "The show is now offline.</div>")
                                     .arg(id));
        // The form posts to an address that carries showid in its query, and showIDOf reads the
        // query first, so the posted confirmYN field plays no part in finding the show.
        return html("End", QStringLiteral("<form name='dropall' method='post' "
                                          "action='/hostcenter/end_submit.php?showid=%1'>"
                                          "<input type='hidden' name='confirmYN' value='1'>"
                                          "<input type='submit' value='End'></form>")
                               .arg(id));
    });
    server.setPageMaker("/hostcenter/end_submit.php", [s](const Request &request) {
        const qint64 id = showIDOf(request);
        // Takes the show off the air, then returns to end_show.php, which now finds it not live
        // and shows the offline message.
        setStatus(*s, sessionToken(*s, request), id, "stopped");
        return redirect("/hostcenter/end_show.php?showid=" + QString::number(id));
    });
    // A fixed page from the fixture files, served the same for every request rather than made per
    // request.
    server.setPage(
        "/hostcenter/webrtc/app-host.php",
        Page{
            200, ServiceStandIn::fixturePage("HostLinePage.html"), "text/html; charset=utf-8", {}});
}
