#include "AppDelegate.h"

#include "Services/UpdateController.h"
#include "Views/Icons.h"

#include <QApplication>

AppDelegate::AppDelegate(QObject *parent) : QObject(parent) {
    if (UpdateController::isConfigured())
        m_updater = std::make_unique<UpdateController>();
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    if (m_updater) {
        connect(m_updater.get(), &UpdateController::canCheckForUpdatesChanged, this,
                &AppDelegate::setCanCheckForUpdates);
        setCanCheckForUpdates(m_updater->canCheckForUpdates());
        m_updater->start();
    }
    const QIcon icon = Icons::application();
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);
}

void AppDelegate::setCanCheckForUpdates(bool value) {
    if (m_canCheckForUpdates == value)
        return;
    m_canCheckForUpdates = value;
    emit canCheckForUpdatesChanged();
}
