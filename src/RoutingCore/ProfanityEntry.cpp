#include "ProfanityEntry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <cmath>
#include <string>

std::optional<ProfanitySeverity> profanitySeverityFromRawValue(int rawValue) {
    for (ProfanitySeverity severity : allProfanitySeverities) {
        if (static_cast<int>(severity) == rawValue) {
            return severity;
        }
    }
    return std::nullopt;
}

QString label(ProfanitySeverity severity) {
    switch (severity) {
    case ProfanitySeverity::veryMild:
        return QStringLiteral("Very Mild");
    case ProfanitySeverity::mild:
        return QStringLiteral("Mild");
    case ProfanitySeverity::severe:
        return QStringLiteral("Severe");
    }
    return {};
}

ProfanityEntry::ProfanityEntry(const QUuid &id, const QString &word, ProfanitySeverity severity)
    : id(id), word(normalize(word)), severity(severity) {}

QString ProfanityEntry::normalize(const QString &text) {
    // By code point, so letters and digits outside the Basic Multilingual Plane count too.
    // Composed first, so an accented letter typed as base letter plus combining mark keys
    // the same as its precomposed form instead of losing its accent. toUcs4 reads a lone
    // surrogate as U+FFFD, which is dropped like any symbol. The locale's lowercasing is the
    // full Unicode mapping: a word-final capital sigma becomes the final sigma that a user
    // typing the word gets, which QString::toLower misses.
    QString key = QLocale::c().toLower(text).normalized(QString::NormalizationForm_C);
    // Dropping a character can bring together pieces that compose ("가,ᆨ" leaves "각"), so
    // compose again until nothing changes: the key of a key is itself, as stored words and
    // lookups both rely on.
    for (;;) {
        const QList<uint> codePoints = key.toUcs4();
        std::u32string kept;
        kept.reserve(static_cast<size_t>(codePoints.size()));
        for (const uint c : codePoints) {
            if (QChar::isLetterOrNumber(char32_t(c))) {
                kept.push_back(char32_t(c));
            }
        }
        if (kept.size() == static_cast<size_t>(codePoints.size())) {
            return key;
        }
        key = QString::fromUcs4(kept.data(), static_cast<qsizetype>(kept.size()))
                  .normalized(QString::NormalizationForm_C);
    }
}

namespace {

QList<ProfanityEntry> makeDefaults() {
    struct Group {
        ProfanitySeverity severity;
        std::initializer_list<const char *> words;
    };
    const Group groups[] = {
        {ProfanitySeverity::veryMild, {"damn", "dammit", "piss", "pissed", "pissing"}},
        {ProfanitySeverity::mild,
         {"ass", "asses", "arse", "bastard", "bastards", "goddamn", "goddammit", "tits"}},
        {ProfanitySeverity::severe,
         {"fuck",         "fucks",         "fucking",       "fucked",  "fucker",   "fuckers",
          "motherfucker", "motherfuckers", "motherfucking", "shit",    "shits",    "shitty",
          "bullshit",     "horseshit",     "bitch",         "bitches", "bitching", "asshole",
          "assholes",     "cunt",          "cunts",         "cock",    "cocks",    "cocksucker",
          "dick",         "dicks",         "pussy",         "pussies", "arsehole", "shithead",
          "shitheads",    "dipshit"}},
    };
    QList<ProfanityEntry> entries;
    for (const Group &group : groups) {
        for (const char *word : group.words) {
            entries.append(
                ProfanityEntry(QUuid::createUuid(), QString::fromLatin1(word), group.severity));
        }
    }
    return entries;
}

QByteArray jsonString(const QString &text) {
    // Qt escapes the text; strip the array brackets around it.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

std::optional<QUuid> uuidFromText(const QString &text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    const QUuid id = QUuid::fromString(text);
    // fromString answers the nil id for text it cannot read.
    if (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000")) {
        return std::nullopt;
    }
    return id;
}

} // namespace

const QList<ProfanityEntry> &ProfanityEntry::defaults() {
    static const QList<ProfanityEntry> entries = makeDefaults();
    return entries;
}

const QSet<QString> &ProfanityEntry::defaultWords() {
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const ProfanityEntry &entry : defaults()) {
            set.insert(entry.word);
        }
        return set;
    }();
    return words;
}

QByteArray ProfanityEntry::toJson() const {
    QByteArray json;
    json += "{\"id\":";
    json += jsonString(id.toString(QUuid::WithoutBraces));
    json += ",\"word\":";
    json += jsonString(word);
    json += ",\"severity\":";
    json += QByteArray::number(rawValue(severity));
    json += '}';
    return json;
}

std::optional<ProfanityEntry> ProfanityEntry::fromJson(const QJsonValue &value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    const QJsonValue idValue = object.value(QLatin1String("id"));
    const QJsonValue wordValue = object.value(QLatin1String("word"));
    const QJsonValue severityValue = object.value(QLatin1String("severity"));
    if (!idValue.isString() || !wordValue.isString() || !severityValue.isDouble()) {
        return std::nullopt;
    }
    const std::optional<QUuid> id = uuidFromText(idValue.toString());
    const double raw = severityValue.toDouble();
    if (!id || !std::isfinite(raw) || raw != std::trunc(raw) || std::fabs(raw) > 1e9) {
        return std::nullopt;
    }
    const std::optional<ProfanitySeverity> severity =
        profanitySeverityFromRawValue(static_cast<int>(raw));
    if (!severity) {
        return std::nullopt;
    }
    ProfanityEntry entry;
    entry.id = *id;
    entry.word = wordValue.toString();
    entry.severity = *severity;
    return entry;
}

QByteArray ProfanityEntry::encodeList(const QList<ProfanityEntry> &entries) {
    QByteArray json = "[";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            json += ',';
        }
        json += entries[i].toJson();
    }
    json += ']';
    return json;
}

std::optional<QList<ProfanityEntry>> ProfanityEntry::decodeList(const QByteArray &data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        return std::nullopt;
    }
    QList<ProfanityEntry> entries;
    for (const QJsonValue &value : document.array()) {
        std::optional<ProfanityEntry> entry = fromJson(value);
        if (!entry) {
            return std::nullopt;
        }
        entries.append(std::move(*entry));
    }
    return entries;
}
