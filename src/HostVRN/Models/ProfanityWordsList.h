#pragma once

#include "ProfanityEntry.h"
#include "UserFacingError.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <optional>

class UserDefaults;

// The user's editable list of profane words with their severities, kept in the user
// defaults. The profanity filter asks it for each recognized word; the word editor shows
// and changes it. Main thread only.
class ProfanityWordsList : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<ProfanityEntry> entries READ entries NOTIFY entriesChanged)
public:
    // The sentence the editor shows when a typed word is refused.
    class ValidationError : public UserFacingError {
    public:
        using UserFacingError::UserFacingError;
    };

    static constexpr const char *wordsKey = "transcription.profanityWords";
    static constexpr const char *veryMildMigratedKey =
        "transcription.profanityWordsVeryMildMigrated";
    static constexpr const char *pissVeryMildMigratedKey =
        "transcription.profanityWordsPissVeryMildMigrated";

    // Loads the stored list (or the built-in one), runs the one-time migrations and builds
    // the lookup.
    explicit ProfanityWordsList(UserDefaults &defaults, QObject *parent = nullptr);

    // In stored order; new words are appended.
    const QList<ProfanityEntry> &entries() const { return m_entries; }

    // The listed severity of the word's normalized form, if listed.
    std::optional<ProfanitySeverity> severity(const QString &word) const;

    // Throw ValidationError and change nothing when the word is refused.
    void add(const QString &word, ProfanitySeverity severity);
    void update(const QUuid &id, const QString &word, ProfanitySeverity severity);
    // No change for an unknown id.
    void setSeverity(ProfanitySeverity severity, const QUuid &id);
    // Saves also when no entry has the id.
    void remove(const QUuid &id);

signals:
    void entriesChanged();
    void lookupChanged();

private:
    void migrate(const char *flagKey, const QStringList &words, bool loadedFromStorage,
                 QList<ProfanityEntry> &working);
    QString validate(const QString &typed, const std::optional<QUuid> &excluding) const;
    void rebuildLookup();
    void save();

    UserDefaults &m_defaults;
    QList<ProfanityEntry> m_entries;
    QHash<QString, ProfanitySeverity> m_lookup;
};
