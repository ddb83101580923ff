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
