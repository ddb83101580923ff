/*
 * Tests ProfanityWordsList over an in-memory UserDefaults. The list reads its entries from a JSON
 * array under wordsKey, or falls back to the built-in list when nothing decodable is stored. On
 * construction it runs two one-time severity migrations, each guarded by its own flag key. Adding
 * and updating normalise the word and refuse blank, multi-word or duplicate input with a
 * ValidationError, and every change is saved back and signalled. Lookups normalise the asked word,
 * and the last entry with a matching normalised word decides its severity.
 */
#include "Models/ProfanityWordsList.h"

#include "Platform/Settings/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

const QString wordsKey = QString::fromLatin1(ProfanityWordsList::wordsKey);
const QString firstFlag = QString::fromLatin1(ProfanityWordsList::veryMildMigratedKey);
const QString secondFlag = QString::fromLatin1(ProfanityWordsList::pissVeryMildMigratedKey);

// Each entry gets a fresh id; the word stays exactly as given, so tests can store spellings that
// add() would normalise.
ProfanityEntry entry(const char *word, ProfanitySeverity severity) {
    ProfanityEntry e;
    e.id = QUuid::createUuid();
    e.word = QString::fromUtf8(word); // as stored: not normalised
    e.severity = severity;
    return e;
}

// Writes the encoded list directly, bypassing the list's own saving and validation.
void store(UserDefaults &defaults, const QList<ProfanityEntry> &entries) {
    defaults.setData(wordsKey, ProfanityEntry::encodeList(entries));
}

// A missing or undecodable value reads back as an empty list.
QList<ProfanityEntry> stored(UserDefaults &defaults) {
    return ProfanityEntry::decodeList(defaults.data(wordsKey).value_or(QByteArray()))
        .value_or(QList<ProfanityEntry>{});
}

// Returns the validation message, or an empty string when the action succeeds; any other exception
// propagates.
QString messageOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const ProfanityWordsList::ValidationError &error) {
        return error.message();
    }
    return {};
}

} // namespace

// With no stored list, the built-in entries are used in memory and no list is written, but both
// migration flags are set. A capitalised lookup with trailing punctuation still finds its
// severity.
TEST(ProfanityWordsList, WithoutStoredListUsesBuiltInListSetsFlagsAndWritesNothing) {
    auto defaults = UserDefaults::inMemory();
    ProfanityWordsList list(*defaults);

    EXPECT_EQ(list.entries(), ProfanityEntry::defaults());
    EXPECT_FALSE(defaults->contains(wordsKey));
    EXPECT_EQ(defaults->boolean(firstFlag), true);
    EXPECT_EQ(defaults->boolean(secondFlag), true);
    EXPECT_EQ(list.severity(QStringLiteral("Fuck!")), ProfanitySeverity::severe);
}

// A stored empty array is honoured rather than replaced by the built-in list.
TEST(ProfanityWordsList, StoredEmptyArrayStaysEmpty) {
    auto defaults = UserDefaults::inMemory();
    store(*defaults, {});
    ProfanityWordsList list(*defaults);
    EXPECT_TRUE(list.entries().isEmpty());
    EXPECT_EQ(list.severity(QStringLiteral("damn")), std::nullopt);
}

// Any of these values falls back to the built-in list while leaving the stored bytes untouched,
// until the first save (here add) overwrites them.
TEST(ProfanityWordsList, UndecodableValueYieldsBuiltInListAndStaysUntilNextSave) {
    // A severity outside -1, 0, 1 spoils the whole value, as does text that is no array.
    const QByteArray badSeverity = QByteArray(R"([{"id":")") +
                                   QUuid::createUuid().toByteArray(QUuid::WithoutBraces) +
                                   R"(","word":"heck","severity":2}])";
    for (const QByteArray &value : {badSeverity, QByteArray("not json"), QByteArray("{}")}) {
        SCOPED_TRACE(value.toStdString());
        auto defaults = UserDefaults::inMemory();
        defaults->setData(wordsKey, value);
        ProfanityWordsList list(*defaults);
        EXPECT_EQ(list.entries(), ProfanityEntry::defaults());
        EXPECT_EQ(defaults->data(wordsKey), value);

        list.add(QStringLiteral("heck"), ProfanitySeverity::mild);
        EXPECT_EQ(stored(*defaults), list.entries());
    }
}

// Only mild entries whose stored word is exactly "damn" or "pissed" become veryMild; severe
// entries keep their severity. The migrated list is saved and both flags are set.
TEST(ProfanityWordsList, MigrationsRunOnceAndOnlyOnMildEntries) {
    auto defaults = UserDefaults::inMemory();
    store(*defaults,
          {entry("damn", ProfanitySeverity::mild), entry("dammit", ProfanitySeverity::severe),
           entry("piss", ProfanitySeverity::severe), entry("pissed", ProfanitySeverity::mild),
           entry("Damn", ProfanitySeverity::mild)});
    {
        ProfanityWordsList list(*defaults);
        const QList<ProfanitySeverity> expected{
            ProfanitySeverity::veryMild, ProfanitySeverity::severe, ProfanitySeverity::severe,
            ProfanitySeverity::veryMild,
            ProfanitySeverity::mild}; // the exact stored word decides: "Damn" is not "damn"
        QList<ProfanitySeverity> severities;
        for (const ProfanityEntry &e : list.entries()) {
            severities << e.severity;
        }
        EXPECT_EQ(severities, expected);
        EXPECT_EQ(stored(*defaults), list.entries());
        EXPECT_EQ(defaults->boolean(firstFlag), true);
        EXPECT_EQ(defaults->boolean(secondFlag), true);

        // Once the flags are set the migrations never run again, so this mild choice survives
        // reopening.
        list.setSeverity(ProfanitySeverity::mild, list.entries()[0].id);
    }
    // Flags set: the user's choice of mild stays.
    ProfanityWordsList again(*defaults);
    EXPECT_EQ(again.entries()[0].severity, ProfanitySeverity::mild);
    EXPECT_EQ(again.entries(), stored(*defaults));
}

// Each migration saves the list and then its flag even when no entry changed. The stored bytes end
// up in the list's own encoding, and an uppercase UUID decodes to the same id.
TEST(ProfanityWordsList, EachMigrationWritesTheStoredListBackOnceEvenWhenNothingChanged) {
    auto defaults = UserDefaults::inMemory();
    // Stored as another writer may have spelled it: capital UUID, spaces.
    const QByteArray written = "[ {\"id\": \"" +
                               QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper() +
                               "\", \"word\": \"heck\", \"severity\": 1} ]";
    defaults->setData(wordsKey, written);
    QSignalSpy writes(defaults.get(), &UserDefaults::valueChanged);

    ProfanityWordsList list(*defaults);
    EXPECT_EQ(writes.count(), 4); // the list, its flag, the list, the other flag
    EXPECT_EQ(writes.count() ? writes[0][0].toString() : QString(), wordsKey);
    EXPECT_EQ(defaults->data(wordsKey), ProfanityEntry::encodeList(list.entries()));

    writes.clear();
    // Restores the foreign spelling; with both flags already set, a new list writes nothing and
    // leaves those bytes as they were.
    defaults->setData(wordsKey, written);
    writes.clear();
    ProfanityWordsList again(*defaults);
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(defaults->data(wordsKey), written);
    EXPECT_EQ(again.entries(), list.entries());
}

// With only the first flag set, "damn" stays mild and "pissing" becomes veryMild, so the second
// migration also covers that word.
TEST(ProfanityWordsList, SecondMigrationRunsAloneWhenFirstWasDone) {
    auto defaults = UserDefaults::inMemory();
    defaults->setBoolean(firstFlag, true);
    store(*defaults,
          {entry("damn", ProfanitySeverity::mild), entry("pissing", ProfanitySeverity::mild)});
    ProfanityWordsList list(*defaults);
    EXPECT_EQ(list.entries()[0].severity, ProfanitySeverity::mild);
    EXPECT_EQ(list.entries()[1].severity, ProfanitySeverity::veryMild);
}

// add() trims, lowercases and strips punctuation ("  Damn!\n" becomes "damn"), assigns a new id,
// saves and signals once. "DAMN" and "d-a-m-n" normalise to the stored word, so they are
// duplicates. Inner whitespace, punctuation alone, blanks and an empty string are refused as not a
// single word, with no change, save or signal.
TEST(ProfanityWordsList, AddNormalizesAndRefusesBadOrDuplicateWords) {
    auto defaults = UserDefaults::inMemory();
    store(*defaults, {});
    ProfanityWordsList list(*defaults);
    QSignalSpy changed(&list, &ProfanityWordsList::entriesChanged);

    list.add(QStringLiteral("  Damn!\n"), ProfanitySeverity::mild);
    ASSERT_EQ(list.entries().size(), 1);
    EXPECT_EQ(list.entries()[0].word, QStringLiteral("damn"));
    EXPECT_FALSE(list.entries()[0].id.isNull());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(stored(*defaults), list.entries());

    const QString single = QStringLiteral("Enter a single word containing letters or numbers.");
    const QString duplicate = QStringLiteral("That word is already in the list.");
    const struct {
        QString typed;
        QString message;
    } refused[] = {
        {QStringLiteral("DAMN"), duplicate},
        {QStringLiteral("d-a-m-n"), duplicate},
        {QStringLiteral("two words"), single},
        {QStringLiteral("tab\there"), single},
        {QStringLiteral("?!..."), single},
        {QStringLiteral("   "), single},
        {QString(), single},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.typed.toStdString());
        EXPECT_EQ(messageOf([&] { list.add(c.typed, ProfanitySeverity::severe); }), c.message);
    }
    EXPECT_EQ(list.entries().size(), 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(stored(*defaults), list.entries());

    // Pieces that compose only once the comma is gone are found again under the word they
    // make, and that word is then the duplicate.
    list.add(QString::fromUtf8("\uAC00,\u11A8"), ProfanitySeverity::severe);
    // The stored word is the composed form, and a lookup finds it under either the composed
    // spelling or the original comma-separated one.
    EXPECT_EQ(list.entries().last().word, QString::fromUtf8("\uAC01"));
    EXPECT_EQ(list.severity(QString::fromUtf8("\uAC01")), ProfanitySeverity::severe);
    EXPECT_EQ(list.severity(QString::fromUtf8("\uAC00,\u11A8")), ProfanitySeverity::severe);
    EXPECT_EQ(messageOf([&] { list.add(QString::fromUtf8("\uAC01"), ProfanitySeverity::mild); }),
              duplicate);
}

// Updating an entry to its own word in another case keeps the normalised word and changes only the
// severity. Renaming it to another entry's word is refused and leaves it unchanged.
TEST(ProfanityWordsList, UpdateKeepsOwnWordAndRefusesAnothersWord) {
    auto defaults = UserDefaults::inMemory();
    store(*defaults, {});
    ProfanityWordsList list(*defaults);
    list.add(QStringLiteral("heck"), ProfanitySeverity::mild);
    list.add(QStringLiteral("darn"), ProfanitySeverity::mild);
    const QUuid heck = list.entries()[0].id;

    list.update(heck, QStringLiteral("Heck"), ProfanitySeverity::severe);
    EXPECT_EQ(list.entries()[0].word, QStringLiteral("heck"));
    EXPECT_EQ(list.entries()[0].severity, ProfanitySeverity::severe);
    EXPECT_EQ(list.severity(QStringLiteral("HECK,")), ProfanitySeverity::severe);
    EXPECT_EQ(stored(*defaults), list.entries());

    EXPECT_EQ(
        messageOf([&] { list.update(heck, QStringLiteral("darn"), ProfanitySeverity::mild); }),
        QStringLiteral("That word is already in the list."));
    EXPECT_EQ(list.entries()[0].word, QStringLiteral("heck"));

    // Unknown ids change and write nothing.
    defaults->remove(wordsKey);
    list.update(QUuid::createUuid(), QStringLiteral("gosh"), ProfanitySeverity::mild);
    list.setSeverity(ProfanitySeverity::veryMild, QUuid::createUuid());
    EXPECT_FALSE(defaults->contains(wordsKey));
    EXPECT_EQ(list.entries().size(), 2);
}

// remove() saves whether or not an id matched. With no list stored, the first call writes out the
// built-in list unchanged.
TEST(ProfanityWordsList, RemoveSavesEvenWhenNothingMatches) {
    auto defaults = UserDefaults::inMemory();
    ProfanityWordsList list(*defaults);
    const QList<ProfanityEntry> before = list.entries();

    list.remove(QUuid::createUuid());
    EXPECT_EQ(list.entries(), before);
    EXPECT_EQ(stored(*defaults), before); // the built-in list is written by this save

    list.remove(before[0].id);
    EXPECT_EQ(list.entries(), before.mid(1));
    EXPECT_EQ(list.severity(before[0].word), std::nullopt);
    EXPECT_EQ(stored(*defaults), before.mid(1));
}

// Stored words stay unnormalised, but lookups compare normalised forms, and of two entries for the
// same word the later one wins. An unknown word and an empty string both return nullopt.
TEST(ProfanityWordsList, LaterEntryOfTheSameWordDecidesTheLookup) {
    auto defaults = UserDefaults::inMemory();
    store(*defaults,
          {entry("Heck!", ProfanitySeverity::severe), entry("heck", ProfanitySeverity::veryMild)});
    ProfanityWordsList list(*defaults);
    EXPECT_EQ(list.entries()[0].word, QStringLiteral("Heck!")); // kept as stored
    EXPECT_EQ(list.severity(QStringLiteral("Heck,")), ProfanitySeverity::veryMild);
    EXPECT_EQ(list.severity(QStringLiteral("hello")), std::nullopt);
    EXPECT_EQ(list.severity(QString()), std::nullopt);
}

// Each stored object has exactly the keys id, severity and word, with the word normalised.
// veryMild is stored as -1, one of the three severities (-1, 0, 1) a stored list may hold.
TEST(ProfanityWordsList, StoredJsonIsAnArrayOfIdWordSeverity) {
    auto defaults = UserDefaults::inMemory();
    store(*defaults, {});
    ProfanityWordsList list(*defaults);
    list.add(QStringLiteral("Heck"), ProfanitySeverity::veryMild);

    const QJsonDocument document = QJsonDocument::fromJson(*defaults->data(wordsKey));
    ASSERT_TRUE(document.isArray());
    ASSERT_EQ(document.array().size(), 1);
    const QJsonObject object = document.array()[0].toObject();
    EXPECT_EQ(object.keys(), (QStringList{"id", "severity", "word"}));
    EXPECT_EQ(QUuid::fromString(object["id"].toString()), list.entries()[0].id);
    EXPECT_EQ(object["word"].toString(), QStringLiteral("heck"));
    EXPECT_EQ(object["severity"].toInt(), -1);
}
