#include "Platform/Web/ResponsePolicy.h"

#include "Platform/Web/PermissionsAllowlist.h"
#include "Services/PageOrigin.h"

#include <QByteArrayView>
#include <QNetworkReply>

ResponsePolicy ResponsePolicy::of(const QNetworkReply &reply) {
    ResponsePolicy policy;
    // Headers of one name come joined by commas, which also part policies in one header.
    for (const QByteArray &part : reply.rawHeader("Content-Security-Policy").split(','))
        if (!part.trimmed().isEmpty())
            policy.contentSecurity.append(part.trimmed());
    // The last policy the engine knows counts.
    static const QList<QByteArray> referrers = {"no-referrer",
                                                "no-referrer-when-downgrade",
                                                "same-origin",
                                                "origin",
                                                "strict-origin",
                                                "origin-when-cross-origin",
                                                "strict-origin-when-cross-origin",
                                                "unsafe-url"};
    for (const QByteArray &token : reply.rawHeader("Referrer-Policy").split(','))
        if (referrers.contains(token.trimmed().toLower()))
            policy.referrer = token.trimmed().toLower();
    policy.permissions = reply.rawHeader("Permissions-Policy");
    return policy;
}

bool ResponsePolicy::sandboxes() const {
    for (const QByteArray &policy : contentSecurity)
        for (const QByteArray &directive : policy.split(';'))
            if (directive.trimmed().split(' ').constFirst().toLower() == "sandbox")
                return true;
    return false;
}

bool ResponsePolicy::allows(const QByteArray &permissions, const QByteArray &feature,
                            const QUrl &origin, const QUrl &document) {
    const auto list = permissionsAllowlist(permissions, feature);
    if (!list)
        return true;
    for (const QByteArray &member : *list) {
        if (member == "*" || (member == "self" && isSameOrigin(origin, document)) ||
            (member.startsWith('"') &&
             isSameOrigin(origin, QUrl(QString::fromLatin1(member.mid(1))))))
            return true;
    }
    return false;
}

std::optional<QByteArray> withPolicies(const QByteArray &body, const QByteArray &contentType,
                                       const ResponsePolicy &policy) {
    if (body.startsWith("\xFF\xFE") || body.startsWith("\xFE\xFF") ||
        contentType.toLower().contains("utf-16"))
        return std::nullopt;
    const auto attribute = [](const QByteArray &text) {
        QByteArray escaped;
        for (const char c : text) {
            if (c == '&' || c == '"' || c == '<' || c == '>' || uchar(c) < 0x20 || uchar(c) > 0x7e)
                escaped += "&#" + QByteArray::number(uchar(c)) + ';';
            else
                escaped += c;
        }
        return escaped;
    };
    QByteArray metas;
    for (const QByteArray &security : policy.contentSecurity)
        metas +=
            "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute(security) + "\">";
    if (!policy.referrer.isEmpty())
        metas += "<meta name=\"referrer\" content=\"" + policy.referrer + "\">";
    qsizetype at = body.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    qsizetype next = at;
    while (next < body.size() && QByteArrayView(" \t\r\n\f").contains(body[next]))
        ++next;
    if (body.mid(next, 9).toLower() == "<!doctype") {
        const qsizetype end = body.indexOf('>', next);
        if (end >= 0)
            at = end + 1;
    }
    return body.left(at) + metas + body.mid(at);
}
