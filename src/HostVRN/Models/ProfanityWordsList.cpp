/*
 * Keeps the user's list of profane words and severities, loaded from the user defaults (or the
 * built-in list when nothing usable is stored) and written back after each edit. A word is stored
 * in normalized form, and lookups go through a hash from normalized word to severity that save()
 * rebuilds before every write. Two one-time migrations run at construction, each guarded by its
 * own defaults flag. Edits validate the typed word first and throw ValidationError before anything
 * changes.
 */
#include "Models/ProfanityWordsList.h"

#include "Platform/Settings/UserDefaults.h"

namespace {

const QString singleWordMessage =
    QStringLiteral("Enter a single word containing letters or numbers.");
const QString duplicateMessage = QStringLiteral("That word is already in the list.");

QString key(const char *name) {
    return QString::fromLatin1(name);
}

} // namespace

ProfanityWordsList::ProfanityWordsList(UserDefaults &defaults, QObject *parent)
    : QObject(parent), m_defaults(defaults) {
    std::optional<QList<ProfanityEntry>> stored;
    if (const std::optional<QByteArray> data = m_defaults.data(key(wordsKey))) {
        // A value that does not decode stays in storage until the next save.
        stored = ProfanityEntry::decodeList(*data);
    }
    // A list that fails to decode counts as not loaded, so the built-in list is used and the
    // migrations below do not overwrite the stored value.
    const bool loadedFromStorage = stored.has_value();
    QList<ProfanityEntry> working = stored ? *stored : ProfanityEntry::defaults();

    // Each migration lowers the named words from mild to very mild only once; the flag it sets
    // keeps later launches from undoing a user's own choice.
    migrate(veryMildMigratedKey, {QStringLiteral("damn"), QStringLiteral("dammit")},
            loadedFromStorage, working);
    migrate(pissVeryMildMigratedKey,
            {QStringLiteral("piss"), QStringLiteral("pissed"), QStringLiteral("pissing")},
            loadedFromStorage, working);

    // No entriesChanged here: the list is in place before anyone can observe it.
    m_entries = std::move(working);
    rebuildLookup();
}

void ProfanityWordsList::migrate(const char *flagKey, const QStringList &words,
                                 bool loadedFromStorage, QList<ProfanityEntry> &working) {
    if (m_defaults.boolean(key(flagKey)).value_or(false)) {
        return;
    }
    for (ProfanityEntry &entry : working) {
        if (entry.severity == ProfanitySeverity::mild && words.contains(entry.word)) {
            entry.severity = ProfanitySeverity::veryMild;
        }
    }
    // The built-in list is not written out; it stays unstored until the user's first edit saves
    // it.
    if (loadedFromStorage) {
        m_defaults.setData(key(wordsKey), ProfanityEntry::encodeList(working));
    }
    // The flag is set even when no entry matched, so the migration never runs again.
    m_defaults.setBoolean(key(flagKey), true);
}

std::optional<ProfanitySeverity> ProfanityWordsList::severity(const QString &word) const {
    const auto found = m_lookup.constFind(ProfanityEntry::normalize(word));
    if (found == m_lookup.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

QString ProfanityWordsList::validate(const QString &typed,
                                     const std::optional<QUuid> &excluding) const {
    const QString trimmed = typed.trimmed();
    // A word with inner whitespace is refused: "bad word" is two words.
    const bool hasSpace =
        std::any_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c.isSpace(); });
    if (trimmed.isEmpty() || hasSpace) {
        throw ValidationError(singleWordMessage);
    }
    const QString normalized = ProfanityEntry::normalize(trimmed);
    // Trimmed text can still normalize to nothing, for example when it holds only characters the
    // normalizer drops; it gets the same refusal as an empty entry.
    if (normalized.isEmpty()) {
        throw ValidationError(singleWordMessage);
    }
    // Comparison is against the stored words, which are already normalized; when editing, the
    // entry's own id is skipped so saving an unchanged word is not a duplicate.
    for (const ProfanityEntry &entry : m_entries) {
        if (excluding && entry.id == *excluding) {
            continue;
        }
        if (entry.word == normalized) {
            throw ValidationError(duplicateMessage);
        }
    }
    return normalized;
}

void ProfanityWordsList::add(const QString &word, ProfanitySeverity severity) {
    const QString normalized = validate(word, std::nullopt);
    // Validation comes first, so a refused word throws before the list or the storage changes.
    m_entries.append(ProfanityEntry(QUuid::createUuid(), normalized, severity));
    emit entriesChanged();
    save();
}

void ProfanityWordsList::update(const QUuid &id, const QString &word, ProfanitySeverity severity) {
    // Validation runs before the id is looked up, so a refused word throws even for an unknown id.
    const QString normalized = validate(word, id);
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&](const ProfanityEntry &entry) { return entry.id == id; });
    // An unknown id returns without saving.
    if (found == m_entries.end()) {
        return;
    }
    if (found->word != normalized || found->severity != severity) {
        found->word = normalized;
        found->severity = severity;
        emit entriesChanged();
    }
    // Saves even when the word and severity are unchanged.
    save();
}

void ProfanityWordsList::setSeverity(ProfanitySeverity severity, const QUuid &id) {
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&](const ProfanityEntry &entry) { return entry.id == id; });
    if (found == m_entries.end()) {
        return;
    }
    if (found->severity != severity) {
        found->severity = severity;
        emit entriesChanged();
    }
    save();
}

void ProfanityWordsList::remove(const QUuid &id) {
    const qsizetype removed =
        m_entries.removeIf([&](const ProfanityEntry &entry) { return entry.id == id; });
    if (removed > 0) {
        emit entriesChanged();
    }
    save();
}

// Stored words are normalized again, so entries loaded from storage or the built-in list match the
// same keys that severity() looks up.
void ProfanityWordsList::rebuildLookup() {
    QHash<QString, ProfanitySeverity> lookup;
    for (const ProfanityEntry &entry : m_entries) {
        // A later entry of the same normalized word decides.
        lookup.insert(ProfanityEntry::normalize(entry.word), entry.severity);
    }
    // lookupChanged fires only when a word or a severity actually differs, so edits that leave the
    // lookup as it was do not disturb the filter.
    if (lookup != m_lookup) {
        m_lookup = std::move(lookup);
        emit lookupChanged();
    }
}

void ProfanityWordsList::save() {
    // The lookup is rebuilt before the write, so the filter sees the edit even if storage lags.
    rebuildLookup();
    m_defaults.setData(key(wordsKey), ProfanityEntry::encodeList(m_entries));
}
