/*
 * Tests AudioSamplePlayer playing the session's recording beep through the in-memory audio system,
 * and its refusal of data that is not a playable WAV. Also tests the local microphone test, which
 * plays the beep on the output matching the page's choice and then starts recording, and the
 * refusal of a recording that is not base64.
 */
#include "HostLineFixture.h"
#include "Platform/Audio/AudioSamplePlayer.h"

#include <cmath>

namespace {

using Fixture = HostLineFixture;

// Renders everything the running playback has, 480 frames at a time; the left channel.
std::vector<float> renderAll(InMemoryAudioSystem &audio) {
    std::vector<float> left;
    float out[960];
    // Renders at most 100 chunks (48,000 frames) and stops as soon as rendering reports nothing
    // left.
    for (int chunk = 0; chunk < 100 && audio.renderPlayback(out, 480, nullptr); ++chunk)
        for (int i = 0; i < 480; ++i)
            left.push_back(out[2 * i]);
    return left;
}

TEST(AudioSamplePlayer, PlaysTheBeepAt48kHzOnceAtItsVolume) {
    auto audio = std::make_shared<InMemoryAudioSystem>();
    AudioSamplePlayer player(audio, HostLineSession::recordingBeep());
    ASSERT_EQ(player.samples().size(), 11999u); // 6,000 frames at 24 kHz
    // Every other output frame is an input frame.
    EXPECT_FLOAT_EQ(
        player.samples()[2 * 3000],
        float(qint16(std::sin(4146.9023027385265 * 3000 / 24000.0) * 4000.0) / 32768.0));
    player.setVolume(0.5);
    ASSERT_TRUE(player.play());
    EXPECT_TRUE(player.isPlaying());
    const std::vector<float> heard = renderAll(*audio);
    // The player stops on its own once rendering has drained the beep.
    EXPECT_FALSE(player.isPlaying());
    ASSERT_GE(heard.size(), 12000u);
    // At volume 0.5, output sample 6000 plays at half its value, and the last output sample,
    // 11999, is silent.
    EXPECT_FLOAT_EQ(heard[6000], player.samples()[6000] * 0.5f);
    EXPECT_EQ(heard[11999], 0.0f);
    player.stop();
    EXPECT_FALSE(audio->playbackRunning());
}

TEST(AudioSamplePlayer, RefusesWhatIsNotAPlayableWav) {
    auto audio = std::make_shared<InMemoryAudioSystem>();
    QByteArray eightBit = HostLineSession::recordingBeep();
    eightBit[34] = 8; // bits per sample
    // Keeps 36 bytes, ending before the data chunk's tag.
    QByteArray noData = HostLineSession::recordingBeep().left(36);
    for (const QByteArray &bad : {QByteArray("not a sound"), eightBit, noData})
        EXPECT_THROW(AudioSamplePlayer(audio, bad), UserFacingError);
}

TEST_F(Fixture, TheLocalMicrophoneTestBeepsOnTheChosenOutputThenRecords) {
    audioSystem->addDevice(AudioDevice{"out-9", "Desk Speakers", 0, 2});
    makeLocal(services());
    QJsonObject ready = snapshot("ready");
    ready["outputSupported"] = true;
    ready["outputID"] = "spk";
    ready["outputs"] = QJsonArray{QJsonObject{{"id", "spk"}, {"name", "desk speakers (Built-in)"}}};
    report(ready);
    auto running = session->perform("testMicrophone");
    ASSERT_TRUE(waitUntil([&] { return audioSystem->playbackRunning(); }));
    // The page's chosen output, "desk speakers (Built-in)", matches out-9 by name, ignoring case
    // and the suffix.
    EXPECT_EQ(audioSystem->playbackDeviceId(), "out-9");
    EXPECT_EQ(commands(), QStringList{"testMicrophone=null"});
    renderAll(*audioSystem);
    // Once the beep is rendered and 0.05 s pass, the page is told to start recording.
    timers.advanceBy(0.05);
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
    EXPECT_EQ(commands(), QStringList({"testMicrophone=null", "startMicrophoneRecording=null"}));
    EXPECT_FALSE(error());

    // A chosen output that is gone fails the test and the page cancels its recording.
    ready["outputs"] = QJsonArray{QJsonObject{{"id", "spk"}, {"name", "Headphones"}}};
    // An output name with no matching device makes the session cancel the page's sample instead of
    // recording.
    report(ready);
    page->calls.clear();
    perform("testMicrophone");
    EXPECT_EQ(commands(),
              QStringList({"testMicrophone=null",
                           "await window.hostNative.command('cancelMicrophoneSample');"}));
    EXPECT_EQ(error(), "The selected speaker or headphones are unavailable.");
}

TEST_F(Fixture, ALocalRecordingThatIsNotBase64IsRefused) {
    makeLocal();
    // A missing answer and a string that is not base64 both fail with the same sentence.
    for (const QJsonValue &answer : {QJsonValue(), QJsonValue("@@not base64@@")}) {
        page->responder = [answer](const FakeWebPage::Call &) { return answer; };
        perform("stopAndPlayback");
        EXPECT_EQ(error(), "Could not read the microphone recording.");
    }
}

} // namespace
