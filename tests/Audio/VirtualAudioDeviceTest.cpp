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

// The PipeWire id of a source as pactl lists it; 0 when it is not listed.
int sourceObjectID(const QString &nodeName) {
    const QStringList blocks =
        pactl({QStringLiteral("list"), QStringLiteral("sources")})
            .split(QRegularExpression(QStringLiteral("\n(?=Source #)")), Qt::SkipEmptyParts);
    for (const QString &block : blocks) {
        if (!block.contains(QStringLiteral("Name: ") + nodeName + QLatin1Char('\n')))
            continue;
        const auto match =
            QRegularExpression(QStringLiteral("object\\.id = \"(\\d+)\"")).match(block);
        return match.hasMatch() ? match.captured(1).toInt() : 0;
    }
    return 0;
}

// A virtual or filtered microphone often names no session priority; the session manager
// must still prefer it to "Varnow Audio Mix", or every application that records the default
// input records the delayed program.
TEST(VirtualAudioDeviceTest, AMicrophoneWithoutPriorityStaysTheDefaultInput) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    ASSERT_TRUE(media_test::redirectInstallerFolders(temp.path()));
    // Only the unranked microphone and the mix: a ranked one left by another test goes.
    if (const int ranked = sourceObjectID(microphone)) {
        QProcess::execute(QStringLiteral("pw-cli"),
                          {QStringLiteral("destroy"), QString::number(ranked)});
        ASSERT_TRUE(waitUntil([] { return sourceObjectID(microphone) == 0; }, 10));
    }
    ASSERT_TRUE(media_test::ensureVirtualDevice());

    const QString unranked = QStringLiteral("test.unranked-microphone");
    media_test::PipeWireToneSource voice("test.unranked-microphone", "Filtered Microphone", 440);
    ASSERT_TRUE(
        waitUntil([&] { return pactl({QStringLiteral("get-default-source")}) == unranked; }, 10))
        << pactl({QStringLiteral("get-default-source")}).toStdString();
    const QString device = sourceBlock(deviceName);
    ASSERT_FALSE(device.isEmpty());
    EXPECT_FALSE(sourceBlock(QStringLiteral("Filtered Microphone")).contains("priority.session"));

    // The program plays into the mix; what records the default input hears the voice only.
    media_test::PipeWireTonePlayer program(VirtualAudioInstaller::deviceUID, 1000);
    media_test::PipeWireRecorder recorder(nullptr);
    media_test::pause(1.5);
    const std::vector<float> heard = recorder.samples(HostClock::now() - 1, 0.8);
    ASSERT_GT(heard.size(), 48000u / 2) << recorder.describe();
    EXPECT_GT(media_test::toneAmplitude(heard, 440), 0.2);
    EXPECT_LT(media_test::toneAmplitude(heard, 1000), 0.02);
    EXPECT_EQ(pactl({QStringLiteral("get-default-source")}), unranked);
}

} // namespace
