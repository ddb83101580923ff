#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <optional>

// The request a form a page submits by POST makes, built from the form as the page's side
// read it (method, address, encoding, charset and entries, files with their bytes), the way
// the engine would have sent it.
struct FormPost {
    QUrl url;
    QByteArray contentType;
    QByteArray body;

    // None when the form cannot be sent as the engine would: files too large to hand over,
    // or an encoding other than UTF-8.
    static std::optional<FormPost> of(const QJsonObject &form);
};
