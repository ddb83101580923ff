#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <array>
#include <optional>

// How strong a listed word is; the raw value is what the word list stores.
enum class ProfanitySeverity : int { veryMild = -1, mild = 0, severe = 1 };

inline constexpr std::array<ProfanitySeverity, 3> allProfanitySeverities{
    ProfanitySeverity::veryMild, ProfanitySeverity::mild, ProfanitySeverity::severe};

constexpr int rawValue(ProfanitySeverity severity) {
    return static_cast<int>(severity);
}

// None for any integer that names no severity.
std::optional<ProfanitySeverity> profanitySeverityFromRawValue(int rawValue);

// "Very Mild", "Mild" or "Severe".
QString label(ProfanitySeverity severity);

// One entry of the profanity word list.
struct ProfanityEntry {
    // Fixed for the entry's life; the list identifies entries by it.
    QUuid id;
    // The normalised word.
    QString word;
    ProfanitySeverity severity = ProfanitySeverity::mild;

    // Containers and Qt's meta-type system need an empty entry.
    ProfanityEntry() = default;
    // Stores the normalised form of word.
    ProfanityEntry(const QUuid &id, const QString &word, ProfanitySeverity severity);

    bool operator==(const ProfanityEntry &) const = default;

    // The lookup key of a word: lowercased, then only its letters and numbers.
    static QString normalize(const QString &text);

    // The built-in list (very mild, mild, then severe words), made once per process
    // with fresh ids.
    static const QList<ProfanityEntry> &defaults();
    // The words of defaults().
    static const QSet<QString> &defaultWords();

    // Stored form: {"id":"<uuid>","word":"<word>","severity":<raw>}, keys in that order.
    QByteArray toJson() const;
    // Reads the stored form; the word is kept as stored, not normalised. None when a
    // key is missing or of the wrong type, the id is no UUID or the severity unknown.
    static std::optional<ProfanityEntry> fromJson(const QJsonValue &value);

    // A JSON array of stored entries, as the word list persists them.
    static QByteArray encodeList(const QList<ProfanityEntry> &entries);
    // None when the data is no JSON array or any element fails to decode.
    static std::optional<QList<ProfanityEntry>> decodeList(const QByteArray &data);
};
