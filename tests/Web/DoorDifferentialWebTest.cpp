#include "EngineDifferential.h"

#include <gtest/gtest.h>

// Each response is taken by a plain engine page and by the application's page through its
// own load, by every route: the door makes of it what the engine makes of it, or refuses it.
namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;
const QByteArray html = "text/html; charset=utf-8";
const QString download = QStringLiteral("The server's answer is a download, not a web page.");
const QString unapplied = QStringLiteral("The page's security policy cannot be applied.");
// How the engine reads a response does not depend on how it was gone to.
const QList<DifferentialRoute> once = {DifferentialRoutes::load()};

class DoorDifferentialWebTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ServiceStandIn::certificateError().isEmpty()); }
    TrustedStandIn standIn;
};

} // namespace

// The table takes rows one after another in the same profiles: a row starts as in a fresh
// profile, whatever the row before it kept (a cookie, history, an origin's storage).
TEST_F(DoorDifferentialWebTest, ARowStartsAsInAFreshProfile) {
    const QList<DifferentialRow> rows = {
        {"keeps",
         response(html, {{"Set-Cookie", "kept=1; Path=/"}},
                  "<script>localStorage.setItem('kept', '1');</script>"),
         {},
         once},
        {"reads",
         response(html, {},
                  "<p id='seen'></p><script>document.getElementById('seen').textContent"
                  " = 'seen ' + document.cookie + ', ' + "
                  "(localStorage.getItem('kept') || 'nothing stored');</script>"),
         {},
         once},
    };
    const auto takes = takeTable(rows, 1);
    ASSERT_EQ(takes.size(), 2u);
    // The first row did keep what the second must not see.
    EXPECT_EQ(takes[0].engine.cookies.join(' ').toStdString(), "entry=1 kept=1");
    EXPECT_EQ(takes[0].door.cookies.join(' ').toStdString(), "entry=1 kept=1");
    for (const DifferentialOutcome &side : {takes[1].engine, takes[1].door}) {
        EXPECT_TRUE(takes[1].failures.isEmpty()) << takes[1].failures.join("; ").toStdString();
        EXPECT_TRUE(side.shownBefore.contains("\"history\":1")) << side.shownBefore.toStdString();
        EXPECT_TRUE(side.shown.contains("seen entry=1, nothing stored"))
            << side.shown.toStdString();
        EXPECT_EQ(side.cookies.join(' ').toStdString(), "entry=1");
        for (const QString &request : side.requests)
            EXPECT_FALSE(request.contains("kept")) << request.toStdString();
    }
}

// What the response's headers say about whether it becomes a document, and which.
TEST_F(DoorDifferentialWebTest, AResponseBecomesWhatTheEngineMakesOfItOrNothing) {
    const QList<DifferentialRow> rows = {
        {"plain page", response(html)},
        // Downloads: the engine keeps its page; the door shows nothing and says why.
        {"attachment",
         response(html, {{"Content-Disposition", "attachment; filename=\"notes.html\""}}),
         download},
        {"attachment, odd case", response(html, {{"Content-Disposition", "AttachMent"}}), download},
        {"inline", response(html, {{"Content-Disposition", "inline; filename=\"notes.html\""}})},
        // Sandboxing policies, however their names and values are parted.
        {"sandbox parted by a tab",
         response(html, {{"Content-Security-Policy",
                          "default-src * 'unsafe-inline'; sandbox\tallow-scripts"}}),
         unapplied},
        {"sandbox parted by a space",
         response(html, {{"Content-Security-Policy",
                          "default-src * 'unsafe-inline'; sandbox allow-scripts"}}),
         unapplied},
        {"unknown disposition type", response(html, {{"Content-Disposition", "x-unknown"}}),
         download, once},
        {"attachment after blanks",
         response(html, {{"Content-Disposition", " \tattachment ; filename=notes.html"}}), download,
         once},
        {"disposition parameters with no type",
         response(html, {{"Content-Disposition", "filename=\"notes.html\""}}), download, once},
        {"empty disposition", response(html, {{"Content-Disposition", ""}}), {}, once},
        {"inline, odd case", response(html, {{"Content-Disposition", "INLINE"}}), {}, once},
        {"two dispositions",
         response(html, {{"Content-Disposition", "inline"}, {"Content-Disposition", "attachment"}}),
         download, once},
        {"sandbox, odd case",
         response(html, {{"Content-Security-Policy", "SandBox allow-scripts allow-same-origin"}}),
         unapplied, once},
        {"sandbox alone", response(html, {{"Content-Security-Policy", "sandbox"}}), unapplied,
         once},
        {"sandbox after a comma",
         response(html, {{"Content-Security-Policy", "default-src *, sandbox allow-scripts"}}),
         unapplied, once},
        {"sandbox in a second header",
         response(html, {{"Content-Security-Policy", "default-src * 'unsafe-inline'"},
                         {"Content-Security-Policy", "sandbox allow-scripts"}}),
         unapplied, once},
        {"sandbox on a folded line",
         response(html, {{"Content-Security-Policy",
                          "default-src * 'unsafe-inline';\r\n\tsandbox allow-scripts"}}),
         unapplied, once},
        {"sandbox parted by a folded line",
         response(html, {{"Content-Security-Policy", "sandbox\r\n allow-scripts"}}), unapplied,
         once},
        {"sandbox parted by a form feed",
         response(html, {{"Content-Security-Policy", "sandbox\fallow-scripts"}}), unapplied, once},
        {"sandbox only reported",
         response(html, {{"Content-Security-Policy-Report-Only", "sandbox"}}),
         {},
         once},
        {"sandbox in a meta",
         response(html, {}, "<meta http-equiv='Content-Security-Policy' content='sandbox'>"),
         {},
         once},
        {"scripts barred",
         response(html, {{"Content-Security-Policy", "script-src 'none'"}}),
         {},
         once},
        {"scripts barred, odd case and tab",
         response(html, {{"Content-Security-Policy", "SCRIPT-SRC\t'none'"}}),
         {},
         once},
        {"scripts barred on a folded line",
         response(html, {{"Content-Security-Policy", "default-src *;\r\n script-src 'none'"}}),
         {},
         once},
        {"scripts barred in a meta",
         response(html, {},
                  "<meta http-equiv='Content-Security-Policy' content=\"script-src 'none'\">"),
         {},
         once},
        {"type in odd case", response("TEXT/HTML; CHARSET=UTF-8"), {}, once},
        {"HTML, then plain text", response(html, {{"Content-Type", "text/plain"}}), {}, once},
        {"HTML and plain text in one header",
         response("text/html; charset=utf-8, text/plain"),
         {},
         once},
        {"plain text", response("text/plain"), {}, once},
        {"no type, not sniffed", response({}, {{"X-Content-Type-Options", "nosniff"}}), {}, once},
        {"HTML, not sniffed", response(html, {{"X-Content-Type-Options", "nosniff"}}), {}, once},
        {"two charsets",
         response("text/html; charset=windows-1252; charset=utf-8", {}, "<p>caf\xc3\xa9</p>"),
         {},
         once},
        {.name = "refresh",
         .response = response(html, {{"Refresh", "2; url=/elsewhere"}}),
         .routes = once,
         .settleMs = 2500},
        {.name = "refresh, odd case",
         .response = response(html, {{"Refresh", "2;URL='/elsewhere'"}}),
         .routes = once,
         .settleMs = 2500},
        {"cookie set", response(html, {{"Set-Cookie", "kept=1; Path=/"}}), {}, once},
        {"cookies cleared",
         response(html, {{"Set-Cookie", "kept=1; Path=/"}, {"Clear-Site-Data", "\"cookies\""}}),
         {},
         once},
        // A page that reloads itself, or goes to about:blank, once it has loaded: the history
        // it leaves, what it shows and at which origin.
        {.name = "reloads itself",
         .response = response(html, {},
                              "<script>if (!sessionStorage.getItem('again')) {"
                              "sessionStorage.setItem('again', '1');"
                              "addEventListener('load', () => "
                              "window.__marked.then(() => location.reload())); }</script>"),
         .routes = {DifferentialRoutes::script()},
         .settleMs = 1500},
        {.name = "goes to about:blank",
         .response = response(html, {},
                              "<script>addEventListener('load', () => window.__marked.then("
                              "() => { location.href = 'about:blank'; }));</script>"),
         .routes = {DifferentialRoutes::script()},
         .settleMs = 1500},
        // The next rule's rows go here: one line each, a response and (if the door must
        // refuse it) the sentence it refuses it with.
    };
    runDifferentialTable(standIn, rows);
}

// A form is sent with the entries of that very submission as the engine builds them (after
// the page's own handlers, with its button's), or not at all: never with entries built for
// another purpose. Where the door cannot tell a submission's entries, it refuses it.
TEST_F(DoorDifferentialWebTest, AFormIsSentWithTheEntriesOfThatVerySubmissionOrNotAtAll) {
    const QByteArray handled =
        "<form id='f' method='post' action='/target'><input name='keep' value='1'>"
        "<input name='secret' value='hunter2'><button id='b'>go</button></form>"
        "<script>let n = 0; const f = document.getElementById('f');"
        "%1.addEventListener('formdata', (e) => { e.formData.delete('secret');"
        "e.formData.append('csrf', 'token-' + (++n)); }, %2);</script>";
    const auto handler = [&](const char *on, const char *capture) {
        return QByteArray(handled).replace("%1", on).replace("%2", capture);
    };
    const auto shadow = [](const char *mode, const char *method) {
        return QByteArray("<div id='host'></div><script>const root = document.getElementById("
                          "'host').attachShadow({mode: '") +
               mode + "'}); root.innerHTML = \"<form id='f' method='" + method +
               "' action='/target'><input name='k' value='new'><button id='b' name='btn' "
               "value='go'>go</button></form>\"; window.shadowForm = root.getElementById('f');"
               "window.shadowButton = root.getElementById('b');</script>";
    };
    // Another form to the same address, whose entries the page builds for a fetch of its own.
    const QByteArray other = "<form id='other' method='post' action='/target'>"
                             "<input name='k' value='old'></form><script>window.forFetch = "
                             "new FormData(document.getElementById('other'));</script>";
    const QByteArray fields = "<input name='name' value='Ann &amp; Bo'>"
                              "<textarea name='note'>one\ntwo</textarea>"
                              "<input type='file' name='upload'><input name='empty' value=''>";
    const QString withFile =
        "const t = new DataTransfer(); t.items.add(new File(['file bytes\\r\\n'], 'notes.txt', "
        "{type: 'text/plain'})); document.querySelector('input[type=file]').files = t.files;"
        "document.getElementById('f').requestSubmit();";
    const QByteArray image =
        "<input type='image' name='img' alt='go' style='position:absolute;left:0;top:0;"
        "width:40px;height:40px' src='data:image/gif;base64,R0lGODlhAQABAAAAACw='>";
    // A click 13 pixels from the image's left and 17 from its top.
    const QString clickImage =
        "document.querySelector('input[type=image]').dispatchEvent(new MouseEvent('click', "
        "{bubbles: true, cancelable: true, clientX: 13, clientY: 17}))";
    const QString click = "document.getElementById('b').click()";
    // A listener the form's own adds on the window as the first event passes, which runs
    // after every listener added before that event.
    const QByteArray lateDelete =
        "<script>let added = false; f.addEventListener('formdata', () => { if (added) return;"
        "added = true; addEventListener('formdata', (e) => e.formData.delete('keep')); });"
        "</script>";
    const QByteArray throwing = "<script>f.addEventListener('formdata', (e) => {"
                                "e.formData.append('before', 'throw'); throw new Error('no'); });"
                                "</script>";
    const auto changing = [](const char *change) {
        return QByteArray("<form id='f' method='post' action='/target'><input name='k' "
                          "value='a b'><button id='b' name='btn' value='go'>go</button></form>"
                          "<script>const f = document.getElementById('f');"
                          "f.addEventListener('formdata', (e) => { ") +
               change + "; e.formData.append('late', 'yes'); });</script>";
    };
    const QString submitF = "document.getElementById('f').requestSubmit()";
    const QString shadowClick = "shadowButton.click()";
    const QString shadowRequest = "shadowForm.requestSubmit()";
    const QString shadowSubmit = "shadowForm.submit()";
    const QList<DifferentialRoute> sent = {
        {"handler on the form, capture", handler("f", "true"), click},
        {"handler on the form, bubble", handler("f", "false"), click},
        {"handler on the window, capture", handler("window", "true"), click},
        {"handler on the window, bubble", handler("window", "false"), click},
        {"handler, form.submit()", handler("f", "false"), "f.submit()"},
        {"open shadow root, POST, click", shadow("open", "post"), shadowClick},
        {"open shadow root, GET, click", shadow("open", "get"), shadowClick},
        {"another form's entries built, then a shadow form clicked",
         other + shadow("open", "post"), shadowClick},
        {"another form's entries built, then a form submitted",
         other + "<form id='f' method='post' action='/target'><input name='k' value='new'>"
                 "</form>",
         "document.getElementById('f').submit()"},
        {"the same form's entries built again as it goes",
         "<form id='f' method='post' action='/target'><input name='k' value='now'></form>",
         "const f = document.getElementById('f'); f.submit(); f.elements.k.value = 'later';"
         "window.forFetch = new FormData(f);"},
        {"a GET form sent by POST by its button",
         "<form id='f' action='/elsewhere'><input name='k' value='v'><button id='b' "
         "name='btn' value='go' formmethod='post' formaction='/target'>go</button></form>",
         click},
        {"a POST form sent by GET by its button",
         "<form id='f' method='post' action='/elsewhere'><input name='k' value='v'><button "
         "id='b' formmethod='get' formaction='/target'>go</button></form>",
         click},
        {"image button, POST",
         "<form method='post' action='/target'><input name='a' value='1'>" + image + "</form>",
         clickImage},
        {"image button, GET", "<form action='/target'><input name='a' value='1'>" + image +
                                  "</form>",
         clickImage},
        {"URL-encoded with a file",
         "<form id='f' method='post' action='/target?x=1'>" + fields + "</form>", withFile},
        {"multipart with a file",
         "<form id='f' method='post' enctype='multipart/form-data' action='/target'>" + fields +
             "</form>",
         withFile},
        {"plain text with a file",
         "<form id='f' method='post' enctype='text/plain' action='/target'>" + fields +
             "</form>",
         withFile},
        {"GET with a file", "<form id='f' action='/target'>" + fields + "</form>", withFile},
        // The engine sends the entries as they stand once every formdata listener has run,
        // also one a listener added while the event ran, or one the page stopped the event
        // before.
        {"a listener added during formdata deletes an entry", handler("f", "false") + lateDelete,
         click},
        {"a listener added during formdata deletes an entry, GET",
         QByteArray(handler("f", "false")).replace("method='post'", "method='get'") + lateDelete,
         click},
        {"page stops the event",
         "<form id='f' method='post' action='/target'><input name='k' value='v'></form><script>"
         "document.getElementById('f').addEventListener('formdata', (e) => {"
         "e.stopPropagation(); e.formData.append('added', '1'); });</script>",
         "document.getElementById('f').requestSubmit()"},
        {"a formdata listener throws", handler("f", "false") + throwing, click},
        // The engine reads the form's method, address and encoding before it fires formdata:
        // a formdata handler changing them changes nothing of this submission.
        {"enctype changed in formdata", changing("f.enctype = 'text/plain'"), submitF},
        {"method changed to GET in formdata", changing("f.method = 'get'"), submitF},
        {"method changed to POST in formdata",
         QByteArray(changing("f.method = 'post'")).replace("method='post'", "method='get'"),
         submitF},
        {"action changed in formdata", changing("f.action = '/elsewhere'"), submitF},
        // Of two forms submitted at once the engine sends the second.
        {"two forms submitted at once",
         "<form id='f1' method='post' action='/target'><input name='k' value='first'></form>"
         "<form id='f2' method='post' action='/target'><input name='k' value='second'></form>",
         "document.getElementById('f1').submit(); document.getElementById('f2').submit()"},
        // The page changing its own address (history, fragment) just after submitting makes
        // no request: the engine sends the form all the same, to the address it read before.
        {"replaceState just after the submit", changing(""),
         submitF + "; history.replaceState(null, '', '/entry?moved')"},
        {"pushState just after the submit, relative action",
         QByteArray(changing("")).replace("action='/target'", "action='target'"),
         submitF + "; history.pushState(null, '', '/moved/page')"},
        {"hash change just after the submit", changing(""), submitF + "; location.hash = 'moved'"},
        {"pushState in a formdata handler, relative action",
         QByteArray(changing("history.pushState(null, '', '/moved/page')"))
             .replace("action='/target'", "action='target'"),
         submitF},
        {"a frame submits the page's form, then moves the page's address",
         changing("") + "<iframe id='frame' srcdoc='<p>frame</p>'></iframe>",
         "document.getElementById('frame').contentWindow.eval(\"parent.document."
         "getElementById('f').submit(); parent.history.pushState(null, '', '/moved')\")"},
        {"pushState just after a GET submit",
         QByteArray(changing("")).replace("method='post'", "method='get'"),
         click + "; history.pushState(null, '', '/moved')"},
    };
    const QList<DifferentialRoute> refused = {
        // Shadow roots no event has shown the door yet, and closed ones.
        {"open shadow root, POST, requestSubmit", shadow("open", "post"), shadowRequest},
        {"open shadow root, POST, submit", shadow("open", "post"), shadowSubmit},
        {"open shadow root, GET, requestSubmit", shadow("open", "get"), shadowRequest},
        {"open shadow root, GET, submit", shadow("open", "get"), shadowSubmit},
        {"closed shadow root, POST, click", shadow("closed", "post"), shadowClick},
        {"closed shadow root, POST, requestSubmit", shadow("closed", "post"), shadowRequest},
        {"closed shadow root, POST, submit", shadow("closed", "post"), shadowSubmit},
        {"closed shadow root, GET, click", shadow("closed", "get"), shadowClick},
        {"closed shadow root, GET, requestSubmit", shadow("closed", "get"), shadowRequest},
        {"closed shadow root, GET, submit", shadow("closed", "get"), shadowSubmit},
        {"another form's entries built, then a shadow form submitted",
         other + shadow("open", "post"), shadowRequest},
    };
    DifferentialRow taken{"forms sent", response(html)};
    taken.routes = sent;
    taken.taken = true;
    DifferentialRow refusals{"forms refused", response(html), QStringLiteral("refused /target")};
    refusals.routes = refused;
    runDifferentialTable(standIn, {taken, refusals});
}

// Where the engine keeps state of its own (its cookie store, the fragment a navigation went
// with, the headers of a request along its redirects), the door goes by the engine's state.
TEST_F(DoorDifferentialWebTest, WhatThePageKeepsIsWhatTheEngineKeeps) {
    // A redirect to the accepted page: the request the door makes for it shows what it
    // kept from the hop.
    const auto hop = [](Headers headers, int status = 302,
                        const QByteArray &location = "/elsewhere") {
        headers.append({"Location", location});
        return ServiceStandIn::Page{status, {}, html, headers};
    };
    const auto setting = [&](const QByteArray &cookie) { return hop({{"Set-Cookie", cookie}}); };
    // Leaves for the accepted page once loaded (a new history entry), after what the script
    // before it does.
    const auto leaving = [](const QByteArray &script, Headers headers = {}) {
        return ServiceStandIn::Page{200,
                                    "<p>leaving</p><script>addEventListener('load', () => "
                                    "setTimeout(() => { " +
                                        script + " location.href = '/elsewhere'; }, 0));</script>",
                                    html, std::move(headers)};
    };
    const QList<DifferentialRoute> withFragment = {
        {"link with a fragment", "<a id='go' href='/target#keep'>go</a>",
         "document.getElementById('go').click()"},
        {"script with a fragment", {}, "location.href = '/target#keep'"},
    };
    const QList<DifferentialRoute> formPost = {DifferentialRoutes::formPost()};
    const QByteArray refreshC1 = "2; url=/elsewhere?q=\x80\x9f#\x85";
    const QList<DifferentialRow> rows = {
        // The cookie store's rules on what a response sets: what it refuses is never sent.
        {"__Host- without Secure", setting("__Host-a=1; Path=/"), {}, once},
        {"__Secure- without Secure", setting("__Secure-a=1; Path=/"), {}, once},
        {"SameSite=None without Secure", setting("n=1; Path=/; SameSite=None"), {}, once},
        {"control character in a value", setting("c=a\x01z; Path=/"), {}, once},
        {"tab in a value", setting("t=a\tz; Path=/"), {}, once},
        {"cookie over 4 KB", setting("big=" + QByteArray(4100, 'x') + "; Path=/"), {}, once},
        {"cookie for another host", setting("o=1; Path=/; Domain=example.com"), {}, once},
        // What it keeps goes as it keeps it.
        {"nameless cookie", setting("=nameless; Path=/"), {}, once},
        {"nameless cookie, no equals sign", setting("bare; Path=/"), {}, once},
        {"cookie with every attribute",
         setting("s=1; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=600"),
         {},
         once},
        {"two cookies, one refused",
         hop({{"Set-Cookie", "first=1; Path=/"}, {"Set-Cookie", "__Host-b=1"}}),
         {},
         once},
        {"cookie written again, same value",
         hop({{"Set-Cookie", "later=1; Path=/"}, {"Set-Cookie", "entry=1; Path=/"}}),
         {},
         once},
        {"cookie overwritten, then expired",
         hop({{"Set-Cookie", "entry=2; Path=/"},
              {"Set-Cookie", "gone=1; Path=/"},
              {"Set-Cookie", "gone=; Path=/; Max-Age=0"}}),
         {},
         once},
        // The store's own: what a page deletes is gone, what it writes goes along.
        {"Domain= cookie at an address", setting("d=1; Path=/; Domain=127.0.0.1"), {}, once},
        {"cookie deleted by the page",
         leaving("document.cookie = 'd=; Path=/; Max-Age=0';", {{"Set-Cookie", "d=1; Path=/"}}),
         {},
         once},
        {"cookie written by the page", leaving("document.cookie = 'w=1; Path=/';"), {}, once},
        // A redirect without a fragment keeps the one the navigation went with; its own wins.
        {"redirect, fragment kept", hop({}), {}, withFragment},
        {"redirect with a fragment of its own", hop({}, 302, "/elsewhere#own"), {}, withFragment},
        // A POST turned into a GET by its redirect loses its Origin with its body; a 307
        // keeps both.
        {"form POST, then 303", hop({}, 303), {}, formPost},
        {"form POST, then 302", hop({}, 302), {}, formPost},
        {"form POST, then 301", hop({}, 301), {}, formPost},
        {"form POST, then 307", hop({}, 307), {}, formPost},
        // A header's bytes are read one character each (0x80 is U+0080): a UTF-8 page takes
        // them as they are; one in another encoding cannot carry them.
        {.name = "refresh with bytes 0x80-0x9F",
         .response = response(html, {{"Refresh", refreshC1}}),
         .routes = once,
         .settleMs = 2500},
        {.name = "refresh with bytes 0x80-0x9F, windows-1252 page",
         .response = response("text/html; charset=windows-1252", {{"Refresh", refreshC1}}),
         .refusal = unapplied,
         .routes = once,
         .settleMs = 2500},
        // Statuses with no page of their own.
        {"304", ServiceStandIn::Page{304, {}, html, {}}, {}, once},
        {"401 with a challenge",
         response(html, {{"WWW-Authenticate", "Basic realm=\"show\""}}, {}, 401),
         QStringLiteral("The server asked for a sign-in the page cannot give."), once},
        {"401 without a challenge", response(html, {}, {}, 401), {}, once},
    };
    runDifferentialTable(standIn, rows);
}
