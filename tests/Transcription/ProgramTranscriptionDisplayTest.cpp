/*
 * Checks what ProgramTranscription shows from accepted words in live text, live speaker lines and
 * captions. Listed words and words inside dumped ranges become asterisks only while the filter is
 * in force. A redaction of source 2 reaches the participant sources. Live text keeps a bounded
 * recent window, and video captions depend on their own switch and on the dump delay.
 */
#include "TranscriptionFixture.h"

namespace {

// Builds count words named by their index, each 0.05 s long and starting 0.1 s after the one
// before; words(40, 100) ends with word "39" from 103.9 to 103.95.
QList<TranscriptWord> words(int count, double from) {
    QList<TranscriptWord> result;
    for (int i = 0; i < count; ++i)
        result.append(
            word(QByteArray::number(i).constData(), from + i * 0.1, from + i * 0.1 + 0.05));
    return result;
}

} // namespace

// The filter in force over the callers; program audio runs so participants can be named.
// Live transcription is on, so switching the dump delay keeps the transcripts.
class ProgramTranscriptionDisplayTest : public TranscriptionFixture {
protected:
    // The switches are stored before createEngine so that the new engine reads them when it is
    // created.
    void SetUp() override {
        defaults->setBoolean(ProgramTranscription::filterProfanityKey, true);
        defaults->setBoolean(ProgramTranscription::liveTranscriptionKey, true);
        createEngine();
        startBufferOnly();
    }
    void accept(const QList<TranscriptWord> &w, uint32_t source, double end = 104) {
        // Hands one source's words to the transcription as a single 10-second window ending at
        // end, which is 94 to 104 by default.
        transcription().accept(w, source, end - 10, end, engine->audio(), engine.get(), false);
    }
};

TEST_F(ProgramTranscriptionDisplayTest, ListedWordsShowMaskedWhileTheFilterIsInForce) {
    ProgramTranscription &t = transcription();
    // Nothing in the timeline to mark: masked all the same.
    accept({word("you", 101, 101.2), word("SHIT!", 101.3, 101.6)}, 2);
    t.acceptCaption({word("You", 101, 101.2), word("shit.", 101.3, 101.6)}, 2, 98, 104);
    EXPECT_EQ(t.liveText(2, 102), "you ****");
    EXPECT_EQ(t.caption(101.1, false, false), "Caller: You ****");

    t.setFilterProfanity(false);
    EXPECT_EQ(t.liveText(2, 102), "you SHIT!");
    t.setFilterProfanity(true);
    // The stored filter switch stays on, yet with the dump delay off nothing is masked in either
    // live text or captions.
    engine->setDumpDelayEnabled(false);
    EXPECT_EQ(t.liveText(2, 102), "you SHIT!");
    EXPECT_EQ(t.caption(101.1, false, false), "Caller: You shit.");
}

TEST_F(ProgramTranscriptionDisplayTest, DumpedRangesMaskTheirWordsAndTouchingCounts) {
    ProgramTranscription &t = transcription();
    accept({word("early", 99.5, 100.0), word("inside", 102.9, 103.3), word("after", 103.01, 103.5)},
           3);
    t.redact(2, {100.0, 103.0});
    // "early" ends exactly at the range's start of 100 and still counts as touching it. "after"
    // starts at 103.01, past the end of 103, and stays readable. The range was dumped on source 2
    // yet masks source 3.
    EXPECT_EQ(t.liveText(3, 104), "**** **** after");
    // A dump of the callers before a participant spoke still hides their words.
    accept({word("later", 101, 101.5)}, 4);
    EXPECT_EQ(t.liveText(4, 104), "****");

    t.setFilterProfanity(false);
    EXPECT_EQ(t.liveText(3, 104), "early inside after") << "masks only while in force";
    t.setFilterProfanity(true);
    t.setCensorTarget(ProgramTranscription::CensorTarget::host);
    EXPECT_EQ(t.liveText(3, 104), "early inside after") << "masks only covered sources";
}

TEST_F(ProgramTranscriptionDisplayTest, ARedactionOfTheCallersReachesEveryParticipant) {
    ProgramTranscription &t = transcription();
    accept({word("a", 101, 101.2)}, 3);
    accept({word("b", 101, 101.2)}, 7);
    t.redact(2, {100, 102});
    EXPECT_EQ(t.redactions(2).size(), 1);
    EXPECT_EQ(t.redactions(3).size(), 1);
    EXPECT_EQ(t.redactions(7).size(), 1);
    t.redact(0, {100, 102});
    EXPECT_EQ(t.redactions(0).size(), 1);
    EXPECT_EQ(t.redactions(3).size(), 1) << "the host's dump is the host's";
    // Old ranges go as new ones arrive.
    t.redact(0, {150, 151});
    EXPECT_EQ(t.redactions(0), (QList<CaptureTimeRange>{{150, 151}}));
}

TEST_F(ProgramTranscriptionDisplayTest, LiveTextHoldsTheLast28WordsFor6Seconds) {
    ProgramTranscription &t = transcription();
    t.accept(words(40, 100), 0, 99, 105, engine->audio(), engine.get(), false);
    const QStringList shown = t.liveText(0, 105).split(' ');
    ASSERT_EQ(shown.size(), 28);
    // Forty words leave the first 12 out, so indices 12 to 39 remain.
    EXPECT_EQ(shown.first(), "12");
    EXPECT_EQ(shown.last(), "39");
    const double lastEnd = t.host().last().end;
    // The window closes 6 s after the last word's end of 103.95: the text is still shown at 109.95
    // and gone at 109.96.
    EXPECT_FALSE(t.liveText(0, lastEnd + 6).isEmpty());
    EXPECT_EQ(t.liveLines(lastEnd + 6).size(), 1);
    EXPECT_TRUE(t.liveText(0, lastEnd + 6.01).isEmpty());
    EXPECT_TRUE(t.liveLines(lastEnd + 6.01).isEmpty());
}

TEST_F(ProgramTranscriptionDisplayTest, InAVideoCallTheCallersLineIsTheParticipantsLines) {
    ProgramTranscription &t = transcription();
    ASSERT_TRUE(engine->videoParticipants().receive("ann", "Ann", false, participantChunk(), now(),
                                                    engine->audio()));
    accept({word("hi", 101, 101.2)}, 0);
    accept({word("old", 101, 101.2)}, 2);
    accept({word("hello", 101, 101.2)}, 3);
    accept({word("there", 101, 101.2)}, 5);

    // Asking for source 2 gives one line per participant source, joined by a newline. Source 3
    // takes the received participant's name, source 5 shows as Caller, and source 2's own "old" is
    // left out.
    EXPECT_EQ(t.liveText(2, 102), "Ann: hello\nCaller: there");
    const QList<ProgramTranscription::LiveSpeakerLine> expected{
        {0, "Host", "hi"}, {3, "Ann", "hello"}, {5, "Caller", "there"}};
    EXPECT_EQ(t.liveLines(102), expected) << "never a line for source 2";
}

TEST_F(ProgramTranscriptionDisplayTest, CaptionsForVideoOnlyWhileVideoCaptionsAreInForce) {
    ProgramTranscription &t = transcription();
    t.acceptCaption({word("Welcome", 100, 100.4), word("back.", 100.5, 100.9)}, 0, 98, 104);
    t.acceptCaption({word("Thanks.", 101, 101.4)}, 2, 98, 104);
    const QString lines = "Host: Welcome back.\nCaller: Thanks.";
    EXPECT_EQ(t.caption(101.2, false, false), lines);
    // With the second argument true the video caption is asked for, and it stays empty until video
    // captions are switched on.
    EXPECT_EQ(t.caption(101.2, true, false), "") << "captions off";
    t.setVideoCaptions(true);
    EXPECT_EQ(t.caption(101.2, true, false), lines);
    engine->setDumpDelayEnabled(false);
    EXPECT_EQ(t.caption(101.2, true, false), "") << "dump delay off";

    // With the second argument true only the host's block comes back, and the dump delay being off
    // does not empty it.
    const QList<CaptionBlock> hostOnly = t.captionBlocks(101.2, true);
    ASSERT_EQ(hostOnly.size(), 1);
    EXPECT_EQ(hostOnly.first().speaker, "Host");
    EXPECT_EQ(hostOnly.first().words.first().start, 100) << "times unchanged";
    EXPECT_TRUE(t.captionBlocks(120, false).isEmpty()) << "no cue covers the time";
}
