/*
 * Probes the machine's OpenGL renderer with a throwaway context on an offscreen surface, matches
 * its name against known software rasterizers, and only on a match switches Qt Quick to software
 * rendering.
 */
#include "Platform/Web/WebCompositing.h"

#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

namespace {

// The name of the OpenGL renderer; empty when no context can be made.
QByteArray openGLRenderer() {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    // Any failure here yields an empty name, which matches no software renderer, so OpenGL stays.
    if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface))
        return {};
    const auto *name = context.functions()->glGetString(GL_RENDERER);
    QByteArray renderer = name ? QByteArray(reinterpret_cast<const char *>(name)) : QByteArray();
    context.doneCurrent();
    return renderer;
}

bool rendersInSoftware(const QByteArray &renderer) {
    // Case-sensitive substring match: any renderer name containing "llvmpipe" counts.
    for (const char *software : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"}) {
        if (renderer.contains(software))
            return true;
    }
    return false;
}

} // namespace

bool WebCompositing::chooseForThisMachine() {
    // The variable is checked first, so no probe context is made when it decides.
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || !rendersInSoftware(openGLRenderer()))
        return false;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return true;
}
