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
                              "addEventListener('load', () => location.reload()); }</script>"),
         .routes = {DifferentialRoutes::script()},
         .settleMs = 1500},
        {.name = "goes to about:blank",
         .response = response(html, {},
                              "<script>addEventListener('load', () => "
                              "setTimeout(() => { location.href = 'about:blank'; }, 0));</script>"),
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
    };
    const QList<DifferentialRoute> refused = {
        {"page stops the event",
         "<form id='f' method='post' action='/target'><input name='k' value='v'></form><script>"
         "document.getElementById('f').addEventListener('formdata', (e) => {"
         "e.stopPropagation(); e.formData.append('added', '1'); });</script>",
         "document.getElementById('f').requestSubmit()"},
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
