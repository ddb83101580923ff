#pragma once

#include <QMainWindow>
#include <QPointer>

class ContentView;
class HostVRNApp;
class QAction;
class QVBoxLayout;
class VirtualCameraOutput;

// A main window "Varnow Host": the content view with the File and Help menus. The user
// may open several; all show the same studio model.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(HostVRNApp &app, QWidget *parent = nullptr);

    ContentView *content() const { return m_content; }
    // Shows the camera approval notice above the content and asks the output to activate
    // the camera each time this window comes on screen.
    void attachCameraOutput(VirtualCameraOutput &output);
    QAction *checkForUpdatesAction() const { return m_checkForUpdates; }
    QAction *aboutAction() const { return m_about; }
    QAction *delaySettingsAction() const { return m_delaySettings; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    HostVRNApp &m_app;
    QVBoxLayout *m_column = nullptr;
    QPointer<VirtualCameraOutput> m_cameraOutput;
    ContentView *m_content = nullptr;
    QAction *m_about = nullptr;
    QAction *m_delaySettings = nullptr;
    QAction *m_checkForUpdates = nullptr;
};
