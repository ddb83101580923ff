#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class VirtualCameraOutput;

// The banner above the main window's content while the virtual camera waits for the
// host's approval; it takes no space otherwise.
class CameraApprovalNotice : public QWidget {
    Q_OBJECT
public:
    explicit CameraApprovalNotice(VirtualCameraOutput &output, QWidget *parent = nullptr);

    QLabel *detailLabel() const { return m_detail; }
    QPushButton *settingsButton() const { return m_settings; }

private:
    void update();

    QPointer<VirtualCameraOutput> m_output;
    QLabel *m_detail = nullptr;
    QPushButton *m_settings = nullptr;
};
