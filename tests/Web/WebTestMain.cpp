#include "Platform/Web/LocalPages.h"

#include <QApplication>
#include <gtest/gtest.h>

#ifdef HOSTVRN_ENGINE_TRUSTS_STAND_IN
#include "ServiceStandIn.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslKey>
#endif

int main(int argc, char **argv) {
#ifdef HOSTVRN_ENGINE_TRUSTS_STAND_IN
    // The engine takes the stand-in's certificate as valid, as it does a real service's: what
    // a page may only do on a page without certificate errors (register a worker) works.
    const QByteArray key = QSslCertificate(ServiceStandIn::certificateDer(), QSsl::Der)
                               .publicKey()
                               .toDer();
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += " --ignore-certificate-errors-spki-list=" +
             QCryptographicHash::hash(key, QCryptographicHash::Sha256).toBase64();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
#endif
    // Qt WebEngine shares its GL contexts with the application's; set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    LocalPages::registerScheme();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
