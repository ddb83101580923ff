/*
 * Checks that CameraApprovalNotice, placed above a content widget in a column with no margins or
 * spacing, stays hidden and takes no height until the VirtualCameraOutput it watches asks for user
 * approval. It then shows the output's message and its heading, and hides again once the request
 * finishes. The output is built over an in-memory defaults store, a fake camera feed and a fake
 * service manager, so no real camera service is touched.
 */
#include "Views/CameraApprovalNotice.h"

#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/VirtualCameraOutput.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

TEST(CameraApprovalNoticeTest, ShownExactlyWhileApprovalIsNeededAndTakesNoSpaceOtherwise) {
    auto defaults = UserDefaults::inMemory();
    auto feed = std::make_shared<FakeCameraFeed::State>();
    VirtualCameraOutput output(
        *defaults,
        VirtualCameraOutput::Environment{[feed] { return std::make_unique<FakeCameraFeed>(feed); },
                                         std::make_shared<FakeCameraServiceManager>(),
                                         ApplicationInstall{"/nowhere/bin/hostvrn", "/nowhere"}});
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    // Zero margins and zero spacing mean the content's top depends only on the notice's height, so
    // the geometry checks below measure the notice alone.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *notice = new CameraApprovalNotice(output, &window);
    auto *content = new QWidget(&window);
    column->addWidget(notice);
    column->addWidget(content, 1);
    window.resize(820, 560);
    window.show();

    EXPECT_TRUE(notice->isHidden());
    // While hidden, the notice takes no space, so the content starts at the very top.
    EXPECT_EQ(content->geometry().top(), 0);

    output.requestNeedsUserApproval();
    EXPECT_FALSE(notice->isHidden());
    EXPECT_EQ(notice->detailLabel()->text(), output.message());
    EXPECT_TRUE(notice->detailLabel()->text().contains("systemctl"));
    QList<QString> texts;
    for (auto *label : notice->findChildren<QLabel *>())
        texts.append(label->text());
    EXPECT_TRUE(texts.contains("Virtual camera needs approval"));
    notice->settingsButton()->click(); // nothing to open on this system; must not fail
    // Activating the layout applies the new geometry now, instead of on a later event-loop pass.
    window.layout()->activate();
    // QRect::bottom() is top plus height minus one, so bottom() + 1 is the first row under the
    // notice, with no gap.
    EXPECT_EQ(content->geometry().top(), notice->geometry().bottom() + 1);

    output.requestFinished(VirtualCameraOutput::ActivationResult::completed);
    EXPECT_TRUE(notice->isHidden());
}

} // namespace
