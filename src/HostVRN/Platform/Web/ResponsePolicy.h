#pragma once

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <optional>

class QNetworkReply;

// What a response says about the document made of it that the engine applies when it loads
// a response itself. A data address carries no headers: its content security and referrer
// policies and its refresh go into the document ahead of everything in it (the engine reads
// a refresh stated there as it reads the header), and its permissions policy is applied here.
struct ResponsePolicy {
    QList<QByteArray> contentSecurity; // one policy each
    QByteArray referrer;               // the policy that counts, if any
    QByteArray permissions;            // Permissions-Policy, every header of it
    QByteArray refresh;                // Refresh, every header of it: a timed navigation

    static ResponsePolicy of(const QNetworkReply &reply);
    bool statedInDocument() const {
        return !contentSecurity.isEmpty() || !referrer.isEmpty() || !refresh.isEmpty();
    }
    // A policy a document can state only in a header: it cannot be handed over.
    bool sandboxes() const;
    static bool allows(const QByteArray &permissions, const QByteArray &feature, const QUrl &origin,
                       const QUrl &document);
};

// Whether the engine would take a response with this Content-Disposition for a download
// rather than a page: any disposition type but "inline" (in any case), also one it does not
// know. One it could not read at all (parameters with no type) is taken for a download too.
bool isDownload(const QByteArray &contentDisposition);

// The body with the response's policies stated first (after the doctype and what may come
// before it, so that the page keeps its mode), or none when the engine does not read the
// body as ASCII, which the stated policies are written in.
std::optional<QByteArray> withPolicies(const QByteArray &body, const QByteArray &contentType,
                                       const ResponsePolicy &policy);
