/*
 * Keeps the settings as one QJsonObject in memory, filled once from the backend at construction
 * and handed back whole to the backend's save after every set or remove. Typed getters read that
 * object and return nothing when the stored JSON kind does not match. Setters turn bytes and maps
 * into single-key tagged objects through encode, and store inserts, saves and emits valueChanged.
 * decode is the reverse walk used for dictionaries, and wholeNumber decides when a JSON number
 * counts as an integer.
 */
#include "Platform/Settings/UserDefaults.h"

#include "Platform/Settings/SettingsBackend.h"

#include <QDebug>
#include <QJsonArray>
#include <QStandardPaths>
#include <cmath>

namespace {

const QString dataTag = QStringLiteral("$data");
const QString dictionaryTag = QStringLiteral("$dictionary");

// Only an object with exactly one key, that key being the tag, counts; an object holding the tag
// and any other key is neither data nor dictionary.
bool isTagged(const QJsonValue &value, const QString &tag) {
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    return object.size() == 1 && object.contains(tag);
}

// Empty for an untagged value, a payload that is not a string, or text that is not valid base64,
// since decoding aborts instead of skipping bad characters.
std::optional<QByteArray> decodeData(const QJsonValue &value) {
    if (!isTagged(value, dataTag))
        return std::nullopt;
    const QJsonValue encoded = value.toObject().value(dataTag);
    if (!encoded.isString())
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(encoded.toString().toLatin1(),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// A number is whole when two conversions with different defaults agree: 7.0 gives 7 and 7, while
// 2.5 gives 0 and 1 and is refused.
std::optional<qint64> wholeNumber(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    // toInteger returns its default for numbers that are not whole or out of range.
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    if (a != b)
        return std::nullopt;
    return a;
}

QJsonValue encode(const QVariant &value);

QJsonObject encodeMap(const QVariantMap &map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), encode(it.value()));
    return object;
}

QJsonValue encode(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
        // Each integer type listed here is widened to qint64, and decode reads any whole number
        // back as qint64, whatever type was stored.
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QByteArray:
        return QJsonObject{{dataTag, QString::fromLatin1(value.toByteArray().toBase64())}};
    case QMetaType::QStringList:
        return QJsonArray::fromStringList(value.toStringList());
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant &item : value.toList())
            array.append(encode(item));
        return array;
    }
    case QMetaType::QVariantMap:
        // The tag keeps a stored map apart from a data object and lets decode tell it from any
        // other object.
        return QJsonObject{{dictionaryTag, encodeMap(value.toMap())}};
    default:
        return QJsonValue::fromVariant(value);
    }
}

QVariant decode(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        // Whole numbers come back as qint64 and the rest as double, so a map holding 3.0 reads
        // back holding 3.
        if (auto whole = wholeNumber(value))
            return *whole;
        return value.toDouble();
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &item : value.toArray())
            list.append(decode(item));
        return list;
    }
    case QJsonValue::Object: {
        if (auto bytes = decodeData(value))
            return *bytes;
        if (isTagged(value, dictionaryTag)) {
            QVariantMap map;
            const QJsonObject object = value.toObject().value(dictionaryTag).toObject();
            for (auto it = object.begin(); it != object.end(); ++it)
                map.insert(it.key(), decode(it.value()));
            return map;
        }
        // An object without a known tag has no value here and becomes an invalid QVariant.
        return {};
    }
    default:
        return {};
    }
}

} // namespace

// m_backend is declared before m_values, so it is moved in first and load runs on it; reordering
// the members would call load through an empty pointer. The backend must not be null.
UserDefaults::UserDefaults(std::unique_ptr<SettingsBackend> backend, QObject *parent)
    : QObject(parent), m_backend(std::move(backend)), m_values(m_backend->load()) {}

UserDefaults::~UserDefaults() = default;

QString UserDefaults::standardPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Varnow/HostVRN.json");
}

UserDefaults &UserDefaults::standard() {
    // Created on the first call and kept until the process ends; every caller shares this instance
    // and its file.
    static UserDefaults defaults(std::make_unique<JsonFileSettingsBackend>(standardPath()));
    return defaults;
}

std::unique_ptr<UserDefaults> UserDefaults::inMemory() {
    return std::make_unique<UserDefaults>(std::make_unique<MemorySettingsBackend>());
}

std::optional<bool> UserDefaults::boolean(const QString &key) const {
    const QJsonValue value = m_values.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

std::optional<double> UserDefaults::number(const QString &key) const {
    const QJsonValue value = m_values.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

// Reads any stored whole number, so a value written by setNumber(3.0) also reads back as 3.
std::optional<qint64> UserDefaults::integer(const QString &key) const {
    return wholeNumber(m_values.value(key));
}

std::optional<QString> UserDefaults::string(const QString &key) const {
    const QJsonValue value = m_values.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QByteArray> UserDefaults::data(const QString &key) const {
    return decodeData(m_values.value(key));
}

// One element that is not a string makes the whole read empty rather than returning a partial
// list.
std::optional<QStringList> UserDefaults::stringArray(const QString &key) const {
    const QJsonValue value = m_values.value(key);
    if (!value.isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue &item : value.toArray()) {
        if (!item.isString())
            return std::nullopt;
        list.append(item.toString());
    }
    return list;
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString &key) const {
    const QJsonValue value = m_values.value(key);
    // The inner check matters: decode would turn a tag holding a non-object into an empty map, and
    // this makes such a value read as missing instead.
    if (!isTagged(value, dictionaryTag) || !value.toObject().value(dictionaryTag).isObject())
        return std::nullopt;
    return decode(value).toMap();
}

bool UserDefaults::contains(const QString &key) const {
    return m_values.contains(key);
}

void UserDefaults::setBoolean(const QString &key, bool value) {
    store(key, value);
}

void UserDefaults::setNumber(const QString &key, double value) {
    // JSON has no infinities or NaN; such a value would come back as something else.
    if (!std::isfinite(value)) {
        qWarning() << "Settings: a number that is not finite was not stored for" << key;
        return;
    }
    store(key, value);
}

void UserDefaults::setInteger(const QString &key, qint64 value) {
    store(key, value);
}

void UserDefaults::setString(const QString &key, const QString &value) {
    store(key, value);
}

void UserDefaults::setData(const QString &key, const QByteArray &value) {
    store(key, encode(value));
}

void UserDefaults::setStringArray(const QString &key, const QStringList &value) {
    store(key, QJsonArray::fromStringList(value));
}

void UserDefaults::setDictionary(const QString &key, const QVariantMap &value) {
    store(key, encode(value));
}

// Removing a key that is not there still saves and still emits.
void UserDefaults::remove(const QString &key) {
    m_values.remove(key);
    m_backend->save(m_values);
    emit valueChanged(key);
}

// The whole object is saved, not just this key. The in-memory value changes and the signal is sent
// whatever save returns, so readers see the new value for this run even when the backend refuses
// to write.
void UserDefaults::store(const QString &key, const QJsonValue &value) {
    m_values.insert(key, value);
    m_backend->save(m_values);
    emit valueChanged(key);
}
