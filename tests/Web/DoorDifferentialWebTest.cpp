#include "EngineDifferential.h"

#include <gtest/gtest.h>

// Each response is taken by a plain engine page and by the application's page through its
// own load, by every route: the door makes of it what the engine makes of it, or refuses it.
namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;
const QByteArray html = "text/html; charset=utf-8";
const QString download = QStringLiteral("The server's answer is a download, not a web page.");
const QString unapplied = QStringLiteral("The page's security policy cannot be applied.");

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
        // The next rule's rows go here: one line each, a response and (if the door must
        // refuse it) the sentence it refuses it with.
    };
    runDifferentialTable(standIn, rows);
}
