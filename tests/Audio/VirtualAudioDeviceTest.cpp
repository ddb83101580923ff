// "Varnow Audio Mix" beside a sound card's microphone, as other applications list them through
// the pulse server (run inside scripts/media-stack, which starts with no device installed).
#include "PipeWireTestSupport.h"
#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Services/VirtualAudioInstaller.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

const QString microphone = QStringLiteral("test.hardware-microphone");
const QString deviceName = QStringLiteral("Varnow Audio Mix");

bool waitUntil(const std::function<bool()> &condition, double seconds) {
    const double until = HostClock::monotonicNow() + seconds;
    while (!condition()) {
        if (HostClock::monotonicNow() > until)
            return false;
        media_test::pause(0.05);
    }
    return true;
}

QString pactl(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The block of `pactl list sources` that describes the source named `description`.
QString sourceBlock(const QString &description) {
    const QStringList blocks =
        pactl({QStringLiteral("list"), QStringLiteral("sources")})
            .split(QRegularExpression(QStringLiteral("\n(?=Source #)")), Qt::SkipEmptyParts);
    for (const QString &block : blocks) {
        if (block.contains(QStringLiteral("Description: ") + description + QLatin1Char('\n')))
            return block;
    }
    return {};
}

int sessionPriority(const QString &block) {
    const auto match =
        QRegularExpression(QStringLiteral("priority\\.session = \"(-?\\d+)\"")).match(block);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

TEST(VirtualAudioDeviceTest, InstallingLeavesTheHardwareMicrophoneTheDefaultInput) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    ASSERT_TRUE(media_test::redirectInstallerFolders(temp.path()));
    ASSERT_FALSE(VirtualAudioInstaller::isRegistered()) << "needs a fresh stack";

    // A source ranked as the session manager ranks a sound card's microphone.
    ASSERT_TRUE(PipeWireAudioSystem::createObjectFromFragment(QByteArrayLiteral(R"(
        context.objects = [ { factory = adapter args = {
            factory.name = support.null-audio-sink
            node.name = "test.hardware-microphone"
            node.description = "Built-in Microphone"
            media.class = Audio/Source
            priority.session = 2000
            object.linger = true
            audio.channels = 2
            audio.position = [ FL FR ]
        } } ])")));
    ASSERT_TRUE(
        waitUntil([] { return pactl({QStringLiteral("get-default-source")}) == microphone; }, 10))
        << "the session manager never chose the microphone";

    VirtualAudioInstaller::open();
    ASSERT_TRUE(waitUntil([] { return !sourceBlock(deviceName).isEmpty(); }, 10))
        << "pactl does not list Varnow Audio Mix";

    // The session manager re-ranks sources shortly after a node appears: watch for a while.
    const double until = HostClock::monotonicNow() + 1.5;
    while (HostClock::monotonicNow() < until) {
        ASSERT_EQ(pactl({QStringLiteral("get-default-source")}), microphone);
        media_test::pause(0.1);
    }
    // Ranked below any sound card, so it also never wins against a microphone plugged in later.
    const QString device = sourceBlock(deviceName);
    EXPECT_TRUE(device.contains(QStringLiteral("Name: com.varnow.host.virtual-device.v1")))
        << device.toStdString();
    EXPECT_TRUE(device.contains(QStringLiteral("priority.session")));
    EXPECT_LT(sessionPriority(device), 1000);
}

} // namespace
