/*
 * Shows the camera-approval banner: a headline, the output's message as detail, and a button that
 * opens the output's approval settings. Both of the output's change signals rerun update. update
 * shows the banner and fills the detail only while approval is needed, and otherwise hides the
 * banner and empties the detail.
 */
#include "CameraApprovalNotice.h"

#include "Services/VirtualCameraOutput.h"
#include "ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CameraApprovalNotice::CameraApprovalNotice(VirtualCameraOutput &output, QWidget *parent)
    : QWidget(parent), m_output(&output) {
    setObjectName(QStringLiteral("cameraApprovalNotice"));
    // A plain QWidget paints a style-sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#cameraApprovalNotice { background: palette(alternate-base); "
                                 "border-bottom: 1px solid palette(mid); }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(16);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget(ViewStyle::label(QStringLiteral("Virtual camera needs approval"),
                                      ViewStyle::Text::headline, this));
    m_detail = ViewStyle::label(QString(), ViewStyle::Text::body, this);
    m_detail->setWordWrap(true);
    // The detail can be selected with the mouse so its text can be copied.
    m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ViewStyle::makeSecondary(m_detail);
    texts->addWidget(m_detail);
    row->addLayout(texts, 1);
    m_settings = new QPushButton(QStringLiteral("Open Settings"), this);
    connect(m_settings, &QPushButton::clicked, this, [this] {
        if (m_output)
            m_output->openApprovalSettings();
    });
    row->addWidget(m_settings, 0, Qt::AlignVCenter);

    connect(&output, &VirtualCameraOutput::needsUserApprovalChanged, this,
            &CameraApprovalNotice::update);
    connect(&output, &VirtualCameraOutput::messageChanged, this, &CameraApprovalNotice::update);
    update();
}

void CameraApprovalNotice::update() {
    const bool shown = m_output && m_output->needsUserApproval();
    // The output's message then holds the step that approves the camera on this system.
    m_detail->setText(shown ? m_output->message() : QString());
    setVisible(shown);
}
