/*
 * Builds the POST a page's form would send from a JSON description of it, writing names and values
 * as UTF-8 with line breaks as CRLF. multipart/form-data gets a random boundary and file bytes
 * from base64, text/plain gets raw name=value lines, and any other enctype is urlencoded. A form
 * marked tooLarge, a charset other than UTF-8 or UTF-16, or an encoding error gives none.
 */
#include "Platform/Web/FormSubmission.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QStringEncoder>

namespace {

// Line breaks in names and values go as CRLF, as a form sends them.
QString crlf(QString text) {
    // Order matters: CRLF collapses to LF first so it is not doubled, then a lone CR becomes LF,
    // then every LF becomes CRLF; "a\r\nb\rc\nd" gives "a\r\nb\r\nc\r\nd".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

QByteArray formEncoded(const QByteArray &bytes) {
    // '*' stays as is and '~' is escaped; spaces come out as %20 and then '+', while a literal '+'
    // is already %2B: "a b+~*" gives "a+b%2B%7E*".
    return bytes.toPercentEncoding("*", "~").replace("%20", "+");
}

// A multipart header's quoted name or file name.
QByteArray quoted(const QByteArray &text) {
    QByteArray escaped = text;
    // Escapes the quote and line breaks so that a value cannot close the quoted string or the
    // header line.
    escaped.replace("\"", "%22").replace("\r", "%0D").replace("\n", "%0A");
    return '"' + escaped + '"';
}

} // namespace

std::optional<FormPost> FormPost::of(const QJsonObject &form) {
    if (form.value(QStringLiteral("tooLarge")).toBool())
        return std::nullopt;
    // A form sends UTF-8 from a page in UTF-8 or UTF-16; any other encoding the engine
    // would use is one Qt does not write.
    const QString charset =
        form.value(QStringLiteral("charset")).toString().toUpper().remove(u'-').remove(u'_');
    if (charset != QLatin1String("UTF8") && !charset.startsWith(QLatin1String("UTF16")))
        return std::nullopt;
    // One encoder for every field, so the single hasError() check at the end covers them all.
    QStringEncoder encoder(QStringEncoder::Utf8);
    const auto encode = [&](const QString &text) -> QByteArray { return encoder.encode(text); };
    const QString enctype = form.value(QStringLiteral("enctype")).toString();
    FormPost post;
    post.url = QUrl(form.value(QStringLiteral("action")).toString());
    const QJsonArray entries = form.value(QStringLiteral("entries")).toArray();
    if (enctype == QLatin1String("multipart/form-data")) {
        // Two random 64-bit numbers in base 36, after a fixed prefix.
        const QByteArray boundary =
            "----HostVRNForm" + QByteArray::number(QRandomGenerator::system()->generate64(), 36) +
            QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        post.contentType = "multipart/form-data; boundary=" + boundary;
        for (const QJsonValue &value : entries) {
            const QJsonObject entry = value.toObject();
            post.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" +
                         quoted(encode(crlf(entry.value(QStringLiteral("name")).toString())));
            // File bytes arrive as base64 and are sent decoded; the file name keeps its line
            // breaks as given.
            if (entry.contains(QStringLiteral("filename"))) {
                const QString type = entry.value(QStringLiteral("type")).toString();
                post.body +=
                    "; filename=" +
                    quoted(encode(entry.value(QStringLiteral("filename")).toString())) +
                    "\r\nContent-Type: " +
                    (type.isEmpty() ? QByteArray("application/octet-stream") : type.toLatin1()) +
                    "\r\n\r\n" +
                    QByteArray::fromBase64(
                        entry.value(QStringLiteral("data")).toString().toLatin1());
            } else {
                post.body +=
                    "\r\n\r\n" + encode(crlf(entry.value(QStringLiteral("value")).toString()));
            }
            post.body += "\r\n";
        }
        post.body += "--" + boundary + "--\r\n";
    } else if (enctype == QLatin1String("text/plain")) {
        post.contentType = "text/plain";
        for (const QJsonValue &value : entries) {
            const QJsonObject entry = value.toObject();
            // Both this encoding and the urlencoded one send a file's name in place of its
            // contents.
            const QString text = entry.contains(QStringLiteral("filename"))
                                     ? entry.value(QStringLiteral("filename")).toString()
                                     : entry.value(QStringLiteral("value")).toString();
            post.body += encode(crlf(entry.value(QStringLiteral("name")).toString())) + '=' +
                         encode(crlf(text)) + "\r\n";
        }
    } else {
        post.contentType = "application/x-www-form-urlencoded";
        QList<QByteArray> pairs;
        for (const QJsonValue &value : entries) {
            const QJsonObject entry = value.toObject();
            const QString text = entry.contains(QStringLiteral("filename"))
                                     ? entry.value(QStringLiteral("filename")).toString()
                                     : entry.value(QStringLiteral("value")).toString();
            pairs.append(formEncoded(encode(crlf(entry.value(QStringLiteral("name")).toString()))) +
                         '=' + formEncoded(encode(crlf(text))));
        }
        // No entries leave an empty body.
        post.body = pairs.join('&');
    }
    if (encoder.hasError())
        return std::nullopt;
    return post;
}
