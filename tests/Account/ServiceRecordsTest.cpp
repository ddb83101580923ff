/*
 * Checks the JSON decoders of the service records: HostShow, Account, ShowsResponse, LoginResponse
 * and MeResponse. Each test turns JSON text into a QJsonValue through parse, passes it to a decode
 * function and checks the result. A decode either yields the record or is empty when a member has
 * the wrong type, is missing where required, or cannot be held exactly. Optional members may be
 * absent or null, 64-bit ids must come through exactly, and one bad nested show fails its whole
 * response. A last test checks that equality and hashing of a show take every field into account.
 */
#include "Services/HostShow.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

// Wraps the text in brackets and takes element 0, so fromJson, which needs a whole document, also
// accepts a bare object or scalar. On malformed text the array is empty and at(0) gives an
// undefined value.
QJsonValue parse(const char *text) {
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// Sets every member of a show, including each optional one; two tests decode it.
const char *const fullShow =
    R"({"id":12,"title":"Night","status":"live","role":"host","type":"meeting",)"
    R"("can_start":true,"can_screen":false,"video_enabled":true,"session_started_at":1700000000})";

TEST(ServiceRecords, ShowDecodesAllFieldsAndOptionalsMayBeMissingOrNull) {
    const HostShow show = HostShow::decode(parse(fullShow)).value();
    EXPECT_EQ(show.id, 12);
    EXPECT_TRUE(show.isLive());
    EXPECT_TRUE(show.isMeeting());
    EXPECT_EQ(show.canStart, true);
    EXPECT_EQ(show.canScreen, false);
    EXPECT_EQ(show.videoEnabled, true);
    EXPECT_EQ(show.sessionStartedAt, 1700000000.0);

    // The two texts are the same show with the optional members first left out and then given as
    // null; both must decode to empty optionals.
    for (const char *text :
         {R"({"id":1,"title":"T","status":"stopped","role":"host"})",
          R"({"id":1,"title":"T","status":"stopped","role":"host","type":null,"can_start":null,)"
          R"("can_screen":null,"video_enabled":null,"session_started_at":null})"}) {
        const HostShow bare = HostShow::decode(parse(text)).value();
        // Each optional converts to false only when empty, so this checks that nothing is present,
        // not that canStart and the other flags hold false.
        EXPECT_FALSE(bare.type || bare.canStart || bare.canScreen || bare.videoEnabled ||
                     bare.sessionStartedAt);
        EXPECT_FALSE(bare.isLive());
    }
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact match shows the id is
    // not read through a double.
    EXPECT_EQ(HostShow::decode(parse(R"({"id":9007199254740993,"title":"T","status":"s",)"
                                     R"("role":"r"})"))
                  ->id,
              Q_INT64_C(9007199254740993));
    // The ends of the 64-bit range decode exactly; one beyond fails.
    EXPECT_EQ(Account::decode(parse(R"({"id":9223372036854775807,"name":"n","email":"e"})"))->id,
              std::numeric_limits<qint64>::max());
    EXPECT_EQ(Account::decode(parse(R"({"id":-9223372036854775808,"name":"n","email":"e"})"))->id,
              std::numeric_limits<qint64>::min());
    // 9223372036854775808 is 2^63, one past the largest qint64.
    EXPECT_FALSE(Account::decode(parse(R"({"id":9223372036854775808,"name":"n","email":"e"})")));
}

TEST(ServiceRecords, ABadMemberFailsTheWholeRecord) {
    // Each text breaks one rule: the id as a string, with a fraction or out of range; title null
    // or missing; an optional with the wrong type; and an array where an object is needed.
    for (const char *text : {
             R"({"id":"12","title":"T","status":"s","role":"r"})",
             R"({"id":1.5,"title":"T","status":"s","role":"r"})",
             R"({"id":1e30,"title":"T","status":"s","role":"r"})",
             R"({"id":1,"title":null,"status":"s","role":"r"})",
             R"({"id":1,"status":"s","role":"r"})",
             R"({"id":1,"title":"T","status":"s","role":"r","can_start":1})",
             R"({"id":1,"title":"T","status":"s","role":"r","video_enabled":"true"})",
             R"({"id":1,"title":"T","status":"s","role":"r","session_started_at":"5"})",
             R"([1])",
         })
        EXPECT_FALSE(HostShow::decode(parse(text))) << text;

    // The second show has a string id, and that one bad element fails the whole response.
    EXPECT_FALSE(ShowsResponse::decode(
        parse(R"({"ok":true,"shows":[{"id":1,"title":"T","status":"s","role":"r"},{"id":"2"}]})")));
    // With ok false and no shows member the response fails, while an empty shows array decodes to
    // an empty list.
    EXPECT_FALSE(ShowsResponse::decode(parse(R"({"ok":false})")));
    EXPECT_TRUE(ShowsResponse::decode(parse(R"({"ok":true,"shows":[]})"))->shows.isEmpty());
}

TEST(ServiceRecords, AnswerRecords) {
    // Without a token the login answer fails to decode even though the user is well formed.
    EXPECT_FALSE(
        LoginResponse::decode(parse(R"({"ok":false,"user":{"id":1,"name":"n","email":"e"}})")));
    // An empty token with ok false still decodes: decode checks presence and types, and leaves
    // judging the values to the caller.
    const auto emptyToken = LoginResponse::decode(
        parse(R"({"ok":false,"token":"","user":{"id":1,"name":"n","email":"e"}})"));
    ASSERT_TRUE(emptyToken);
    EXPECT_FALSE(emptyToken->ok);
    // ok must be a JSON boolean; the number 1 is refused.
    EXPECT_FALSE(LoginResponse::decode(
        parse(R"({"ok":1,"token":"t","user":{"id":1,"name":"n","email":"e"}})")));
    EXPECT_FALSE(MeResponse::decode(parse(R"({"ok":true,"user":{"id":1,"name":"n"}})")));
    EXPECT_EQ(MeResponse::decode(parse(R"({"ok":true,"user":{"id":-3,"name":"n","email":"e"}})"))
                  ->user.id,
              -3);
}

// A copy is equal and hashes the same; changing status, or only the presence of an optional, makes
// them differ.
TEST(ServiceRecords, ShowEqualityCoversEveryField) {
    const HostShow a = HostShow::decode(parse(fullShow)).value();
    HostShow b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    b.status = "stopped";
    EXPECT_NE(a, b);
    b = a;
    // canScreen goes from holding false to empty, so an empty optional and false are not equal.
    b.canScreen.reset();
    EXPECT_NE(a, b);
}

} // namespace
