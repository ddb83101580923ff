/*
 * Tests how ResponsePolicy reads three headers. It checks whether any Content-Security-Policy in
 * the list contains a sandbox directive, and which Content-Disposition values count as downloads.
 * It also checks how withPolicies writes a Refresh header into the page as an escaped meta
 * element.
 */
#include "Platform/Web/ResponsePolicy.h"

#include <gtest/gtest.h>

// How the application reads the headers that decide whether a response becomes a page, and
// how: never less strictly than the engine.
namespace {

TEST(ResponsePolicy, ASandboxIsSeenHoweverItsNameIsWrittenAndParted) {
    const struct {
        const char *name;
        QList<QByteArray> policies;
        bool sandboxes;
    } cases[] = {
        {"none", {"default-src *"}, false},
        {"by a space", {"sandbox allow-scripts"}, true},
        {"by a tab", {"default-src * 'unsafe-inline'; sandbox\tallow-scripts"}, true},
        {"by a line feed", {"sandbox\nallow-scripts"}, true},
        {"by a form feed", {"sandbox\fallow-scripts"}, true},
        {"by a carriage return", {"sandbox\rallow-scripts"}, true},
        {"alone", {"sandbox"}, true},
        {"with a semicolon after it", {"sandbox;"}, true},
        {"blanks before it", {"\t\n sandbox"}, true},
        {"odd case", {"SandBox allow-same-origin"}, true},
        {"a name the engine may not read as it", {"sandbox\vallow-scripts"}, true},
        {"in a later policy", {"default-src *", "script-src 'self'; sandbox"}, true},
        {"a longer name", {"sandboxed allow-scripts"}, false},
        {"only a value", {"default-src sandbox"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResponsePolicy policy;
        policy.contentSecurity = c.policies;
        EXPECT_EQ(policy.sandboxes(), c.sandboxes);
    }
}

TEST(ResponsePolicy, EveryDispositionButInlineIsADownload) {
    const struct {
        // An empty or blank header is no download. Otherwise only the token inline, in any case,
        // trimmed of blanks and optionally followed by ';' parameters, keeps the response a page.
        // A second value after a comma, or a trailing vertical tab, makes it a download.
        QByteArray disposition;
        bool download;
    } cases[] = {
        {"", false},
        {" \t", false},
        {"inline", false},
        {"INLINE", false},
        {" inline ; filename=\"notes.html\"", false},
        {"\tinline\t", false},
        {"attachment", true},
        {"AttachMent; filename=\"notes.html\"", true},
        {" \tattachment ; filename=notes.html", true},
        {"x-unknown", true},
        {"filename=\"notes.html\"", true},
        {"; filename=notes.html", true},
        {"inline, attachment", true},
        {"inline, inline", true},
        {"inline\v", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.disposition.toStdString());
        EXPECT_EQ(isDownload(c.disposition), c.download);
    }
}

// A refresh goes into the page as the header said it, and nothing of it can close the
// element it is written into.
TEST(ResponsePolicy, ARefreshIsWrittenIntoThePageAsItWasSent) {
    ResponsePolicy policy;
    // The value holds a tab and every character that could end a quoted attribute or open a tag.
    // The expected output writes each as a decimal reference (&#34; &#38; &#60; &#62; &#9;) while
    // apostrophes stay as sent.
    policy.refresh = "2;URL='/a?b=\"c\"&d=<e>'\t";
    const auto written = withPolicies("<!doctype html><p>page", "text/html;charset=utf-8", policy);
    ASSERT_TRUE(written.has_value());
    // The meta element lands right after the doctype, before the page's first element.
    EXPECT_EQ(written->toStdString(),
              "<!doctype html><meta http-equiv=\"refresh\" content=\"2;URL='/a?b=&#34;c&#34;&#38;"
              "d=&#60;e&#62;'&#9;\"><p>page");
}

} // namespace
