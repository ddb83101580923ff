/*
 * Checks how CaptionTranscript turns passes of timed words into caption cues. Each ingest call
 * passes the words, the pass's window start and end, and two settings: the first is the lag, and
 * the second bounds a phrase's duration. A word that ends within the lag of the window end stays
 * pending. A later pass whose window starts before that word ends replaces it. Committed words are
 * grouped into cues, which close on pauses, sentence ends, duration or length. committedThrough
 * marks how far commitment has reached, so overlapping passes do not take a word twice.
 */
#include "CaptionTranscript.h"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TranscriptWord word(const QString &text, double start, double end) {
    return {text, start, end};
}
TranscriptWord word(const char *text, double start, double end) {
    return {QString::fromUtf8(text), start, end};
}

// The word texts of every cue, to compare whole transcripts at a glance.
std::vector<std::vector<std::string>> cueTexts(const CaptionTranscript &transcript) {
    std::vector<std::vector<std::string>> result;
    for (const CaptionCue &cue : transcript.cues()) {
        std::vector<std::string> texts;
        for (const TranscriptWord &w : cue.words) {
            texts.push_back(w.text.toStdString());
        }
        result.push_back(texts);
    }
    return result;
}

// The transcription's short-delay settings over a window from 0 to 3 s.
void ingestShort(CaptionTranscript &transcript, const QList<TranscriptWord> &words) {
    // With a 3 s window end and a 0.45 s lag, a word counts as stable only if it ends by 2.55 s.
    // The 1.2 s duration bound is what splits "one two three" in the phrase-duration case.
    transcript.ingest(words, 0, 3, 0.45, 1.2);
}

using Cues = std::vector<std::vector<std::string>>;

} // namespace

TEST(CaptionTranscript, CommitRulesCloseCues) {
    struct Case {
        const char *name;
        QList<TranscriptWord> words;
        Cues cues;
        double committedThrough;
    };
    // Every word that ends by 2.55 s is committed. In the phrase-duration case "one" starts at 0.0
    // and "two" ends at 1.25, past the 1.2 s bound, so "three" opens a new cue although its gap is
    // only 0.05 s.
    const Case cases[] = {
        {"a pause after the last stable word closes the cue",
         {word("hello", 0.0, 0.30), word("world", 0.35, 0.60)},
         {{"hello", "world"}},
         0.60},
        {"a sentence end closes the cue",
         {word("Hi.", 0.0, 0.2), word("there", 0.25, 0.5)},
         {{"Hi."}, {"there"}},
         0.5},
        {"closing quotes and brackets do not hide a sentence end",
         {word("\u201CYes!\u201D)", 0.0, 0.2), word("no", 0.25, 0.5)},
         {{"\u201CYes!\u201D)"}, {"no"}},
         0.5},
        {"marks alone end no sentence",
         {word("\")]", 0.0, 0.2), word("no", 0.25, 0.5)},
         {{"\")]", "no"}},
         0.5},
        {"the phrase duration closes the cue even before a short gap",
         {word("one", 0.0, 0.5), word("two", 0.6, 1.25), word("three", 1.3, 1.6)},
         {{"one", "two"}, {"three"}},
         1.6},
        {"a gap of 0.45 s closes the cue",
         {word("one", 0.0, 0.2), word("two", 0.65, 0.8)},
         {{"one"}, {"two"}},
         0.8},
        {"a word not yet stable stays pending", {word("late", 2.5, 2.7)}, {}, -inf},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptionTranscript transcript;
        ingestShort(transcript, c.words);
        EXPECT_EQ(cueTexts(transcript), c.cues);
        // With nothing committed, committedThrough stays at minus infinity, as the last case
        // expects.
        EXPECT_EQ(transcript.committedThrough(), c.committedThrough);
        // Each case here either commits all of its words or none of them. So pending is empty
        // exactly when some cue exists.
        EXPECT_EQ(transcript.pending().isEmpty(), !c.cues.empty());
    }
}

TEST(CaptionTranscript, LongPhrasesCloseByPerceivedCharacters) {
    // Nine words of seven characters join to 71 characters: the ninth closes the cue, since
    // eight make exactly 63. Decomposed accents and emoji sequences count as one character
    // each, however many code units they take.
    const QString texts[] = {
        QStringLiteral("abcdefg"),
        QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"),
        QString::fromUtf8(
            "\U0001F468\u200D\U0001F469\u200D\U0001F467ab\U0001F44D\U0001F3FDn\u0303c\u00E9"),
    };
    for (const QString &text : texts) {
        SCOPED_TRACE(text.toStdString());
        QList<TranscriptWord> words;
        for (int i = 0; i < 12; ++i) {
            words.append(word(text, 0.12 * i, 0.12 * i + 0.1));
        }
        CaptionTranscript transcript;
        // A duration bound of 100 s keeps duration from closing any cue, so only the character
        // count can split the twelve words.
        transcript.ingest(words, 0, 3, 0.45, 100);
        ASSERT_EQ(transcript.cues().size(), 2);
        EXPECT_EQ(transcript.cues()[0].words.size(), 9);
        EXPECT_EQ(transcript.cues()[1].words.size(), 3);
    }
}

TEST(CaptionTranscript, ACommaClosesOnlyALongCue) {
    // "aaaa," joined: 5, 11, 17, 23, 29, 35 characters; only past 31 does a comma close.
    QList<TranscriptWord> words;
    for (int i = 0; i < 8; ++i) {
        words.append(word("aaaa,", 0.12 * i, 0.12 * i + 0.1));
    }
    CaptionTranscript transcript;
    // The 0.02 s gaps between words and the 100 s bound leave the comma rule as the only thing
    // that can close a cue. The sixth word reaches 35 characters, past 31, and its comma closes
    // the cue; the last two words form the second cue.
    transcript.ingest(words, 0, 3, 0.45, 100);
    ASSERT_EQ(transcript.cues().size(), 2);
    EXPECT_EQ(transcript.cues()[0].words.size(), 6);
    EXPECT_EQ(transcript.cues()[1].words.size(), 2);
}

TEST(CaptionTranscript, ALaterPassReplacesUnstablePendingWords) {
    CaptionTranscript transcript;
    // "wold" ends at 2.7, after 2.55, so it stays pending while "hello" is committed.
    ingestShort(transcript, {word("hello", 0.0, 0.3), word("wold", 2.5, 2.7)});
    EXPECT_EQ(cueTexts(transcript), (Cues{{"hello"}}));
    ASSERT_EQ(transcript.pending().size(), 1);

    // The next window starts before the pending word ends: its new reading replaces it.
    transcript.ingest({word("world", 2.5, 2.75)}, 1.0, 4.0, 0.45, 1.2);
    EXPECT_EQ(cueTexts(transcript), (Cues{{"hello"}, {"world"}}));
    EXPECT_TRUE(transcript.pending().isEmpty());
    // Commitment follows the replacing reading's end of 2.75, not the old 2.7.
    EXPECT_EQ(transcript.committedThrough(), 2.75);
}

TEST(CaptionTranscript, PendingWordsBeforeTheNewWindowAreKept) {
    // A lag of 2 s keeps both words unstable; the next window starts after the first.
    CaptionTranscript transcript;
    // With lag 2 and window end 3, only words ending by 1.0 are stable, and both end later.
    transcript.ingest({word("one", 1.5, 1.7), word("two", 1.8, 2.0)}, 0, 3, 2, 100);
    ASSERT_EQ(transcript.pending().size(), 2);
    // This window starts at 1.9. "one" ends at 1.7, before it, so it is kept. "two" ends at 2.0,
    // inside it, so it is dropped. "three" is stable, and "one" and "three" close together as one
    // cue.
    transcript.ingest({word("three", 2.1, 2.3)}, 1.9, 5, 0.45, 100);
    EXPECT_EQ(cueTexts(transcript), (Cues{{"one", "three"}}));
}

TEST(CaptionTranscript, WordsAlreadyCommittedAreNotTakenAgain) {
    CaptionTranscript transcript;
    ingestShort(transcript, {word("a", 0.50, 0.58)});
    // Every case below starts from a cue holding "a" from 0.50 to 0.58, with commitment at 0.58.
    ASSERT_EQ(transcript.committedThrough(), 0.58);

    struct Case {
        const char *name;
        TranscriptWord word;
        bool taken;
    };
    // In the first case "A" overlaps "a" by 0.045 s, more than half of the shorter 0.08 s word.
    // Its text differs only in case, so it counts as a repeat. "b" at 0.52 starts before 0.58 -
    // 0.05 = 0.53 and is refused. "b" ending at 0.605 lies within 0.025 of 0.58 and is refused
    // too.
    const Case cases[] = {
        {"a repeat overlapping more than half the shorter word", word("A", 0.535, 0.615), false},
        {"a repeat with punctuation", word("a!", 0.535, 0.615), false},
        {"another word at the same time", word("b", 0.535, 0.615), true},
        {"starting before committed - 0.05", word("b", 0.52, 0.70), false},
        {"ending within 0.025 of committed", word("b", 0.54, 0.605), false},
        {"a repeat starting 0.35 s later", word("a", 0.85, 0.95), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, so a word taken in one case cannot block or duplicate a
        // word in the next.
        CaptionTranscript copy = transcript;
        // The window starts at 0.5, before the committed 0.58, so these words fall in the range
        // already committed.
        copy.ingest({c.word}, 0.5, 3.5, 0.45, 1.2);
        // A taken word appears as a second cue after the committed one; a refused word leaves the
        // single cue.
        EXPECT_EQ(copy.cues().size(), c.taken ? 2 : 1);
    }
}

TEST(CaptionTranscript, InvalidWordsAndPassesAreIgnored) {
    // Words are rejected when they have zero length, a reversed span, or a non-finite start or
    // end.
    const QList<TranscriptWord> invalid = {word("same", 1.0, 1.0), word("reversed", 1.0, 0.5),
                                           word("nan", notANumber, 1.0), word("inf", 0.2, inf),
                                           word("neg", -inf, 0.1)};
    CaptionTranscript transcript;
    ingestShort(transcript, invalid);
    EXPECT_TRUE(transcript.cues().isEmpty());
    EXPECT_TRUE(transcript.pending().isEmpty());

    const QList<TranscriptWord> good = {word("ok", 0.0, 0.2)};
    // Each non-finite value is tried in each of the four numeric ingest arguments in turn. "ok"
    // would commit in a valid pass, so any cue afterwards would show that a bad pass was used.
    for (const double bad : {notANumber, inf, -inf}) {
        transcript.ingest(good, bad, 3, 0.45, 1.2);
        transcript.ingest(good, 0, bad, 0.45, 1.2);
        transcript.ingest(good, 0, 3, bad, 1.2);
        transcript.ingest(good, 0, 3, 0.45, bad);
    }
    EXPECT_TRUE(transcript.cues().isEmpty());
    EXPECT_TRUE(transcript.pending().isEmpty());
}

TEST(CaptionTranscript, CueLookup) {
    CaptionTranscript transcript;
    ingestShort(transcript, {word("first.", 0.0, 0.6), word("second.", 1.0, 1.5)});
    ASSERT_EQ(transcript.cues().size(), 2);
    const CaptionCue first = transcript.cues()[0];
    const CaptionCue second = transcript.cues()[1];
    EXPECT_EQ(first.start(), 0.0);
    EXPECT_EQ(first.end(), 0.6);

    struct Case {
        double t;
        std::optional<CaptionCue> cue;
    };
    // A cue is returned from its start until the next cue begins, and after the last cue's end it
    // lingers only for a while. The second cue ends at 1.5 and is still returned at 7.5, but not
    // at 8.0. Times before the first cue, and NaN, give no cue.
    const Case cases[] = {
        {0.0, first},  {0.8, first},        {1.0, second},        {7.0, second},
        {7.5, second}, {8.0, std::nullopt}, {-1.0, std::nullopt}, {notANumber, std::nullopt}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(transcript.cue(c.t), c.cue);
    }
    // An empty transcript has no cue at any time.
    EXPECT_FALSE(CaptionTranscript().cue(1.0));
}

TEST(CaptionTranscript, PrunesOldCuesAndPendingWords) {
    CaptionTranscript transcript;
    transcript.ingest({word("x.", 54.8, 54.9), word("y.", 55.4, 55.5)}, 50, 58, 0.45, 1.2);
    ASSERT_EQ(transcript.cues().size(), 2);

    // A lag of 20 s keeps both new words pending (their ends are after 80 s).
    transcript.ingest({word("old", 83.8, 83.9), word("kept", 84.0, 84.5)}, 70, 100, 20, 100);
    // The second pass drops the cue "x.", which ends at 54.9, and keeps "y.", which ends at 55.5.
    EXPECT_EQ(cueTexts(transcript), (Cues{{"y."}}));
    ASSERT_EQ(transcript.pending().size(), 1);
    // Of the two pending words, only the later "kept" survives the pass.
    EXPECT_EQ(transcript.pending()[0].text, QStringLiteral("kept"));
}

TEST(CaptionBlock, TextJoinsWordsWithSpaces) {
    const CaptionBlock block{QStringLiteral("Caller"), {word("Hello,", 0, 1), word("world", 1, 2)}};
    EXPECT_EQ(block.text(), QStringLiteral("Hello, world"));
    // A block with no words gives an empty string.
    EXPECT_EQ(CaptionBlock{}.text(), QString());
}
