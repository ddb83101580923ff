/*
 * Checks that AppInfo reads values built into the deployment, and that overrideForTesting replaces
 * a key until an undefined value restores the built-in one.
 */
#include "AppInfo.h"

#include <gtest/gtest.h>

TEST(AppInfo, ReadsBuiltInDeploymentValues) {
    EXPECT_FALSE(AppInfo::text("CFBundleShortVersionString").isEmpty());
    EXPECT_EQ(AppInfo::text("HostVRNPlatformName"), "macos");
    EXPECT_TRUE(AppInfo::text("HostVRNServerProduction").startsWith("https://"));
    // An absent key reads as an undefined QJsonValue through value() and as a null QString through
    // text().
    EXPECT_TRUE(AppInfo::value("NoSuchKey").isUndefined());
    EXPECT_EQ(AppInfo::text("NoSuchKey"), QString());
    // No feed configured: the key is absent, so no update controller exists.
    EXPECT_TRUE(AppInfo::value("HostVRNUpdateFeedURL").isUndefined());
}

TEST(AppInfo, OverridesAndRestoresForTests) {
    // The built-in value is kept so the test can show the undefined override restores it rather
    // than leaving the key empty.
    const QString original = AppInfo::text("HostVRNServerBeta");
    AppInfo::overrideForTesting("HostVRNServerBeta", QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(AppInfo::text("HostVRNServerBeta"), "http://127.0.0.1:1");
    AppInfo::overrideForTesting("HostVRNServerBeta", QJsonValue(QJsonValue::Undefined));
    EXPECT_EQ(AppInfo::text("HostVRNServerBeta"), original);
    // An integer is not text, so text() returns an empty QString as for a missing key; the
    // undefined override after it gives later tests the built-in value again.
    AppInfo::overrideForTesting("CFBundleVersion", 7);
    EXPECT_EQ(AppInfo::text("CFBundleVersion"), QString()); // another type reads as missing
    AppInfo::overrideForTesting("CFBundleVersion", QJsonValue(QJsonValue::Undefined));
}
