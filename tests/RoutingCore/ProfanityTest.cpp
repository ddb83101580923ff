/*
 * Pins down profanity handling: severity and clip-mode raw values, the key that ProfanityEntry
 * builds from a word, the built-in list, and the JSON form of single entries and whole lists. It
 * also covers how TranscriptWord flags and masks profane words, and the time range a clip mode
 * cuts around a word. The key is expected to lowercase the text, keep letters and numbers by code
 * point, compose marks where a composed form exists and drop everything else. The constructor
 * applies that key, but decoding stored JSON does not.
 */
#include "ProfanityClipMode.h"
#include "ProfanityEntry.h"
#include "TranscriptWord.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <gtest/gtest.h>
#include <limits>

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A fixed id lets the encoded JSON be compared byte for byte. The decoding cases give the same id
// in upper case, which shows that ids compare by value rather than by text.
const QUuid fixedId = QUuid::fromString(QStringLiteral("6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b"));

// Text that is not JSON yields a null document whose object() is empty, so those cases reach
// fromJson as an empty object instead of failing here.
std::optional<ProfanityEntry> decode(const char *json) {
    return ProfanityEntry::fromJson(QJsonDocument::fromJson(json).object());
}

} // namespace

// Severities run from -1 to 1 in the order veryMild, mild, severe, and allProfanitySeverities must
// list them in that order. Raw values just outside the range must map to no severity.
TEST(ProfanitySeverity, RawValuesLabelsAndOrder) {
    const std::array expected{ProfanitySeverity::veryMild, ProfanitySeverity::mild,
                              ProfanitySeverity::severe};
    EXPECT_EQ(allProfanitySeverities, expected);
    struct Case {
        int raw;
        std::optional<ProfanitySeverity> severity;
        const char *label;
    };
    const Case cases[] = {{-1, ProfanitySeverity::veryMild, "Very Mild"},
                          {0, ProfanitySeverity::mild, "Mild"},
                          {1, ProfanitySeverity::severe, "Severe"},
                          {2, std::nullopt, nullptr},
                          {-2, std::nullopt, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(profanitySeverityFromRawValue(c.raw), c.severity);
        // Only real severities are round-tripped through rawValue and checked for a label.
        if (c.severity) {
            EXPECT_EQ(rawValue(*c.severity), c.raw);
            EXPECT_EQ(label(*c.severity), QString::fromUtf8(c.label));
        }
    }
}

// Each case pairs text with its expected key. Case is folded to lower, and punctuation, spaces and
// symbols are removed. Letters and digits of any script are kept, including those outside the
// 16-bit range, and a base letter followed by a combining mark becomes its precomposed letter.
TEST(ProfanityEntry, NormalizeKeepsLowercasedLettersAndNumbersByCodePoint) {
    struct Case {
        const char *text;
        const char *normalized;
    };
    const Case cases[] = {
        {"Damn!", "damn"},
        {"d-a-m-n", "damn"},
        {"ass's", "asss"},
        {"ass\u2019s", "asss"},
        {"", ""},
        {"!?, ...", ""},
        {"123", "123"},
        {"  Holy   Cow ", "holycow"},
        {"Crème BRÛLÉE", "crèmebrûlée"},
        {"Straße", "straße"},
        {"ΣΟΦΙΑ", "σοφια"},
        {"ΟΔΟΣ", "οδος"}, // final sigma, as typed in lower case
        {"ΟΔΟΣ!", "οδος"},
        {"Привет!", "привет"},
        {"٣٤ and ²½", "٣٤and²½"},                         // digits and other numbers stay
        {"\U0001D400\U0001D7D9", "\U0001D400\U0001D7D9"}, // letter and digit beyond 16 bits
        {"thumbs\U0001F44Dup", "thumbsup"},               // a symbol beyond 16 bits goes
        {"cafe\u0301", "caf\u00e9"},                      // composed like its precomposed form
        {"CAFE\u0301", "caf\u00e9"},
        {"q\u0301", "q"}, // a mark with no composed form goes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProfanityEntry::normalize(QString::fromUtf8(c.text)),
                  QString::fromUtf8(c.normalized));
    }
    // A lone surrogate is no character at all.
    EXPECT_EQ(ProfanityEntry::normalize(QString(QChar(0xD800)) + QStringLiteral("ok")),
              QStringLiteral("ok"));
}

// The key must be a fixed point, so normalising it again changes nothing. This holds even where
// removing a separator brings together pieces that compose, as when a Hangul syllable and a final
// jamo join into one syllable once the comma between them goes.
TEST(ProfanityEntry, NormalizeGivesTheSameKeyWhenRunOnItsOwnKey) {
    struct Case {
        const char *text;
        const char *normalized;
    };
    const Case cases[] = {
        {"\uAC00,\u11A8", "\uAC01"},        // syllable and final jamo split by a comma
        {"\u1100-\u1161-\u11A8", "\uAC01"}, // three jamo split apart
        {"\u1100\u1161\u11A8", "\uAC01"},   // three jamo side by side
        {"\u1100 \u1161", "\uAC00"},
        {"e.\u0301", "e"}, // the mark has no letter to sit on
        {"cafe\u0301!", "caf\u00e9"},
        {"\u0915\u093C", "\u0915"},              // the nukta is a mark and goes
        {"\u0958", "\u0915"},                    // its precomposed form keys the same
        {"A\u030A\u0301", "\u01fb"},             // two marks composing in turn
        {"\u05D0\u05B7.\u05D1", "\u05d0\u05d1"}, // pointed Hebrew
        {"Ab\u0308c-\u0642\u064E\u0644\u0651", "abc\u0642\u0644"},
        {"\u4E2D\u6587!\u3042\u30A2", "\u4e2d\u6587\u3042\u30a2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QString key = ProfanityEntry::normalize(QString::fromUtf8(c.text));
        EXPECT_EQ(key, QString::fromUtf8(c.normalized));
        EXPECT_EQ(ProfanityEntry::normalize(key), key);
        // A stored word is keyed again when the list is loaded.
        EXPECT_EQ(ProfanityEntry(QUuid(), QString::fromUtf8(c.text), ProfanitySeverity::mild).word,
                  key);
    }
}

// The built-in list is one shared instance of 45 entries, and checking a few indices pins its
// order. The loop requires every id to be non-nil and distinct, and every word to already equal
// its own key.
TEST(ProfanityEntry, DefaultsAreTheBuiltInListInOrder) {
    const QList<ProfanityEntry> &defaults = ProfanityEntry::defaults();
    ASSERT_EQ(defaults.size(), 45);
    EXPECT_EQ(ProfanityEntry::defaultWords().size(), 45);
    EXPECT_EQ(&defaults, &ProfanityEntry::defaults()); // made once

    struct Case {
        int index;
        const char *word;
        ProfanitySeverity severity;
    };
    const Case cases[] = {
        {0, "damn", ProfanitySeverity::veryMild}, {4, "pissing", ProfanitySeverity::veryMild},
        {5, "ass", ProfanitySeverity::mild},      {12, "tits", ProfanitySeverity::mild},
        {13, "fuck", ProfanitySeverity::severe},  {44, "dipshit", ProfanitySeverity::severe}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(defaults[c.index].word, QString::fromLatin1(c.word));
        EXPECT_EQ(defaults[c.index].severity, c.severity);
    }

    QSet<QUuid> ids;
    int counts[3] = {};
    for (const ProfanityEntry &entry : defaults) {
        EXPECT_FALSE(entry.id.isNull());
        ids.insert(entry.id);
        EXPECT_EQ(ProfanityEntry::normalize(entry.word), entry.word);
        // rawValue runs from -1 to 1, so adding 1 indexes counts 0 to 2. The expected 5 very mild,
        // 8 mild and 32 severe entries add up to all 45.
        ++counts[rawValue(entry.severity) + 1];
    }
    EXPECT_EQ(ids.size(), 45);
    EXPECT_EQ(counts[0], 5);
    EXPECT_EQ(counts[1], 8);
    EXPECT_EQ(counts[2], 32);
}

// Encoding writes the keys in the order id, word, severity. The id is lower-case, hyphenated and
// without braces, and the severity is written as its raw number. The constructor has already keyed
// the word, so "Bull-Shit!" is stored as "bullshit".
TEST(ProfanityEntry, StoredFormKeepsKeyOrderAndTheWordAsStored) {
    const ProfanityEntry entry(fixedId, QStringLiteral("Bull-Shit!"), ProfanitySeverity::severe);
    EXPECT_EQ(entry.word, QStringLiteral("bullshit"));
    EXPECT_EQ(entry.toJson(),
              QByteArray(R"({"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":"bullshit",)"
                         R"("severity":1})"));
    EXPECT_EQ(ProfanityEntry::fromJson(QJsonDocument::fromJson(entry.toJson()).object()), entry);

    // Decoding takes the word as stored, without normalising it.
    const auto stored = decode(R"({"severity":-1,"word":"Bull-Shit","id":)"
                               R"("6F1C2A3E-8B4D-4E5F-9A0B-1C2D3E4F5A6B","extra":true})");
    // Decoding must accept keys in any order, an upper-case id and keys it does not know.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->word, QStringLiteral("Bull-Shit"));
    EXPECT_EQ(stored->id, fixedId);
    EXPECT_EQ(stored->severity, ProfanitySeverity::veryMild);

    // Text that needs escaping survives the trip.
    ProfanityEntry odd = entry;
    // Quotes, a backslash, a newline, an accented letter and a character outside the 16-bit range
    // must all be escaped or encoded on the way out and read back unchanged.
    odd.word = QStringLiteral("say \"hi\"\\\n\u00e9\U0001F600");
    EXPECT_EQ(ProfanityEntry::fromJson(QJsonDocument::fromJson(odd.toJson()).object()), odd);
}

TEST(ProfanityEntry, StoredFormRejectsMalformedEntries) {
    // fromJson must return nothing for any bad field. That covers a severity outside -1 to 1,
    // fractional, given as a string or absent, a word that is not a string, and an id that does
    // not parse, is wrapped in braces or is absent.
    const char *cases[] = {
        R"({"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":"damn","severity":2})",
        R"({"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":"damn","severity":-2})",
        R"({"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":"damn","severity":0.5})",
        R"({"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":"damn","severity":"1"})",
        R"({"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":"damn","severity":4294967297})",
        R"({"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":"damn"})",
        R"({"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":7,"severity":0})",
        R"({"id":"not-a-uuid","word":"damn","severity":0})",
        R"({"id":"{6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b}","word":"damn","severity":0})",
        R"({"word":"damn","severity":0})",
    };
    // 4294967297 is 2^32 + 1, so cut to 32 bits it would read as the valid severity 1; it must
    // instead be refused as out of range.
    for (const char *json : cases) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(decode(json));
    }
    // A JSON value that is not an object is refused as well.
    EXPECT_FALSE(ProfanityEntry::fromJson(QJsonValue(3)));
    // The nil id is a valid id.
    EXPECT_TRUE(decode(R"({"id":"00000000-0000-0000-0000-000000000000","word":"a","severity":0})"));
}

// A list encodes as a JSON array of stored entries and decodes back to an equal list, and "[]"
// gives an empty list. decodeList returns an empty optional for the whole input if any element is
// bad, the top level is not an array, the text is not JSON or there are no bytes at all.
TEST(ProfanityEntry, ListsRoundTripAndFailWhole) {
    const QList<ProfanityEntry> &defaults = ProfanityEntry::defaults();
    const QByteArray data = ProfanityEntry::encodeList(defaults);
    EXPECT_TRUE(data.startsWith("[{\"id\":"));
    EXPECT_EQ(ProfanityEntry::decodeList(data), defaults);
    EXPECT_EQ(ProfanityEntry::decodeList("[]"), QList<ProfanityEntry>());
    EXPECT_EQ(ProfanityEntry::encodeList({}), QByteArray("[]"));

    // Only the second element is bad, with severity 9, yet the valid first entry must not come
    // back on its own.
    const QByteArray oneBad =
        R"([{"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":"a","severity":0},)"
        R"({"id":"6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b","word":"b","severity":9}])";
    for (const QByteArray &bad :
         {oneBad, QByteArray("{}"), QByteArray("[1]"), QByteArray("not json"), QByteArray()}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(ProfanityEntry::decodeList(bad));
    }
}

// A word is profane only when its key equals a built-in word. Surrounding punctuation and hyphens
// are therefore ignored, but "Shitake", which merely starts with a listed word, is not flagged.
// caption(true) masks a profane word as "*%#!", and caption(false) gives the text unchanged.
TEST(TranscriptWord, ProfaneOnlyForBuiltInWords) {
    struct Case {
        const char *text;
        bool profane;
    };
    const Case cases[] = {{"Shit,", true},     {"Shitake", false}, {"F-U-C-K!", true},
                          {"\"Damn.\"", true}, {"Hello", false},   {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const TranscriptWord word{QString::fromUtf8(c.text), 1.0, 1.5};
        EXPECT_EQ(word.profane(), c.profane);
        EXPECT_EQ(word.caption(true), c.profane ? QStringLiteral("*%#!") : word.text);
        EXPECT_EQ(word.caption(false), word.text);
    }
    // Equality compares timing as well as text, so a different end time makes two words unequal.
    EXPECT_EQ((TranscriptWord{QStringLiteral("a"), 1, 2}),
              (TranscriptWord{QStringLiteral("a"), 1, 2}));
    EXPECT_NE((TranscriptWord{QStringLiteral("a"), 1, 2}),
              (TranscriptWord{QStringLiteral("a"), 1, 3}));
}

// Clip modes are stored as display strings and parse back only from an exact, case-sensitive
// match; an empty string parses to nothing.
TEST(ProfanityClipMode, RawValuesAndOrder) {
    const std::array expected{ProfanityClipMode::entire, ProfanityClipMode::middle};
    EXPECT_EQ(allProfanityClipModes, expected);
    EXPECT_EQ(rawValue(ProfanityClipMode::entire), QStringLiteral("Entire words"));
    EXPECT_EQ(rawValue(ProfanityClipMode::middle), QStringLiteral("Minimal"));
    EXPECT_EQ(profanityClipModeFromRawValue(QStringLiteral("Minimal")), ProfanityClipMode::middle);
    EXPECT_EQ(profanityClipModeFromRawValue(QStringLiteral("Entire words")),
              ProfanityClipMode::entire);
    EXPECT_FALSE(profanityClipModeFromRawValue(QStringLiteral("minimal")));
    EXPECT_FALSE(profanityClipModeFromRawValue(QString()));
}

// Entire mode widens the word by 0.12 seconds before it and 0.18 after, and clamps the start at 0.
// Middle mode keeps the central 70 percent, trimming 15 percent of the length from each end.
// Empty, reversed, non-finite or overflowing spans give no range.
TEST(ProfanityClipMode, Intervals) {
    struct Case {
        ProfanityClipMode mode;
        double start;
        double end;
        std::optional<CaptureTimeRange> range;
    };
    const auto entire = ProfanityClipMode::entire;
    const auto middle = ProfanityClipMode::middle;
    // Traced: 0.05 to 0.40 in entire mode gives 0.05 - 0.12 = -0.07, clamped to 0, and 0.40 + 0.18
    // = 0.58. Likewise, 10 to 11 in middle mode loses 0.15 from each end of its one-second length.
    const Case cases[] = {
        {entire, 0.05, 0.40, CaptureTimeRange{0, 0.58}},
        {entire, 10.0, 10.5, CaptureTimeRange{9.88, 10.68}},
        {middle, 10.0, 11.0, CaptureTimeRange{10.15, 10.85}},
        // The uncovered share is 1 - 0.7 in double precision, not 0.3.
        {middle, 0.0, 1.0, CaptureTimeRange{0.15000000000000002, 0.85}},
        {entire, 1.0, 1.0, std::nullopt},
        {middle, 1.0, 1.0, std::nullopt},
        {entire, 2.0, 1.0, std::nullopt},
        {entire, notANumber, 1.0, std::nullopt},
        {middle, 0.0, inf, std::nullopt},
        {entire, -inf, 1.0, std::nullopt},
        // Wholly before time zero: clamping the start would reverse the range.
        {entire, -1.0, -0.5, std::nullopt},
        {entire, -1.0, -0.1, CaptureTimeRange{0, -0.1 + 0.18}},
        // So wide that its length overflows.
        {middle, -1.7e308, 1.7e308, std::nullopt},
    };
    // The span -1 to -0.5 would end at -0.32, below the clamped start of 0, so it gives nothing,
    // while -1 to -0.1 ends at 0.08. The span from -1.7e308 to 1.7e308 is longer than the largest
    // double, so its length is infinite.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << rawValue(c.mode).toStdString() << " " << c.start << " to " << c.end);
        const auto range = interval(c.mode, TranscriptWord{QStringLiteral("x"), c.start, c.end});
        ASSERT_EQ(range.has_value(), c.range.has_value());
        if (range) {
            EXPECT_DOUBLE_EQ(range->lower, c.range->lower);
            EXPECT_DOUBLE_EQ(range->upper, c.range->upper);
        }
    }
    // Exactly the double-precision factor where it shows.
    EXPECT_EQ(interval(middle, TranscriptWord{QStringLiteral("x"), 0.0, 1.0})->lower,
              0.15000000000000002);
}
