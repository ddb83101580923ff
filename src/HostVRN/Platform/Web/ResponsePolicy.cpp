#include "Platform/Web/ResponsePolicy.h"

#include "Platform/Web/DocumentCharset.h"
#include "Platform/Web/PermissionsAllowlist.h"
#include "Services/PageOrigin.h"

#include <QByteArrayView>
#include <QNetworkReply>
#include <algorithm>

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
    policy.refresh = reply.rawHeader("Refresh");
    return policy;
}

// A directive's name runs to the first blank of any kind (a tab, a line feed as much as a
// space) and is read in any case. Read here to the first byte that cannot be in a name: a
// name the engine would not take for sandbox may be taken for one, never the other way.
bool ResponsePolicy::sandboxes() const {
    const auto inName = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    };
    for (const QByteArray &policy : contentSecurity)
        for (const QByteArray &directive : policy.split(';')) {
            qsizetype at = 0;
            while (at < directive.size() && uchar(directive[at]) <= 0x20)
                ++at;
            qsizetype end = at;
            while (end < directive.size() && inName(directive[end]))
                ++end;
            if (directive.mid(at, end - at).toLower() == "sandbox")
                return true;
        }
    return false;
}

bool isDownload(const QByteArray &contentDisposition) {
    constexpr QByteArrayView blanks(" \t");
    qsizetype start = 0;
    qsizetype end = contentDisposition.indexOf(';');
    if (end < 0)
        end = contentDisposition.size();
    while (start < end && blanks.contains(contentDisposition[start]))
        ++start;
    while (end > start && blanks.contains(contentDisposition[end - 1]))
        --end;
    if (start == end)
        return end < contentDisposition.size(); // parameters with no type at all
    return contentDisposition.mid(start, end - start).toLower() != "inline";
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

namespace {

// The charset a type names, if it names one (quotes around it do not count).
std::optional<QByteArray> charsetLabel(const QByteArray &contentType) {
    std::optional<QByteArray> label;
    for (const QByteArray &parameter : contentType.split(';').mid(1)) {
        const QByteArray trimmed = parameter.trimmed();
        if (!trimmed.toLower().startsWith("charset="))
            continue;
        label = trimmed.mid(8);
        if (label->size() >= 2 && label->startsWith('"') && label->endsWith('"'))
            label = label->mid(1, label->size() - 2);
    }
    return label;
}

// Whether the engine reads the body as ASCII wherever markup is, by what decides its
// encoding: a byte order mark first, then the type's charset, then what the page declares.
// Only encodings the list knows count: the engine reads far more labels than it.
bool readsAsAscii(const QByteArray &body, const QByteArray &contentType) {
    if (body.startsWith("\xEF\xBB\xBF"))
        return true;
    if (body.startsWith("\xFF\xFE") || body.startsWith("\xFE\xFF"))
        return false;
    if (const auto label = charsetLabel(contentType))
        return !asciiCompatibleEncoding(*label).isEmpty();
    // Markup at the start in two bytes a character is taken for UTF-16 without a mark.
    if (body.startsWith(QByteArrayView("<\0", 2)) || body.startsWith(QByteArrayView("\0<", 2)))
        return false;
    const QList<QByteArray> declared = declaredCharsets(body);
    return std::all_of(declared.begin(), declared.end(), [](const QByteArray &label) {
        return !asciiCompatibleEncoding(label).isEmpty();
    });
}

// Where written policies go so that the engine still sees the page's doctype first: after
// the comments, processing instructions and blanks before it, and the doctype itself; at
// the start (after a byte order mark) when there is no doctype.
qsizetype policyPlace(const QByteArray &body) {
    const qsizetype start = body.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    qsizetype at = start;
    const auto startsAt = [&](const char *text) {
        return body.mid(at, qsizetype(qstrlen(text))).toLower() == text;
    };
    for (;;) {
        while (at < body.size() && QByteArrayView(" \t\r\n\f").contains(body[at]))
            ++at;
        qsizetype end = -1;
        if (startsAt("<!doctype")) {
            end = body.indexOf('>', at);
            return end < 0 ? start : end + 1;
        }
        if (startsAt("<!-->")) {
            end = at + 4;
        } else if (startsAt("<!--->")) {
            end = at + 5;
        } else if (startsAt("<!--")) {
            const qsizetype dashes = body.indexOf("-->", at + 4);
            const qsizetype bang = body.indexOf("--!>", at + 4);
            end = dashes < 0 ? (bang < 0 ? -1 : bang + 3)
                             : (bang < 0 || dashes < bang ? dashes + 2 : bang + 3);
        } else if (startsAt("<?") || startsAt("<!")) {
            end = body.indexOf('>', at); // read as a comment up to the first '>'
        } else {
            return start;
        }
        if (end < 0)
            return start;
        at = end + 1;
    }
}

// Whether the engine reads the body as UTF-8: by its byte order mark, the type's charset,
// or, with none named, every charset the page declares (an undeclared one is a guess).
bool readsAsUtf8(const QByteArray &body, const QByteArray &contentType) {
    if (body.startsWith("\xEF\xBB\xBF"))
        return true;
    if (body.startsWith("\xFF\xFE") || body.startsWith("\xFE\xFF"))
        return false;
    if (const auto label = charsetLabel(contentType))
        return asciiCompatibleEncoding(*label) == "UTF-8";
    const QList<QByteArray> declared = declaredCharsets(body);
    return !declared.isEmpty() &&
           std::all_of(declared.begin(), declared.end(), [](const QByteArray &label) {
               return asciiCompatibleEncoding(label) == "UTF-8";
           });
}

} // namespace

std::optional<QByteArray> withPolicies(const QByteArray &body, const QByteArray &contentType,
                                       const ResponsePolicy &policy) {
    if (!readsAsAscii(body, contentType))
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
    // The engine reads a header's bytes one character each (0x80 as U+0080). A reference
    // to 0x80-0x9F reads as another character (windows-1252's): those go as UTF-8, which
    // only a page read as UTF-8 reads back.
    QByteArray refresh;
    const bool utf8 = readsAsUtf8(body, contentType);
    for (const char c : policy.refresh) {
        if (uchar(c) < 0x80 || uchar(c) > 0x9f)
            refresh += attribute(QByteArray(1, c));
        else if (utf8)
            refresh += QString(QChar(uchar(c))).toUtf8();
        else
            return std::nullopt;
    }
    QByteArray metas;
    for (const QByteArray &security : policy.contentSecurity)
        metas +=
            "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute(security) + "\">";
    if (!policy.referrer.isEmpty())
        metas += "<meta name=\"referrer\" content=\"" + policy.referrer + "\">";
    if (!policy.refresh.isEmpty())
        metas += "<meta http-equiv=\"refresh\" content=\"" + refresh + "\">";
    const qsizetype at = policyPlace(body);
    // With no charset named, the page's own meta or the engine's guess picks one: an escape
    // before the policy could switch a stateful one away from ASCII.
    if (!charsetLabel(contentType) && body.left(at).contains('\x1b'))
        return std::nullopt;
    return body.left(at) + metas + body.mid(at);
}
