#pragma once

#include <QObject>
#include <memory>

class UpdateController;

// The launch-time duties: the update controller (only when a feed is named), its
// can-check state for the menu, and the application icon.
class AppDelegate : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    explicit AppDelegate(QObject *parent = nullptr);
    ~AppDelegate() override;

    UpdateController *updater() const { return m_updater.get(); }
    bool canCheckForUpdates() const { return m_canCheckForUpdates; }

    // Follows the controller's state first, then starts it; sets the application icon.
    void applicationDidFinishLaunching();

signals:
    void canCheckForUpdatesChanged();

private:
    void setCanCheckForUpdates(bool value);

    std::unique_ptr<UpdateController> m_updater;
    bool m_canCheckForUpdates = false;
};
