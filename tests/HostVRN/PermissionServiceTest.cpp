/*
 * Checks the platform permission service, which on this build grants both devices at once, and
 * FakePermissionService, which other tests use to stand in for permission prompts. runTask drives
 * a request to its boolean result. Each test builds its own QCoreApplication before any service is
 * used.
 */
#include "Platform/Permissions/PermissionService.h"

#include "RunTask.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using Device = PermissionService::Device;
using Status = PermissionService::Status;

TEST(PermissionService, LinuxGrantsMicrophoneAndCamera) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    auto service = PermissionService::system();
    for (Device device : {Device::microphone, Device::camera}) {
        EXPECT_EQ(service->status(device), Status::granted);
        EXPECT_TRUE(runTask(service->request(device)));
    }
}

TEST(PermissionService, FakeDecidesOnceThenKeepsItsAnswer) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    FakePermissionService fake(Status::notDetermined, Status::denied);
    fake.setAnswer(Device::microphone, false);
    // The false answer both fails the request and records denied as the device's status.
    EXPECT_FALSE(runTask(fake.request(Device::microphone)));
    EXPECT_EQ(fake.status(Device::microphone), Status::denied);
    // A later change of answer does not undo the decision: the user has to change it.
    fake.setAnswer(Device::microphone, true);
    EXPECT_FALSE(runTask(fake.request(Device::microphone)));
    // Both requests are counted, although the second only returns the stored denial.
    EXPECT_EQ(fake.requestCount(Device::microphone), 2);
    // No answer was set for the camera and the request fails; setStatus to granted, not setAnswer,
    // is what makes it succeed.
    EXPECT_FALSE(runTask(fake.request(Device::camera)));
    fake.setStatus(Device::camera, Status::granted);
    EXPECT_TRUE(runTask(fake.request(Device::camera)));
}
