#include "ProcessStart.h"

#include "AppInfo.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QLoggingCategory>
#include <cstdio>
#include <unistd.h>

namespace ProcessStart {

void prepare(const char *program) {
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        std::fprintf(stderr,
                     "%s: running as root, so the embedded pages run without Chromium's "
                     "sandbox.\n",
                     program);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Qt WebEngine describes its graphics context in two dozen lines at every start: kept for
    // whoever turns logging on (QT_LOGGING_RULES, e.g. "qt.webenginecontext.info=true").
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
}

void describeApplication() {
    QApplication::setOrganizationName(QStringLiteral("Varnow"));
    QApplication::setApplicationName(QStringLiteral("HostVRN"));
    QApplication::setApplicationVersion(AppInfo::shortVersion());
    QGuiApplication::setDesktopFileName(QStringLiteral("com.varnow.host"));
}

std::optional<int> claimOrRaise(SingleInstance &instance, const char *program) {
    if (instance.claim())
        return std::nullopt;
    if (instance.requestRaise())
        return 0;
    std::fprintf(stderr, "%s: Varnow Host is already running but does not answer.\n", program);
    return 1;
}

} // namespace ProcessStart
