/*
 * Decodes the show service's JSON answers into Account, HostShow and the three response records,
 * and hashes a HostShow. Each decode wraps its value in a Reader, reads every member into a
 * default-initialised record, and hands the record to finish, which returns it only if no read
 * failed. A failed read still returns a default value, so the remaining reads run. Nested records
 * and list elements go through their own decode, so one bad element fails the parent.
 */
#include "Services/HostShow.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// Reads members of one JSON object; any failure marks the whole record as failed.
class Reader {
public:
    // A value that is not an object starts failed and reads from an empty object, so every
    // required member read also fails.
    explicit Reader(const QJsonValue &json) : m_object(json.toObject()), m_ok(json.isObject()) {}

    bool ok() const { return m_ok; }
    const QJsonObject &object() const { return m_object; }

    qint64 integer(const QString &key) {
        const QJsonValue value = m_object.value(key);
        // A whole number that fits in qint64 converts the same under both defaults. 3.5 or a
        // quoted "7" gives 0 here and 1 below, so the mismatch or the non-number type marks the
        // record failed.
        const qint64 a = value.toInteger(0);
        if (!value.isDouble() || a != value.toInteger(1))
            m_ok = false;
        return a;
    }
    QString text(const QString &key) {
        const QJsonValue value = m_object.value(key);
        if (!value.isString())
            m_ok = false;
        return value.toString();
    }
    bool boolean(const QString &key) {
        const QJsonValue value = m_object.value(key);
        if (!value.isBool())
            m_ok = false;
        return value.toBool();
    }
    std::optional<QString> optionalText(const QString &key) {
        const QJsonValue value = m_object.value(key);
        // A missing or null optional member is simply empty and never fails. A present member of
        // the wrong type falls through to the required read, which fails it.
        if (isAbsent(value))
            return std::nullopt;
        return text(key);
    }
    std::optional<bool> optionalBoolean(const QString &key) {
        const QJsonValue value = m_object.value(key);
        if (isAbsent(value))
            return std::nullopt;
        return boolean(key);
    }
    std::optional<double> optionalNumber(const QString &key) {
        const QJsonValue value = m_object.value(key);
        if (isAbsent(value))
            return std::nullopt;
        if (!value.isDouble())
            m_ok = false;
        return value.toDouble();
    }
    template <typename Record> Record record(const QString &key) {
        auto decoded = Record::decode(m_object.value(key));
        if (!decoded) {
            m_ok = false;
            // The default record keeps the parent's decode going; m_ok already dooms its result.
            return Record{};
        }
        return *decoded;
    }
    template <typename Record> QList<Record> list(const QString &key) {
        const QJsonValue value = m_object.value(key);
        if (!value.isArray()) {
            m_ok = false;
            return {};
        }
        QList<Record> records;
        for (const QJsonValue &element : value.toArray()) {
            auto decoded = Record::decode(element);
            // The first bad element fails the whole array and discards the elements already
            // decoded.
            if (!decoded) {
                m_ok = false;
                return {};
            }
            records.append(*decoded);
        }
        return records;
    }

    // Takes the record by value so every decode can hand over its local in one call.
    template <typename Record> std::optional<Record> finish(Record record) const {
        if (!m_ok)
            return std::nullopt;
        return record;
    }

private:
    static bool isAbsent(const QJsonValue &value) { return value.isUndefined() || value.isNull(); }

    QJsonObject m_object;
    bool m_ok;
};

} // namespace

std::optional<Account> Account::decode(const QJsonValue &json) {
    Reader r(json);
    Account account;
    account.id = r.integer("id");
    account.name = r.text("name");
    account.email = r.text("email");
    return r.finish(account);
}

std::optional<HostShow> HostShow::decode(const QJsonValue &json) {
    Reader r(json);
    HostShow show;
    show.id = r.integer("id");
    show.title = r.text("title");
    show.status = r.text("status");
    show.role = r.text("role");
    show.type = r.optionalText("type");
    show.canStart = r.optionalBoolean("can_start");
    show.canScreen = r.optionalBoolean("can_screen");
    show.videoEnabled = r.optionalBoolean("video_enabled");
    show.sessionStartedAt = r.optionalNumber("session_started_at");
    return r.finish(show);
}

std::optional<LoginResponse> LoginResponse::decode(const QJsonValue &json) {
    Reader r(json);
    LoginResponse response;
    response.ok = r.boolean("ok");
    response.token = r.text("token");
    response.user = r.record<Account>("user");
    return r.finish(response);
}

std::optional<MeResponse> MeResponse::decode(const QJsonValue &json) {
    Reader r(json);
    MeResponse response;
    response.ok = r.boolean("ok");
    response.user = r.record<Account>("user");
    return r.finish(response);
}

std::optional<ShowsResponse> ShowsResponse::decode(const QJsonValue &json) {
    Reader r(json);
    ShowsResponse response;
    response.ok = r.boolean("ok");
    response.shows = r.list<HostShow>("shows");
    return r.finish(response);
}

size_t qHash(const HostShow &show, size_t seed) noexcept {
    // Hashes every member, so values that compare equal under the defaulted operator== hash equal.
    QtPrivate::QHashCombine combine;
    seed = combine(seed, show.id);
    seed = combine(seed, show.title);
    seed = combine(seed, show.status);
    seed = combine(seed, show.role);
    // The value and a presence flag are both combined, so an absent type and an empty string hash
    // apart.
    seed = combine(seed, show.type.value_or(QString()));
    seed = combine(seed, show.type.has_value());
    // An absent flag hashes as -1, apart from false (0) and true (1).
    seed = combine(seed, show.canStart.has_value() ? int(*show.canStart) : -1);
    seed = combine(seed, show.canScreen.has_value() ? int(*show.canScreen) : -1);
    seed = combine(seed, show.videoEnabled.has_value() ? int(*show.videoEnabled) : -1);
    // An absent start time hashes as -1.0.
    seed = combine(seed, show.sessionStartedAt.value_or(-1.0));
    return seed;
}
