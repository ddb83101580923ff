/*
 * Checks the VideoPageMessages readers that turn JSON objects from the video page into typed
 * values: status words, camera resolution labels, timed media with base64 payloads, picture
 * regions and participants. Each test builds its input either from literal JSON through json() or
 * from media(), a well-formed hostAudio message whose fields are then changed one at a time. Most
 * cases check that a missing, mistyped or out-of-range field makes a reader return nothing or an
 * empty set rather than a partial value.
 */
#include "Services/VideoPageMessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace VideoPageMessages;

namespace {

// QJsonDocument::fromJson gives a null document on a parse error, and its object() is empty, so a
// typo in a literal turns into an empty object rather than a test failure.
QJsonObject json(const char *text) {
    return QJsonDocument::fromJson(text).object();
}

// Starts from a hostAudio message that passes every check, so a case can overwrite one field and
// see that field alone decide the result.
QJsonObject media(double time, double sentAt, QString data = QStringLiteral("AAAAAA==")) {
    return QJsonObject{{"kind", "hostAudio"}, {"time", time}, {"sentAt", sentAt}, {"data", data}};
}

} // namespace

TEST(VideoPageMessages, StatusWordsAreExact) {
    EXPECT_EQ(statusWord("connected"), StatusWord::connected);
    EXPECT_EQ(statusWord("presentationExited"), StatusWord::presentationExited);
    // Matching is case sensitive: a capital first letter already gives no status word.
    EXPECT_FALSE(statusWord("Connected"));
    EXPECT_FALSE(statusWord(""));
}

TEST(VideoPageMessages, CameraResolutionLabel) {
    EXPECT_EQ(cameraResolutionLabel(json(R"({"width":1920,"height":1080})")),
              QString("1920 × 1080"));
    // A zero width still yields a value, the empty label, whereas a missing height, a text width
    // or a fractional width yields none at all.
    EXPECT_EQ(cameraResolutionLabel(json(R"({"width":0,"height":1080})")), QString());
    EXPECT_FALSE(cameraResolutionLabel(json(R"({"width":1920})")));
    EXPECT_FALSE(cameraResolutionLabel(json(R"({"width":"1920","height":1080})")));
    EXPECT_FALSE(cameraResolutionLabel(json(R"({"width":1920.5,"height":1080})")));
}

TEST(VideoPageMessages, MediaTimesMustBeFiniteAndCloseTogether) {
    // A picture goes stale in half a second; audio held up by a busy page is still in time
    // for the delay, so it goes stale only in three.
    struct Case {
        const char *kind;
        double time, sentAt;
        bool accepted;
    };
    // Traced: video at 10 sent at 10.499 is 0.499 apart and kept, while 10.5 is exactly 0.5 apart
    // and dropped, so the limit is exclusive; 10.5 against 10 shows the gap counts in either
    // direction. The audio kinds share the three-second limit, and -1e300 is finite but far
    // outside any limit.
    for (const Case &c : {Case{"video", 10, 10.499, true}, Case{"video", 10, 10.5, false},
                          Case{"video", 10.5, 10, false}, Case{"video", 10, 9.6, true},
                          Case{"video", 10, -1e300, false}, Case{"hostAudio", 10, 12.999, true},
                          Case{"participantAudio", 10, 13, false}, Case{"audio", 13, 10.001, true},
                          Case{"audio", 10, -1e300, false}}) {
        QJsonObject body = media(c.time, c.sentAt);
        // The kind is overwritten after media() so one helper serves both video and the audio
        // kinds.
        body["kind"] = c.kind;
        EXPECT_EQ(readMedia(body).has_value(), c.accepted)
            << c.kind << " " << c.time << " " << c.sentAt;
    }
    // A missing sentAt or a time sent as text is refused rather than read as zero.
    QJsonObject missing = media(10, 10);
    missing.remove("sentAt");
    EXPECT_FALSE(readMedia(missing));
    QJsonObject textTime = media(10, 10);
    textTime["time"] = "10";
    EXPECT_FALSE(readMedia(textTime));
}

TEST(VideoPageMessages, PayloadIsStrictBase64OfBoundedLength) {
    auto decoded = readMedia(media(1, 1, "AQID"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->payload, QByteArray("\x01\x02\x03"));
    EXPECT_EQ(decoded->kind, "hostAudio");

    // A stray symbol, an embedded newline or a non-ASCII character each reject the whole message;
    // no characters are skipped.
    EXPECT_FALSE(readMedia(media(1, 1, "AQ#D")));
    EXPECT_FALSE(readMedia(media(1, 1, "AQ\nID")));
    EXPECT_FALSE(readMedia(media(1, 1, "AQ€D")));
    // 699,999 characters (unpadded) are decoded; 700,000 are dropped unread.
    const QString longest = QString(699'999, 'A');
    EXPECT_TRUE(readMedia(media(1, 1, longest)));
    // The added padding character takes the length to 700,000, so the limit is checked on the text
    // before any decoding.
    EXPECT_FALSE(readMedia(media(1, 1, longest + "=")));

    // A kind that is not a string refuses the message, even with a good payload.
    QJsonObject noKind = media(1, 1);
    noKind["kind"] = 3;
    EXPECT_FALSE(readMedia(noKind));
}

// An audio message may number its block ("frame"); a number that is no whole count
// leaves it unnumbered and the audio is still taken.
TEST(VideoPageMessages, AnAudioBlocksIndexIsAWholeCountOrNone) {
    const struct {
        QJsonValue frame;
        std::optional<int64_t> index;
    } cases[] = {
        {4096, 4096}, {0, 0}, {-4096, std::nullopt}, {1.5, std::nullopt},
        {"4096", std::nullopt}, {QJsonValue(QJsonValue::Undefined), std::nullopt},
    };
    for (const auto &c : cases) {
        QJsonObject body = media(1, 1, "AQID");
        // An Undefined frame stands for the case without the key, so nothing is written for it.
        if (!c.frame.isUndefined())
            body["frame"] = c.frame;
        const auto decoded = readMedia(body);
        // Every case must still be accepted; only the frame index may differ.
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->frame, c.index) << c.frame.toVariant().toString().toStdString();
    }
}

TEST(VideoPageMessages, RegionsAreClampedCappedAndMalformedSetsAreEmpty) {
    const QSize picture(1280, 720);
    // Traced against 1280 × 720: x of -10 becomes 0 with width kept at 100; the region at 1200,700
    // is cut to 80 × 20, what remains of the picture. The three-number host entry empties the
    // whole host set, and p2's empty list leaves p2 out, so one participant remains.
    auto regions = readRegions(json(R"({
        "callerRegions": [[-10, 10, 100, 100], [1200, 700, 500, 500]],
        "hostRegions": [[0, 0, 10]],
        "participantRegions": {"p1": [[1, 2, 3, 4]], "p2": []}
    })"),
                               picture);
    EXPECT_EQ(regions.callers,
              (ProgramVideoRenderer::Regions{{0, 10, 100, 100}, {1200, 700, 80, 20}}));
    EXPECT_TRUE(regions.host.isEmpty());
    EXPECT_EQ(regions.participants.size(), 1);
    EXPECT_EQ(regions.participants.value("p1"), (ProgramVideoRenderer::Regions{{1, 2, 3, 4}}));

    // One participant whose value is not a list empties the whole participant map, not just that
    // entry.
    auto malformedParticipants =
        readRegions(json(R"({"participantRegions": {"p1": [[1, 2, 3, 4]], "p2": "x"}})"), picture);
    EXPECT_TRUE(malformedParticipants.participants.isEmpty());

    // 100 caller regions and 10 host regions: 64 in all are taken, callers first.
    QJsonArray many;
    for (int i = 0; i < 100; ++i)
        many.append(QJsonArray{i, i, 1, 1});
    QJsonArray host;
    for (int i = 0; i < 10; ++i)
        host.append(QJsonArray{i, i, 1, 1});
    auto capped = readRegions(QJsonObject{{"callerRegions", many},
                                          {"hostRegions", host},
                                          {"participantRegions", QJsonObject{{"p", host}}}},
                              picture);
    EXPECT_EQ(capped.callers.size(), 64);
    // Callers use the whole cap of 64, so host and participant regions, counted after them, get
    // none.
    EXPECT_TRUE(capped.host.isEmpty());
    EXPECT_TRUE(capped.participants.isEmpty());
}

TEST(VideoPageMessages, ParticipantFieldsNeedTheirTypes) {
    // A participant needs a string ID, a string name and a boolean isLocal; the number 0 for
    // isLocal or a missing name refuses it.
    auto participant =
        readParticipant(json(R"({"participantID":"a1","name":"Ann","isLocal":false})"));
    ASSERT_TRUE(participant);
    EXPECT_EQ(participant->id, "a1");
    EXPECT_EQ(participant->name, "Ann");
    EXPECT_FALSE(readParticipant(json(R"({"participantID":"a1","name":"Ann","isLocal":0})")));
    EXPECT_FALSE(readParticipant(json(R"({"participantID":"a1","isLocal":true})")));
}
