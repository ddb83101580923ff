#pragma once

#include <QMainWindow>

class ContentView;
class HostVRNApp;
class QAction;

// A main window "Varnow Host": the content view with the File and Help menus. The user
// may open several; all show the same studio model.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(HostVRNApp &app, QWidget *parent = nullptr);

    ContentView *content() const { return m_content; }
    QAction *checkForUpdatesAction() const { return m_checkForUpdates; }
    QAction *aboutAction() const { return m_about; }

private:
    HostVRNApp &m_app;
    ContentView *m_content = nullptr;
    QAction *m_about = nullptr;
    QAction *m_checkForUpdates = nullptr;
};
