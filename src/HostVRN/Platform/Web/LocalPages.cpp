/*
 * Registers a secure scheme for the application's pages and serves them from a resource folder.
 * resourcePath() maps an address to one file directly in that folder, address() builds addresses
 * that pass it, and the handler answers GET requests with the file's bytes and a type taken from
 * its suffix.
 */
#include "Platform/Web/LocalPages.h"

#include "Platform/Web/LocalPageScheme.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace LocalPages {

void registerScheme() {
    QWebEngineUrlScheme local(scheme);
    local.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the pages open the microphone, which needs a secure context.
    local.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(local);
}

QString resourcePath(const QUrl &url) {
    if (url.scheme() != QLatin1String(scheme) || url.host() != QLatin1String(host) ||
        !url.userInfo().isEmpty() || url.port() != -1)
        return {};
    // Decoded first, so "/a%2Fb.html" becomes "/a/b.html" and the slash check below refuses it.
    const QString path = url.path(QUrl::FullyDecoded);
    // One plain file name right under the folder: no subfolders, no way up, no hidden files.
    if (!path.startsWith('/'))
        return {};
    const QString name = path.mid(1);
    if (name.isEmpty() || name.startsWith('.') || name.contains('/') || name.contains('\\'))
        return {};
    const QString file = resourceFolder + '/' + name;
    return QFileInfo(file).isFile() ? file : QString();
}

QUrl address(const QString &fileName) {
    QUrl url;
    url.setScheme(QLatin1String(scheme));
    url.setHost(QLatin1String(host));
    url.setPath('/' + fileName);
    // Built addresses pass the same check, so a name it refuses or a missing file gives an empty
    // address.
    return resourcePath(url).isEmpty() ? QUrl() : url;
}

} // namespace LocalPages

namespace {

QByteArray mimeType(const QString &file) {
    // Case does not matter: "INDEX.HTML" is served as text/html.
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return "text/html";
    if (suffix == QLatin1String("js"))
        return "text/javascript";
    if (suffix == QLatin1String("css"))
        return "text/css";
    return "application/octet-stream";
}

} // namespace

void LocalPageSchemeHandler::requestStarted(QWebEngineUrlRequestJob *job) {
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString file = LocalPages::resourcePath(job->requestUrl());
    QFile resource(file);
    if (file.isEmpty() || !resource.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The buffer holds a copy of the file's bytes, opened for reading, as the reply's body.
    auto *body = new QBuffer;
    body->setData(resource.readAll());
    body->open(QIODevice::ReadOnly);
    // The engine reads the body after this returns; it goes with the job.
    QObject::connect(job, &QObject::destroyed, body, &QObject::deleteLater);
    job->reply(mimeType(file), body);
}

void LocalPageSchemeHandler::install(QWebEngineProfile &profile) {
    // An unregistered name yields a scheme whose name is empty.
    if (QWebEngineUrlScheme::schemeByName(LocalPages::scheme).name().isEmpty())
        return;
    profile.installUrlSchemeHandler(LocalPages::scheme, new LocalPageSchemeHandler(&profile));
}
