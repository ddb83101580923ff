/*
 * Tests for the native audio controls, the program-output section and the audio/video setup sheet,
 * all driven through fake pages, a fake audio system and in-memory cameras. Each test builds a
 * session, posts page reports with state() and then either reads widgets back or clicks widgets
 * and inspects the commands the fake page received. Most tests run a table of cases in a loop,
 * with SCOPED_TRACE naming the case that failed. Tests that must keep a page command running
 * install a responder returning nullopt, then resolve every pending reply so nothing is left
 * waiting when the session goes away.
 */
#include "FakeCameraEnvironment.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/ProgramMediaEngine.h"
#include "Services/NativeProgramAudio.h"
#include "SetupViewsFixture.h"
#include "StrayGestures.h"
#include "UserFacingError.h"
#include "Views/AudioLevelView.h"
#include "Views/DumpDelayView.h"
#include "Views/NativeHostAudioControls.h"
#include "Views/OnAir.h"
#include "Views/PictureBox.h"
#include "Views/SessionCommands.h"
#include "Views/VideoSetupView.h"
#include "Views/VirtualProgramOutputView.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <future>

namespace {

using NativeHostAudioControlsTest = SetupViewsFixture;

TEST_F(NativeHostAudioControlsTest, ControlsByPhase) {
    struct Case {
        const char *phase;
        bool local;
        bool muted;
        QStringList buttons; // visible bottom buttons, enabled unless listed below
        QStringList disabled;
    };
    // A host line shows only Set Up Audio while idle or failed, and nothing once ready or
    // connected. A local session shows the test buttons of its phase. A muted, ready local session
    // keeps Restart Audio Test visible but disables it.
    const Case cases[] = {
        {"idle", false, false, {"Set Up Audio"}, {}},
        {"failed", false, false, {"Set Up Audio"}, {}},
        {"ready", false, false, {}, {}},
        {"connected", false, true, {}, {}},
        {"idle", true, false, {"Start Audio Test"}, {}},
        {"failed", true, false, {"Start Audio Test"}, {}},
        {"ready", true, false, {"Restart Audio Test", "Test Speakers"}, {}},
        {"ready", true, true, {"Restart Audio Test", "Test Speakers"}, {"Restart Audio Test"}},
        {"recordingSample", true, false, {"Stop and Playback"}, {}},
        {"preparing", true, false, {}, {}},
        {"playingSample", true, false, {}, {}},
        {"sampleCountdown2", true, false, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.phase) + (c.local ? " local" : " host line") +
                     (c.muted ? " muted" : ""));
        // Each case gets a fresh session and view, so no earlier report or command carries over.
        const std::shared_ptr<HostLineSession> session = c.local ? localSession() : makeSession();
        NativeHostAudioControls view(session, false);
        // muted is sent in every case, including false, so each report states it explicitly
        // instead of relying on the snapshot.
        state(*session, c.phase, {{"muted", c.muted}});
        QStringList visible;
        QStringList disabled;
        // The order of this list sets the order expected in c.buttons and c.disabled.
        for (QPushButton *button :
             {view.stopAndPlaybackButton(), view.restartTestButton(), view.startTestButton(),
              view.testSpeakersButton(), view.setUpAudioButton()}) {
            if (!shown(button))
                continue;
            visible.append(button->text());
            if (!button->isEnabled())
                disabled.append(button->text());
        }
        EXPECT_EQ(visible, c.buttons);
        EXPECT_EQ(disabled, c.disabled);
        EXPECT_TRUE(shown(view.header()));
        EXPECT_EQ(shown(view.refreshDevicesButton()), c.local);
        EXPECT_EQ(shown(view.hostAudioLevel()), !c.local);
        EXPECT_TRUE(shown(view.microphoneLevel()));
        EXPECT_EQ(view.statusLabel()->text(), session->status());
        const QString connectedDetail =
            c.muted ? "Your microphone is muted." : "Your microphone is sent to the session.";
        // The detail text is chosen first by local, then by whether the session itself says it is
        // connected. Only then does muted choose between the two microphone sentences.
        EXPECT_EQ(view.detailLabel()->text(),
                  c.local                ? "Test audio locally without placing a call."
                  : session->connected() ? connectedDetail
                                         : "Set up your audio, then connect to the host line.");
    }
}

TEST_F(NativeHostAudioControlsTest, IdleSessionsBeforeTheirDevicesAreListed) {
    const std::shared_ptr<HostLineSession> line = makeSession();
    NativeHostAudioControls lineView(line, false);
    // Before any report, the host line's view shows its loading spinner.
    EXPECT_TRUE(shown(lineView.spinner())); // loading
    state(*line, "idle");
    EXPECT_FALSE(shown(lineView.spinner()));
    // An idle host line whose page lists no devices leaves nothing to choose, so the microphone
    // picker and the volume row stay disabled.
    EXPECT_FALSE(lineView.microphonePicker()->isEnabled());
    EXPECT_FALSE(lineView.volumeRow()->isEnabled());

    const std::shared_ptr<HostLineSession> local = localSession();
    NativeHostAudioControls localView(local, false);
    EXPECT_FALSE(localView.refreshDevicesButton()->isEnabled()); // loading
    EXPECT_EQ(items(localView.microphonePicker()), QStringList{"Detecting devices…"});
    state(*local, "idle");
    // System detection runs asynchronously, so the picker can leave its detecting row only after
    // this wait ends.
    ASSERT_TRUE(waitUntil([&] { return localView.systemDevicesDetected(); }));
    // The system has no microphone: once detection has ended it says so, not for ever
    // "Detecting devices…".
    EXPECT_EQ(items(localView.microphonePicker()), QStringList{"No microphone found"});
    EXPECT_FALSE(localView.microphonePicker()->isEnabled());
    EXPECT_TRUE(localView.refreshDevicesButton()->isEnabled());
    localView.refreshDevicesButton()->click();
    drain();
    // Refresh asks the page to rediscover its devices with the discover command.
    EXPECT_TRUE(commands(*local).contains("discover"));

    // An idle local session with devices may choose them.
    state(*local, "idle",
          {{"inputs", devices({{"m1", "Desk Mic"}, {"m2", "Headset"}})}, {"inputID", "m2"}});
    // The devices keep the report's order, and inputID m2 selects the row named Headset.
    EXPECT_EQ(items(localView.microphonePicker()), (QStringList{"Desk Mic", "Headset"}));
    EXPECT_EQ(localView.microphonePicker()->currentText(), "Headset");
    EXPECT_TRUE(localView.microphonePicker()->isEnabled());
    EXPECT_TRUE(localView.volumeRow()->isEnabled());
}

// Before the page names its devices (a browser names none before it may use the
// microphone, and lists one unnamed entry instead), the pickers name the system's own with
// the default in use; a choice there is saved by name for the page to take (no page
// command). The page's default entry reads "System default"; no entry is a blank row.
TEST_F(NativeHostAudioControlsTest, PickersNameTheSystemsDevicesBeforeThePageDoes) {
    // A microphone, a speaker-only device, and the program's own virtual device. The pickers below
    // list neither of the last two as a microphone.
    audioSystem->addDevice(AudioDevice{"desk-mic", "Desk Microphone", 1, 0});
    audioSystem->addDevice(AudioDevice{"speakers", "Built-in Speakers", 0, 2});
    audioSystem->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                       NativeProgramAudio::virtualDeviceName, 1, 2});
    const std::shared_ptr<HostLineSession> local = localSession();
    NativeHostAudioControls view(local, false);
    ASSERT_TRUE(waitUntil([&] { return view.systemDevicesDetected(); }));
    QComboBox *microphone = view.microphonePicker();
    const QJsonObject unnamed{{"inputs", devices({{"", ""}})},
                              {"outputs", devices({{"", ""}})},
                              {"inputID", ""},
                              {"outputSupported", true}};
    state(*local, "idle", unnamed);
    // Of the three system devices, only the desk microphone is offered as an input, after the
    // System default row.
    EXPECT_EQ(items(microphone), (QStringList{"System default", "Desk Microphone"}));
    EXPECT_EQ(microphone->currentText(), "System default");
    EXPECT_TRUE(microphone->isEnabled());
    EXPECT_TRUE(shown(view.speakerPicker()));
    EXPECT_EQ(items(view.speakerPicker()), (QStringList{"System default", "Built-in Speakers"}));
    EXPECT_EQ(view.speakerPicker()->currentText(), "System default");

    choose(microphone, "Desk Microphone");
    EXPECT_EQ(local->preferences().inputName(), "Desk Microphone");
    EXPECT_EQ(microphone->currentText(), "Desk Microphone");
    EXPECT_FALSE(commands(*local).contains("input"));
    // Returning to System default clears the saved input name to an empty string.
    choose(microphone, "System default");
    EXPECT_EQ(local->preferences().inputName(), "");

    // Once the page may use the microphone: its default entry by its id.
    state(*local, "idle",
          {{"inputs", devices({{"default", "default"}, {"", ""}, {"m1", "Desk Microphone"}})},
           {"outputs", devices({{"default", "Default"}, {"s1", "Built-in Speakers"}})},
           {"inputID", "default"},
           {"outputSupported", true}});
    EXPECT_EQ(items(microphone), (QStringList{"System default", "Desk Microphone"}));
    EXPECT_EQ(microphone->currentText(), "System default");
    EXPECT_EQ(items(view.speakerPicker()), (QStringList{"System default", "Built-in Speakers"}));
    EXPECT_EQ(view.speakerPicker()->currentText(), "System default");
    choose(microphone, "Desk Microphone");
    // Because the page now names this device, choosing it becomes an input command to the page,
    // unlike the choice made before the page named anything.
    EXPECT_TRUE(commands(*local).contains("input"));
}

TEST_F(NativeHostAudioControlsTest, PickersShowTheSessionsChoiceAndSendTheHostsOne) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    NativeHostAudioControls view(session, false);
    const QJsonObject listed{{"inputs", devices({{"m1", "Desk Mic"}, {"m2", "Headset"}})},
                             {"inputID", "m1"},
                             {"outputs", devices({{"s1", "Speakers"}, {"s2", "Phones"}})},
                             {"outputID", "s1"},
                             {"outputSupported", true}};
    // A ready host line with both lists and output support, so the speaker picker shows and the
    // System default label does not.
    state(*session, "ready", listed);
    ASSERT_TRUE(shown(view.speakerPicker()));
    EXPECT_FALSE(shown(view.systemDefaultLabel()));
    EXPECT_EQ(items(view.speakerPicker()), (QStringList{"Speakers", "Phones"}));

    choose(view.microphonePicker(), "Headset");
    choose(view.speakerPicker(), "Phones");
    // Collects only input and output actions, in the order sent, ignoring any other page calls.
    const auto &calls = pageOf(*session).calls;
    QList<QJsonValue> values;
    for (const auto &call : calls) {
        const QString action = call.arguments.value("action").toString();
        if (action == "input" || action == "output")
            values.append(call.arguments.value("value"));
    }
    // The page receives its own ids (m2, s2), not the names shown in the pickers.
    EXPECT_EQ(values, (QList<QJsonValue>{"m2", "s2"}));
    // Until the page reports the new devices the pickers show the old ones.
    EXPECT_EQ(view.microphonePicker()->currentText(), "Desk Mic");
    EXPECT_EQ(view.speakerPicker()->currentText(), "Speakers");
    // Only the input moves; outputID stays s1, so the speaker picker still shows Speakers.
    QJsonObject moved = listed;
    moved["inputID"] = "m2";
    state(*session, "ready", moved);
    EXPECT_EQ(view.microphonePicker()->currentText(), "Headset");

    // Without output support, or without outputs, the speaker cannot be chosen.
    for (const QJsonObject &change :
         {QJsonObject{{"outputSupported", false}}, QJsonObject{{"outputs", QJsonArray{}}}}) {
        QJsonObject report = listed;
        for (auto it = change.begin(); it != change.end(); ++it)
            report[it.key()] = it.value();
        state(*session, "ready", report);
        EXPECT_FALSE(shown(view.speakerPicker()));
        EXPECT_TRUE(shown(view.systemDefaultLabel()));
        EXPECT_EQ(view.systemDefaultLabel()->text(), "System default");
    }
}

// The microphone and the computer audio sent are heard on air, and the speaker is where the
// host hears the callers: on a closed picker keys and the wheel send nothing to the page and
// change no saved choice.
TEST_F(NativeHostAudioControlsTest, ClosedPickersHeardOnAirIgnoreKeysAndTheWheel) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    NativeHostAudioControls view(session, false);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    state(*session, "connected",
          {{"inputs", devices({{"m1", "Desk Mic"}, {"m2", "Headset"}, {"m3", "Spare"}})},
           {"inputID", "m2"},
           {"outputs", devices({{"s1", "Speakers"}, {"s2", "Phones"}, {"s3", "Dock"}})},
           {"outputID", "s2"},
           {"outputSupported", true}});
    AudioSetupPreferences &saved = service.studio().audioPreferences();
    // Snapshots everything a stray gesture could change: the commands sent to the page and each
    // saved audio choice, the mode stored as an int.
    const auto choices = [&] {
        return std::tuple(commands(*session), saved.inputID(), saved.inputName(),
                          int(saved.systemMode()), saved.outputName());
    };
    const auto before = choices();
    // Each picker must be visible and enabled, so an unchanged snapshot shows the gestures were
    // ignored, not blocked by a disabled widget.
    for (QComboBox *picker : {view.microphonePicker(), view.modePicker(), view.speakerPicker()}) {
        SCOPED_TRACE(picker->currentText().toStdString());
        ASSERT_TRUE(picker->isVisible() && picker->isEnabled());
        // The check compares against the snapshot taken before any picker was touched, so a change
        // made through one picker fails every later check too.
        strayGestures(picker, [&] { EXPECT_EQ(choices(), before); });
    }
}

// A system without a microphone: while the page loads or runs a command the picker is still
// detecting; once detection has ended it says no microphone was found, in one row that
// cannot be chosen, and the speaker picker still names and saves the system's outputs. A
// microphone plugged in shows after Refresh Audio Devices.
TEST_F(NativeHostAudioControlsTest, NoMicrophoneFoundIsSaidAndTheSpeakerStillWorks) {
    audioSystem->addDevice(AudioDevice{"speakers", "Built-in Speakers", 0, 2});
    const std::shared_ptr<HostLineSession> local = localSession();
    NativeHostAudioControls view(local, false);
    // Detection ends before the page reports anything, yet the picker keeps its detecting row
    // until a page report arrives.
    ASSERT_TRUE(waitUntil([&] { return view.systemDevicesDetected(); }));
    QComboBox *microphone = view.microphonePicker();
    EXPECT_EQ(items(microphone), QStringList{"Detecting devices…"}); // the page loads
    state(*local, "idle",
          {{"inputs", devices({{"", ""}})},
           {"outputs", devices({{"", ""}})},
           {"inputID", ""},
           {"outputSupported", true}});
    EXPECT_EQ(items(microphone), QStringList{"No microphone found"});
    EXPECT_EQ(microphone->currentText(), "No microphone found");
    // The one "No microphone found" row is made unselectable by disabling the whole picker.
    EXPECT_FALSE(microphone->isEnabled());
    ASSERT_TRUE(shown(view.speakerPicker()));
    EXPECT_TRUE(view.speakerPicker()->isEnabled());
    EXPECT_EQ(items(view.speakerPicker()), (QStringList{"System default", "Built-in Speakers"}));
    choose(view.speakerPicker(), "Built-in Speakers");
    // With no microphone, the page names no outputs either, so the speaker choice is saved by
    // name.
    EXPECT_EQ(local->preferences().outputName(), "Built-in Speakers");
    EXPECT_EQ(view.speakerPicker()->currentText(), "Built-in Speakers");

    // The new microphone appears only after Refresh, a new idle report from the page and another
    // finished detection, in that order.
    audioSystem->addDevice(AudioDevice{"usb-mic", "USB Microphone", 1, 0});
    view.refreshDevicesButton()->click();
    drain();
    state(*local, "idle");
    ASSERT_TRUE(waitUntil([&] { return view.systemDevicesDetected(); }));
    EXPECT_EQ(items(microphone), (QStringList{"System default", "USB Microphone"}));
    EXPECT_TRUE(microphone->isEnabled());
}

// The open setup follows the system's devices: a microphone plugged in shows without
// Refresh Audio Devices, and goes again when it is unplugged.
TEST_F(NativeHostAudioControlsTest, AMicrophonePluggedInWhileOpenShowsWithoutRefresh) {
    audioSystem->addDevice(AudioDevice{"speakers", "Built-in Speakers", 0, 2});
    const std::shared_ptr<HostLineSession> local = localSession();
    NativeHostAudioControls view(local, false);
    ASSERT_TRUE(waitUntil([&] { return view.systemDevicesDetected(); }));
    // The report of a page that names nothing. It is re-posted on each poll below, as the page
    // would answer each rediscovery.
    const QJsonObject none{{"inputs", devices({{"", ""}})},
                           {"outputs", devices({{"", ""}})},
                           {"inputID", ""},
                           {"outputSupported", true}};
    state(*local, "idle", none);
    QComboBox *microphone = view.microphonePicker();
    EXPECT_EQ(items(microphone), QStringList{"No microphone found"});

    const struct {
        const char *what;
        std::function<void()> change;
        QStringList shown;
    } cases[] = {
        {"plugged in",
         [&] {
             audioSystem->addDevice(AudioDevice{"usb-mic", "USB Microphone", 1, 0});
         },
         {"System default", "USB Microphone"}},
        {"unplugged",
         [&] {
             audioSystem->setDevices({AudioDevice{"speakers", "Built-in Speakers", 0, 2}});
         },
         {"No microphone found"}},
    };
    // Cases run in order and build on each other: the unplug step replaces the device list,
    // removing the microphone the first case added.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // Polls until the picker matches. The system change is picked up asynchronously, so a
        // single report right after it could come too early.
        ASSERT_TRUE(waitUntil([&] {
            state(*local, "idle", none); // the page's answer to the rediscovery it was asked
            return items(microphone) == c.shown;
        }));
    }
}

// The program's own device ("Varnow Audio Mix", or a monitor of it) is offered as no
// microphone, by whichever list offers the host's inputs, connected or not.
TEST_F(NativeHostAudioControlsTest, TheProgramsOwnDevicesAreInNoListOfInputs) {
    // The system lists a real microphone, the program's own device and a monitor of it. The
    // program's device is passed as the default input.
    audioSystem->setDevices({AudioDevice{"desk-mic", "Desk Microphone", 1, 0},
                             AudioDevice{NativeProgramAudio::virtualDeviceId,
                                         NativeProgramAudio::virtualDeviceName, 1, 2},
                             AudioDevice{QString(NativeProgramAudio::virtualDeviceId) + ".monitor",
                                         "Monitor of Varnow Audio Mix", 1, 0}},
                            NativeProgramAudio::virtualDeviceId);
    // The page's browser lists every microphone of the system, by its own ids.
    const QJsonObject pageList{
        {"inputs", devices({{"default", "default"},
                            {"m1", "Desk Microphone"},
                            {"v1", "Varnow Audio Mix"},
                            {"v2", "Monitor of Varnow Audio Mix"}})},
        {"outputs", devices({{"default", "Default"}, {"s1", "Built-in Speakers"}})},
        {"inputID", "v1"},
        {"outputSupported", true}};
    const QJsonObject unnamed{{"inputs", devices({{"", ""}})},
                              {"outputs", devices({{"", ""}})},
                              {"inputID", ""},
                              {"outputSupported", true}};
    const auto names = [](const QList<HostAudioDevice> &list) {
        QStringList out;
        for (const HostAudioDevice &device : list)
            out.append(device.name);
        return out;
    };
    // Builds a fresh view on each call. The wait's result is not checked, so a detection timeout
    // shows up as a wrong list, not a failed assert.
    const auto picker = [&](std::shared_ptr<HostLineSession> session, const QString &phase,
                            const QJsonObject &report) {
        NativeHostAudioControls view(session, false);
        waitUntil([&] { return view.systemDevicesDetected(); });
        state(*session, phase, report);
        return items(view.microphonePicker());
    };
    const struct Case {
        const char *list;
        std::function<QStringList()> shown;
    } cases[] = {
        {"the system's list",
         [&] {
             QStringList out;
             const AudioDeviceList list = audioSystem->devices();
             for (const AudioDevice &device : list.devices)
                 out.append(device.name);
             EXPECT_EQ(list.defaultInputId, ""); // the own device is no default either
             return out;
         }},
        {"the picker before the page names its devices",
         [&] { return picker(localSession(), "idle", unnamed); }},
        {"the picker of the local setup",
         [&] { return picker(localSession(), "ready", pageList); }},
        {"the picker of the connected host line",
         [&] { return picker(makeSession(), "connected", pageList); }},
        {"the host line's inputs",
         [&] {
             const std::shared_ptr<HostLineSession> session = makeSession();
             state(*session, "connected", pageList);
             return names(session->inputs());
         }},
    };
    // Every list must still contain the real microphone, so an empty list cannot pass the check
    // below.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        const QStringList shown = c.shown();
        EXPECT_TRUE(shown.contains("Desk Microphone")) << shown.join(", ").toStdString();
        // Any name containing the program's device name fails, which also covers its monitor.
        for (const QString &name : shown)
            EXPECT_FALSE(name.contains("Varnow Audio Mix")) << name.toStdString();
    }
}

// The pickers always show what is in use: the chosen device, the system default while the
// page names none of its list, or a hint to choose.
TEST_F(NativeHostAudioControlsTest, PickersShowTheDeviceInUseOrTheDefault) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    NativeHostAudioControls view(session, false);
    ASSERT_TRUE(waitUntil([&] { return view.systemDevicesDetected(); }));
    // A picker with no current row shows its placeholder, so that is the text the user sees.
    const auto shownText = [](const QComboBox *picker) {
        return picker->currentIndex() >= 0 ? picker->currentText() : picker->placeholderText();
    };
    const struct {
        const char *phase;
        QJsonArray inputs;
        const char *inputID;
        const char *outputID;
        const char *microphone;
        const char *speaker;
    } cases[] = {
        {"idle", {}, "", "", "No microphone found", nullptr},
        {"ready", devices({{"m1", "Desk Mic"}, {"m2", "Headset"}}), "", "", "System default",
         "System default"},
        {"connected", devices({{"m1", "Desk Mic"}, {"m2", "Headset"}}), "", "default",
         "System default", "System default"},
        {"connected", devices({{"m1", "Desk Mic"}, {"m2", "Headset"}}), "m2", "s2", "Headset",
         "Phones"},
        {"connected", devices({{"m1", "Desk Mic"}}), "unplugged", "gone", "Choose a microphone",
         "Choose speaker or headphones"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.phase) + " " + c.inputID);
        state(*session, c.phase,
              {{"inputs", c.inputs},
               {"inputID", c.inputID},
               {"outputs", devices({{"s1", "Speakers"}, {"s2", "Phones"}})},
               {"outputID", c.outputID},
               {"outputSupported", true}});
        EXPECT_EQ(shownText(view.microphonePicker()), c.microphone);
        // A case with a null speaker text does not check the speaker picker.
        if (c.speaker) {
            EXPECT_EQ(shownText(view.speakerPicker()), c.speaker);
        }
    }
}

TEST_F(NativeHostAudioControlsTest, LevelsAndScreening) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    NativeHostAudioControls view(session, false);
    state(*session, "connected", {{"inputLevel", 0.6}, {"outputLevel", 0.3}});
    EXPECT_DOUBLE_EQ(view.microphoneLevel()->level(), 0.6);
    EXPECT_DOUBLE_EQ(view.hostAudioLevel()->level(), 0.3);
    // muted sets the microphone bar to zero even though an input level of 0.6 is reported.
    state(*session, "connected", {{"inputLevel", 0.6}, {"muted", true}});
    EXPECT_EQ(view.microphoneLevel()->level(), 0);

    // Screening: only the devices box (without level bars) and the error line.
    const std::shared_ptr<HostLineSession> local = localSession();
    // The second argument, true, builds the screening layout of the controls.
    NativeHostAudioControls screening(local, true);
    state(*local, "idle", {{"error", "The microphone is in use."}});
    EXPECT_FALSE(shown(screening.header()));
    EXPECT_FALSE(shown(screening.sentToCallers()));
    EXPECT_FALSE(shown(screening.startTestButton()));
    EXPECT_FALSE(shown(screening.microphoneLevel()));
    EXPECT_FALSE(shown(screening.hostAudioLevel()));
    EXPECT_TRUE(shown(screening.microphonePicker()));
    EXPECT_TRUE(shown(screening.refreshDevicesButton()));
    EXPECT_TRUE(shown(screening.systemDefaultLabel()));
    EXPECT_TRUE(shown(screening.volumeRow()));
    EXPECT_TRUE(shown(screening.errorLine()));
    EXPECT_EQ(screening.errorLabel()->text(), "The microphone is in use.");
    // The page's error text is shown as plain text, so markup in it is never rendered.
    EXPECT_EQ(screening.errorLabel()->textFormat(), Qt::PlainText);
}

TEST_F(NativeHostAudioControlsTest, VolumeDragSendsEveryStepAndTheEndOnceMore) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    // The report comes before the view, so the view reads volume 0.5 when it is built.
    state(*session, "ready", {{"volume", 0.5}});
    NativeHostAudioControls view(session, false);
    view.show();
    EXPECT_EQ(view.volumeText()->text(), "50%");
    QSlider *slider = view.volumeSlider();
    // The slider counts thousandths: 0.5 shows as 50%, value 600 is sent as 0.6 and 700 as 0.7.
    slider->setSliderDown(true);
    slider->setValue(600);
    slider->setValue(700);
    // A volume the page reports meanwhile does not move the slider.
    state(*session, "ready", {{"volume", 0.2}});
    EXPECT_EQ(slider->value(), 700);
    EXPECT_EQ(view.volumeText()->text(), "70%");
    slider->setSliderDown(false);
    drain();
    // Two values sent during the drag, then the final 0.7 once more on release.
    EXPECT_EQ(volumesSent(*session), (QList<double>{0.6, 0.7, 0.7}));
    EXPECT_FALSE(view.editingVolume());

    // After the drag a reported volume moves it, and sends nothing back.
    state(*session, "ready", {{"volume", 0.25}});
    EXPECT_EQ(slider->value(), 250);
    EXPECT_EQ(view.volumeText()->text(), "25%");
    EXPECT_EQ(volumesSent(*session).size(), 3);

    // A key step is one whole edit.
    slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    drain();
    EXPECT_EQ(volumesSent(*session).size(), 4);
}

TEST_F(NativeHostAudioControlsTest, ComputerAudioModeAndApplications) {
    // Two application streams in the fake system, listed once Find Applications is pressed.
    audioSystem->addApplicationStream({21, 0, "player", "Player"});
    audioSystem->addApplicationStream({22, 0, "radio", "Radio"});
    const std::shared_ptr<HostLineSession> session = makeSession();
    AudioSetupPreferences &preferences = session->preferences();
    NativeHostAudioControls view(session, false);
    state(*session, "ready");
    // The mode shown before any choice has been stored.
    EXPECT_EQ(view.modePicker()->currentText(), "All system audio except Caller Audio");
    EXPECT_EQ(items(view.modePicker()),
              (QStringList{"All system audio except Caller Audio", "Selected input only",
                           "Selected Applications"}));
    EXPECT_FALSE(shown(view.findApplicationsButton()));
    EXPECT_FALSE(shown(view.liveNote()));

    // Not live: the session stores the choice at once.
    choose(view.modePicker(), "Selected Applications");
    EXPECT_EQ(preferences.systemMode(), SystemAudioMode::selected);
    EXPECT_EQ(view.modePicker()->currentText(), "Selected Applications");
    EXPECT_TRUE(shown(view.findApplicationsButton()));
    EXPECT_TRUE(shown(view.applicationList()));
    EXPECT_TRUE(shown(view.selectNote()));
    // No application switches exist until Find Applications is pressed.
    EXPECT_TRUE(view.applicationSwitches().isEmpty());

    view.findApplicationsButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view.applicationSwitches().size() == 2; }));
    // Switches follow the stream order; the second one, Radio, has the id "radio", which is what
    // gets saved.
    EXPECT_EQ(view.applicationSwitches()[0]->text(), "Player");
    view.applicationSwitches()[1]->click();
    drain();
    EXPECT_EQ(preferences.selectedApps(), QSet<QString>{"radio"});
    EXPECT_TRUE(view.applicationSwitches()[1]->isChecked());
    EXPECT_FALSE(shown(view.selectNote()));
    // Clicking the same switch again deselects it, leaving the saved set empty.
    view.applicationSwitches()[1]->click();
    drain();
    EXPECT_TRUE(preferences.selectedApps().isEmpty());

    // While a command runs, or while the line changes state, the box is disabled; the live
    // note shows while connected, also while reconnecting.
    state(*session, "reconnecting");
    EXPECT_FALSE(view.sentToCallers()->isEnabled());
    EXPECT_TRUE(shown(view.liveNote()));
    state(*session, "connected");
    EXPECT_TRUE(view.sentToCallers()->isEnabled());
    // From here on the page leaves calls unanswered, so the mute command keeps running while the
    // view is checked.
    pageOf(*session).responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    SessionCommands::perform(session, "mute", true);
    drain();
    ASSERT_TRUE(session->isPerformingCommand());
    EXPECT_FALSE(view.sentToCallers()->isEnabled());
    EXPECT_TRUE(shown(view.spinner()));
    EXPECT_FALSE(view.microphonePicker()->isEnabled());
    // Resolving every pending reply lets the mute command finish before the session is torn down.
    for (auto &call : pageOf(*session).calls)
        call.reply.resolve(QJsonValue());
    drain();
}

TEST_F(NativeHostAudioControlsTest, ButtonsSendTheirCommands) {
    using Button = QPushButton *(NativeHostAudioControls::*)() const;
    const struct {
        bool local;
        const char *phase;
        Button button;
        const char *action;
    } cases[] = {
        {true, "recordingSample", &NativeHostAudioControls::stopAndPlaybackButton,
         "stopAndPlayback"},
        {true, "ready", &NativeHostAudioControls::restartTestButton, "testMicrophone"},
        {true, "ready", &NativeHostAudioControls::testSpeakersButton, "testSpeaker"},
        {true, "idle", &NativeHostAudioControls::startTestButton, "prepare"},
        {false, "disconnected", &NativeHostAudioControls::setUpAudioButton, "prepare"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        const std::shared_ptr<HostLineSession> session = c.local ? localSession() : makeSession();
        NativeHostAudioControls view(session, false);
        state(*session, c.phase);
        // Earlier calls, such as those triggered by the report, are cleared so the first command
        // recorded is the button's.
        pageOf(*session).calls.clear();
        (view.*c.button)()->click();
        drain();
        // value(0) is empty when nothing was sent; the failure message then prints the whole
        // command list.
        EXPECT_EQ(commands(*session).value(0), c.action)
            << commands(*session).join(",").toStdString();
    }
}

// registered answers the installer's check, openFailure makes each open throw, installs makes a
// successful open register the device, and announce keeps the change callback the view hands over.
// Counting opens lets tests see how often the installer ran.
class VirtualProgramOutputViewTest : public SetupViewsFixture {
protected:
    bool registered = false;
    int opens = 0;
    std::optional<QString> openFailure;
    bool installs = false;          // a successful open registers the device
    std::function<void()> announce; // PipeWire's word that the device came or went
    // Three callables in order: whether the device is registered, open the installer, and watch
    // for device changes. The watch returns a placeholder handle.
    VirtualProgramOutputView::Installer installer() {
        return {[this] { return registered; },
                [this] {
                    ++opens;
                    if (openFailure)
                        throw UserFacingError(*openFailure);
                    // Once registered, the device stays registered; a later open never unregisters
                    // it.
                    registered = registered || installs;
                },
                [this](QObject *, std::function<void()> changed) {
                    announce = std::move(changed);
                    return std::make_shared<int>(0);
                }};
    }
};

TEST_F(VirtualProgramOutputViewTest, WithoutSession) {
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "not installed");
        registered = installed;
        // A null session gives the no-session layout: the switch shows on but disabled, the gain
        // row and level bar are hidden.
        VirtualProgramOutputView view(nullptr, installer());
        EXPECT_EQ(view.title(), "Virtual program output");
        EXPECT_TRUE(view.sendSwitch()->isChecked());
        EXPECT_FALSE(view.sendSwitch()->isEnabled());
        EXPECT_TRUE(shown(view.noSessionNote()));
        EXPECT_FALSE(shown(view.gainRow()));
        EXPECT_FALSE(shown(view.levelBar()));
        EXPECT_TRUE(shown(view.deviceRow()));
        EXPECT_EQ(shown(view.installButton()), !installed);
        // The device's state is always said, installed or not.
        EXPECT_TRUE(shown(view.deviceNote()));
        EXPECT_EQ(view.deviceNote()->text(),
                  installed ? "Varnow Audio Mix is installed and takes the program once host "
                              "audio is set up."
                            : "Varnow Audio Mix is not installed; install it to send the "
                              "program to other apps.");
        EXPECT_TRUE(view.refreshButton()->isEnabled());
        // Pressing the switch without a session changes nothing.
        view.sendSwitch()->click();
        EXPECT_TRUE(view.sendSwitch()->isChecked());
    }
}

// The section always says what the device is doing, in words.
TEST(VirtualProgramOutputDeviceStateTest, StateInWords) {
    using Facts = VirtualProgramOutputView::DeviceFacts;
    const QString notInstalled =
        "Varnow Audio Mix is not installed; install it to send the program to other apps.";
    const QString setUp =
        "Varnow Audio Mix is installed and takes the program once host audio is set up.";
    const QString refresh = "Varnow Audio Mix is installed, but the host line cannot use it yet.";
    const QString playing = "The program is playing into Varnow Audio Mix.";
    const QString turnedOff = "The program is not sent to Varnow Audio Mix: you turned it off.";
    const struct {
        const char *what;
        Facts facts;
        QString text;
    } cases[] = {
        {"before install, no session", {}, notInstalled},
        {"before install, playing into nothing",
         {.session = true, .inputsListed = true, .programPlaying = true},
         notInstalled},
        {"installed, no session", {.registered = true}, setUp},
        {"installed, audio not set up",
         {.registered = true, .session = true, .programRequested = true},
         setUp},
        {"installed, the page cannot use it yet",
         {.registered = true, .session = true, .inputsListed = true, .programRequested = true},
         refresh},
        {"the host turned it off, before the page can use it",
         {.registered = true, .session = true, .inputsListed = true},
         turnedOff},
        {"the host turned it off while the program still runs",
         {.registered = true, .session = true, .inputsListed = true, .programPlaying = true},
         turnedOff},
        {"ready",
         {.registered = true,
          .session = true,
          .inputsListed = true,
          .programAvailable = true,
          .programRequested = true},
         "Varnow Audio Mix is installed and ready for the program."},
        {"ready, the host sends no program",
         {.registered = true, .session = true, .inputsListed = true, .programAvailable = true},
         turnedOff},
        {"connected and playing, though the page has not said it can",
         {.registered = true,
          .session = true,
          .inputsListed = true,
          .programRequested = true,
          .programPlaying = true},
         playing},
        {"playing",
         {.registered = true,
          .session = true,
          .inputsListed = true,
          .programAvailable = true,
          .programRequested = true,
          .programPlaying = true},
         playing},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VirtualProgramOutputView::deviceStateText(c.facts), c.text) << c.what;
}

TEST_F(VirtualProgramOutputViewTest, SessionStatesAndRefresh) {
    registered = true;
    const std::shared_ptr<HostLineSession> session = makeSession();
    VirtualProgramOutputView view(session, installer());
    // Still loading: the switch is disabled, the gain row shows.
    EXPECT_FALSE(view.sendSwitch()->isEnabled());
    EXPECT_TRUE(shown(view.gainRow()));
    EXPECT_FALSE(shown(view.noSessionNote()));

    // A browser that may not use the microphone yet lists unnamed devices: not set up.
    state(*session, "idle", {{"inputs", devices({{"", ""}})}});
    EXPECT_EQ(view.deviceNote()->text(),
              "Varnow Audio Mix is installed and takes the program once host audio is set up.");
    // Named inputs with programRequested false: the switch is enabled but cleared, and the note
    // says it was turned off.
    state(*session, "ready",
          {{"inputs", devices({{"m1", "Desk Mic"}})}, {"programRequested", false}});
    EXPECT_TRUE(view.sendSwitch()->isEnabled());
    EXPECT_FALSE(view.sendSwitch()->isChecked());
    EXPECT_EQ(view.deviceNote()->text(),
              "The program is not sent to Varnow Audio Mix: you turned it off.");
    // The device is unregistered, then Refresh is pressed. The view checks the installer again and
    // also asks the page to refresh its program output.
    registered = false;
    view.refreshButton()->click();
    drain();
    EXPECT_TRUE(commands(*session).contains("refreshProgram"));
    EXPECT_FALSE(view.deviceRegistered());
    EXPECT_TRUE(shown(view.installButton()));

    // The switch sends the host's choice and shows the page's until it reports.
    view.sendSwitch()->click();
    drain();
    QList<QJsonValue> programs;
    for (const auto &call : pageOf(*session).calls) {
        if (call.arguments.value("action") == QJsonValue("program"))
            programs.append(call.arguments.value("value"));
    }
    EXPECT_EQ(programs, QList<QJsonValue>{true});
    // The switch stays cleared, because the page has not yet reported the host's new choice.
    EXPECT_FALSE(view.sendSwitch()->isChecked());

    // A page whose program output is available hides the device row; the state stays.
    registered = true;
    // Refresh with the device registered again, then a report saying the page's program output is
    // available.
    view.refreshButton()->click();
    state(*session, "ready",
          {{"inputs", devices({{"m1", "Desk Mic"}})}, {"programAvailable", true}});
    EXPECT_FALSE(shown(view.deviceRow()));
    EXPECT_TRUE(view.sendSwitch()->isChecked());
    EXPECT_TRUE(shown(view.deviceNote()));
    EXPECT_EQ(view.deviceNote()->text(),
              "Varnow Audio Mix is installed and ready for the program.");
}

// On air, clearing the switch asks first, as Disconnect does; Cancel (or Escape) keeps the
// program on air. Off the air it goes at once.
TEST_F(VirtualProgramOutputViewTest, ClearingTheSwitchOnAirAsksFirst) {
    registered = true;
    const std::shared_ptr<HostLineSession> session = makeSession();
    QWidget window;
    // The view is parented to the window, so the question box is found as a child of the window
    // and the view is deleted along with it.
    auto *view = new VirtualProgramOutputView(session, installer(), &window);
    window.show();
    state(*session, "connected",
          {{"inputs", devices({{"m1", "Desk Mic"}})}, {"programAvailable", true}});
    ASSERT_TRUE(view->sendSwitch()->isChecked());
    const auto programsSent = [&] {
        QList<QJsonValue> out;
        for (const auto &call : pageOf(*session).calls)
            if (call.arguments.value("action") == QJsonValue("program"))
                out.append(call.arguments.value("value"));
        return out;
    };
    // Waits for a visible message box and returns the last one found, or null if none appeared.
    const auto question = [&] {
        QMessageBox *box = nullptr;
        waitUntil([&] {
            box = window.findChild<QMessageBox *>();
            return box && box->isVisible();
        });
        return box;
    };
    // Cancel first, then Escape. Both must keep the switch checked and send no program command.
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape);
        view->sendSwitch()->click();
        QMessageBox *box = question();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "Stop sending the program to Varnow Audio Mix?");
        EXPECT_EQ(box->informativeText(), "The program goes off the air until you turn it back "
                                          "on. Your callers stay on the line.");
        QStringList buttons;
        for (QAbstractButton *button : box->buttons())
            buttons << button->text();
        buttons.sort();
        EXPECT_EQ(buttons, (QStringList{"Cancel", "Stop Sending"}));
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
        EXPECT_TRUE(view->sendSwitch()->isChecked()); // while asked, nothing has changed
        if (escape)
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->button(QMessageBox::Cancel)->click();
        drain();
        EXPECT_TRUE(view->sendSwitch()->isChecked());
        EXPECT_TRUE(programsSent().isEmpty());
        // Waits until the box is gone before the next round, so question() cannot find the old
        // box.
        ASSERT_TRUE(waitUntil([&] { return !window.findChild<QMessageBox *>(); }));
    }
    view->sendSwitch()->click();
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    for (QAbstractButton *button : box->buttons())
        if (button->text() == "Stop Sending")
            button->click();
    drain();
    // The program command has to finish before the values sent are compared.
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
    EXPECT_EQ(programsSent(), QList<QJsonValue>{false});
    // Only the page's report of programRequested false clears the switch.
    state(*session, "connected",
          {{"inputs", devices({{"m1", "Desk Mic"}})},
           {"programAvailable", true},
           {"programRequested", false}});
    EXPECT_FALSE(view->sendSwitch()->isChecked());
    EXPECT_EQ(view->deviceNote()->text(),
              "The program is not sent to Varnow Audio Mix: you turned it off.");

    // Turning it back on, and clearing it off the air, ask nothing.
    view->sendSwitch()->click();
    drain();
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
    EXPECT_FALSE(window.findChild<QMessageBox *>());
    // ready is off the air, so clearing the switch below asks no question.
    state(*session, "ready", {{"inputs", devices({{"m1", "Desk Mic"}})}});
    view->sendSwitch()->click();
    drain();
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
    EXPECT_FALSE(window.findChild<QMessageBox *>());
    // Three program commands in order: off after the question, on, then off again without a
    // question.
    EXPECT_EQ(programsSent(), (QList<QJsonValue>{false, true, false}));
    // The session is shut down, and any program audio the test started is stopped, so no running
    // engine outlives the test.
    runTask(session->shutdown());
    if (session->program().audioRunning())
        runTask(session->program().stopAudio());
}

TEST_F(VirtualProgramOutputViewTest, GainLevelAndErrors) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    ProgramMediaEngine &program = session->program();
    program.setAudioOnlyOutputGain(7.9);
    VirtualProgramOutputView view(session, installer());
    // A gain of 7.9 shows as +7 dB; the label is not rounded up.
    EXPECT_EQ(view.gainLabel()->text(), "+7 dB");
    EXPECT_EQ(view.gainSlider()->minimum(), 0);
    // The slider covers 0 to 18 dB in 1 dB steps, and moving it to the top sets the engine's gain
    // to 18.
    EXPECT_EQ(view.gainSlider()->maximum(), 18);
    EXPECT_EQ(view.gainSlider()->singleStep(), 1);
    view.gainSlider()->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(program.audioOnlyOutputGain(), 18);
    EXPECT_EQ(view.gainLabel()->text(), "+18 dB");
    EXPECT_EQ(VirtualProgramOutputView::gainText(0), "+0 dB");

    EXPECT_FALSE(shown(view.levelBar()));
    EXPECT_FALSE(shown(view.engineErrorLabel()));
    // Without the audio device program audio runs into the buffer only, with a warning.
    runTask(program.startAudio(std::nullopt, true));
    drain();
    ASSERT_TRUE(program.audioRunning());
    EXPECT_TRUE(shown(view.levelBar()));
    // The engine reports an error because the device is missing.
    ASSERT_TRUE(program.error().has_value());
    // Running into the buffer only is not playing into the device; its absence is said
    // once, by the device's sentence.
    EXPECT_FALSE(shown(view.engineErrorLabel()));
    EXPECT_EQ(view.deviceNote()->text(),
              "Varnow Audio Mix is not installed; install it to send the program to other apps.");
    // Installed but not found by the output: the warning says so.
    registered = true;
    view.refreshButton()->click();
    drain();
    EXPECT_TRUE(shown(view.engineErrorLabel()));
    EXPECT_EQ(view.engineErrorLabel()->text(), *program.error());
    // Unregister and refresh again, so the install below starts from the not-installed state.
    registered = false;
    view.refreshButton()->click();
    drain();
    runTask(program.stopAudio());
    drain();
    EXPECT_FALSE(shown(view.levelBar()));

    // The installer's failure shows until an install succeeds; the finished install shows
    // the device at once.
    openFailure = "The audio device installer is missing from this build.";
    // The installer throws; its message is shown and the device stays unregistered.
    view.installButton()->click();
    EXPECT_TRUE(shown(view.installerErrorLabel()));
    EXPECT_EQ(view.installerErrorLabel()->text(), *openFailure);
    EXPECT_FALSE(view.deviceRegistered());
    openFailure.reset();
    installs = true;
    // The second open succeeds and, with installs set, registers the device.
    view.installButton()->click();
    // Both clicks reached the installer, the failed one and the successful one.
    EXPECT_EQ(opens, 2);
    EXPECT_FALSE(shown(view.installerErrorLabel()));
    EXPECT_TRUE(view.deviceRegistered());
    EXPECT_FALSE(shown(view.installButton()));
}

// PipeWire announcing the device (installed by this section, another window or by hand)
// brings the section and the page's program output along without "Refresh Device".
TEST_F(VirtualProgramOutputViewTest, FollowsTheDeviceAsItIsAnnounced) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    // The page already lists named inputs before the view is built.
    state(*session, "ready", {{"inputs", devices({{"m1", "Desk Mic"}})}});
    VirtualProgramOutputView view(session, installer());
    // The view must hand its change callback to the installer when it is built.
    ASSERT_TRUE(announce);
    EXPECT_TRUE(shown(view.installButton()));
    registered = true;
    // The announcement makes the view check registration again and ask the page to refresh its
    // program output, with no button pressed.
    announce();
    drain();
    EXPECT_TRUE(view.deviceRegistered());
    EXPECT_FALSE(shown(view.installButton()));
    EXPECT_TRUE(commands(*session).contains("refreshProgram"));
}

using VideoSetupViewTest = SetupSheetFixture;

TEST_F(VideoSetupViewTest, TabsByOpener) {
    using Tab = VideoSetupView::Tab;
    const struct {
        const char *opener;
        bool session;
        bool videoCallOpen;
        bool screening;
        QList<Tab> tabs;
        QStringList labels;
    } cases[] = {
        {"main window",
         true,
         false,
         false,
         {Tab::audio, Tab::video, Tab::delayAndTranscribe},
         {"Audio", "Video", "Delay & Transcribe"}},
        {"main window, no session",
         false,
         false,
         false,
         {Tab::audio, Tab::video, Tab::delayAndTranscribe},
         {"Audio", "Video", "Delay & Transcribe"}},
        {"main window during a video call",
         false,
         true,
         false,
         {Tab::delayAndTranscribe},
         {"Delay & Transcribe"}},
        {"screener setup", true, false, true, {Tab::audio, Tab::video}, {"Audio", "Video"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opener);
        // A local session where the case has one, otherwise null.
        const std::shared_ptr<HostLineSession> session = c.session ? localSession() : nullptr;
        VideoSetupView &view = open({session, c.videoCallOpen, c.screening});
        EXPECT_EQ(view.windowTitle(), "Audio/Video Setup");
        EXPECT_EQ(view.tabs(), c.tabs);
        QStringList labels;
        for (int i = 0; i < view.tabWidget()->count(); ++i)
            labels.append(view.tabWidget()->tabText(i).replace("&&", "&"));
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(view.selectedTab(), c.tabs.first());
        EXPECT_EQ(view.tabWidget()->currentIndex(), 0);
        // Audio controls need a session and no video call. The output view needs neither screening
        // nor a call. The delay view is missing only when screening.
        EXPECT_EQ(view.audioControls() != nullptr, c.session && !c.videoCallOpen);
        EXPECT_EQ(view.outputView() != nullptr, !c.screening && !c.videoCallOpen);
        EXPECT_EQ(view.delayView() != nullptr, !c.screening);
        // Where the camera and audio tabs are withheld, the sheet says why.
        EXPECT_EQ(shown(view.videoCallNote()), c.videoCallOpen);
        EXPECT_EQ(view.videoCallNote()->text(), VideoSetupView::videoCallNoteText);
        if (view.outputView()) {
            EXPECT_EQ(shown(view.outputView()->noSessionNote()), !c.session);
        }
        if (!c.videoCallOpen) {
            view.selectTab(Tab::video);
            // Outside screening, the Video tab has two video descriptions, a delay note and a send
            // switch; screening has none of them.
            EXPECT_EQ(view.videoDescriptions().size(), c.screening ? 0 : 2);
            EXPECT_EQ(view.delayNote() != nullptr, !c.screening);
            EXPECT_EQ(view.sendSwitch() != nullptr, !c.screening);
        }
        EXPECT_EQ(view.width(), VideoSetupView::sheetWidth);
        // 780 is the height for the default screen of 1000: the screen less 100 would be 900,
        // which is capped at 780.
        EXPECT_EQ(view.height(), 780);
        // Escape closes the sheet.
        QTest::keyClick(&view, Qt::Key_Escape);
        EXPECT_FALSE(view.isVisible());
    }
}

TEST_F(VideoSetupViewTest, HeightFollowsTheScreenButNeverCutsTheContent) {
    const struct {
        std::optional<int> screen;
        int contentMinimum;
        int height;
    } cases[] = {
        {1200, 400, 780}, {800, 400, 700}, {520, 400, 420},          {450, 400, 400},
        {60, 400, 400},   {0, 400, 400},   {std::nullopt, 400, 780}, {std::nullopt, 900, 900},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VideoSetupView::sheetHeight(c.screen, c.contentMinimum), c.height)
            << (c.screen ? *c.screen : -1) << " " << c.contentMinimum;
    }

    // On a tiny screen the sheet keeps what its content needs.
    VideoSetupView &view = open({localSession(), false, false}, 120);
    EXPECT_GT(view.height(), 100);
    EXPECT_GE(view.height(), view.minimumSizeHint().height());
    view.selectTab(VideoSetupView::Tab::delayAndTranscribe);
    drain();
    EXPECT_GE(view.delayView()->height(), view.delayView()->minimumSizeHint().height());
}

TEST_F(VideoSetupViewTest, NoCameraAttached) {
    // No cameras at all, replacing the three that SetUp added.
    world.cameras->setCameras({});
    VideoSetupView &view = open({nullptr, false, false});
    view.selectTab(VideoSetupView::Tab::video);
    EXPECT_EQ(items(view.cameraPicker()), QStringList{"No camera found"});
    EXPECT_FALSE(shown(view.captureSizeRow()));
    EXPECT_FALSE(view.startStopButton()->isEnabled());
    EXPECT_FALSE(view.sendSwitch()->isEnabled());
    EXPECT_TRUE(shown(view.previewBox()->placeholder()));
    EXPECT_EQ(view.previewBox()->placeholder()->text(), "Camera preview");
    EXPECT_FALSE(shown(view.previewSizeLabel()));
    // Without the camera service in the install the status line says so.
    EXPECT_TRUE(shown(view.notIncludedNote()));
    EXPECT_FALSE(shown(view.notEnabledRow()));
}

TEST_F(VideoSetupViewTest, CameraChoicesFollowTheRunningCapture) {
    VideoSetupView &view = open({nullptr, false, false});
    // The sheet created the controller, and camera refers to that same one.
    CameraController &c = *camera;
    EXPECT_TRUE(c.sources().isEmpty()); // listed when the Video tab is chosen
    view.selectTab(VideoSetupView::Tab::video);
    EXPECT_EQ(items(view.cameraPicker()),
              (QStringList{"Desk Camera", "Side Camera", "No Formats"}));
    EXPECT_EQ(view.cameraPicker()->currentText(), "Desk Camera");
    EXPECT_TRUE(shown(view.captureSizeRow()));
    // Automatic comes first, then the camera's formats in their listed order.
    EXPECT_EQ(items(view.captureSizePicker()),
              (QStringList{"Automatic", "640 × 480", "1280 × 720"}));
    EXPECT_EQ(view.startStopButton()->text(), "Start Preview");

    // Stopped: a new size is saved but nothing starts.
    choose(view.captureSizePicker(), "1280 × 720");
    EXPECT_EQ(c.captureSize(), (CameraCaptureSize{1280, 720}));
    EXPECT_FALSE(c.running());
    choose(view.captureSizePicker(), "Automatic");
    // Choosing Automatic clears the stored size to nullopt.
    EXPECT_EQ(c.captureSize(), std::nullopt);

    ASSERT_TRUE(startCamera());
    EXPECT_EQ(view.startStopButton()->text(), "Stop Camera");
    // Frames change the picture only: the pickers are not rebuilt under an open pop-up.
    int rebuilt = 0;
    QObject::connect(view.captureSizePicker()->model(), &QAbstractItemModel::rowsRemoved,
                     [&] { ++rebuilt; });
    // A 64 × 48 YUYV frame, two bytes per pixel, all bytes set to the same value.
    std::vector<uint8_t> pixels(64 * 48 * 2, 128);
    for (int i = 0; i < 3; ++i) {
        // Three frames are delivered, so a rebuild on each frame would have more than one chance
        // to show.
        ASSERT_TRUE(world.cameras->deliver(
            {CameraPixelFormat::yuyv, 64, 48, 128, pixels.data(), pixels.size(), std::nullopt, 0}));
    }
    ASSERT_TRUE(waitUntil([&] { return shown(view.previewSizeLabel()); }));
    EXPECT_EQ(view.previewSizeLabel()->text(), "Preview input 64 × 48");
    EXPECT_FALSE(view.previewBox()->image().isNull());
    EXPECT_EQ(rebuilt, 0);
    EXPECT_FALSE(c.sending()); // the wish to send is off
    // Running: another size restarts the capture at it.
    choose(view.captureSizePicker(), "1280 × 720");
    ASSERT_TRUE(waitUntil([&] {
        return !c.busy() && c.activeCaptureSize() == CameraCaptureSize{1280, 720};
    }));
    // The most recent open used the new width.
    EXPECT_EQ(world.cameras->opened().back().format.width, 1280);
    // Another camera: the capture moves to it.
    choose(view.cameraPicker(), "Side Camera");
    ASSERT_TRUE(waitUntil([&] { return !c.busy() && c.activeID() == "side"; }));
    // The size list is rebuilt for the side camera's single format.
    EXPECT_EQ(items(view.captureSizePicker()), (QStringList{"Automatic", "320 × 240"}));

    view.startStopButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !c.running() && !c.busy(); }));
    EXPECT_EQ(view.startStopButton()->text(), "Start Preview");
    // A camera without formats has no size picker; stopped, choosing it starts nothing.
    const std::size_t before = world.cameras->opened().size();
    choose(view.cameraPicker(), "No Formats");
    EXPECT_FALSE(shown(view.captureSizeRow()));
    EXPECT_EQ(world.cameras->opened().size(), before);
    // Back to the desk camera, so the next start opens a camera that has formats.
    choose(view.cameraPicker(), "Desk Camera");
    // Back on another tab, choices do not restart anything.
    ASSERT_TRUE(startCamera());
    view.selectTab(VideoSetupView::Tab::audio);
    const std::size_t opened = world.cameras->opened().size();
    c.setSelectedID("side");
    drain();
    // Changing the selection while on the Audio tab opens no camera.
    EXPECT_EQ(world.cameras->opened().size(), opened);
}

// The camera and its capture size decide the picture the virtual camera sends: on the closed
// pickers keys and the wheel move neither the running capture nor the stored choice.
TEST_F(VideoSetupViewTest, ClosedCameraPickersIgnoreKeysAndTheWheel) {
    VideoSetupView &view = open({nullptr, false, false});
    view.selectTab(VideoSetupView::Tab::video);
    ASSERT_TRUE(startCamera());
    CameraController &c = *camera;
    // Snapshots everything a stray gesture could move: the selected and active camera, the stored
    // and active size, and the number of opens.
    const auto capture = [&] {
        return std::tuple(c.selectedID(), c.activeID(), c.captureSize(), c.activeCaptureSize(),
                          world.cameras->opened().size());
    };
    const auto before = capture();
    for (QComboBox *picker : {view.cameraPicker(), view.captureSizePicker()}) {
        SCOPED_TRACE(picker->currentText().toStdString());
        ASSERT_TRUE(picker->isVisible() && picker->isEnabled());
        strayGestures(picker, [&] {
            // Drains first, so a restart queued by a gesture would show in the snapshot.
            drain();
            EXPECT_EQ(capture(), before);
        });
    }
}

// While the host line is connected the camera's picture is on the air: clearing the send or
// stopping the camera asks first, and Cancel or Escape keep the feed; off the air, or once
// the host chose the action, the feed stops without a question.
TEST_F(VideoSetupViewTest, TheFeedLeavesTheAirOnlyAfterAQuestion) {
    // The camera service is part of the install and the feed answers yes, so the virtual camera
    // reads as enabled and sending can start.
    includeCameraService();
    world.feed->answers = true;
    const std::shared_ptr<HostLineSession> session = makeSession();
    // The host line is connected, which puts the camera feed on the air.
    state(*session, "connected", {{"inputs", devices({{"m1", "Desk Mic"}})}});
    VideoSetupView &view = open({session, false, false});
    view.selectTab(VideoSetupView::Tab::video);
    CameraController &c = cameraController();
    // Brings the feed up from any state: starts the camera if it is stopped, turns sending on if
    // it is not requested, then waits for sending to settle.
    const auto feed = [&] {
        if (!c.running() && !startCamera())
            return false;
        if (!c.sendingRequested())
            view.sendSwitch()->click();
        return waitUntil([&] { return c.sending() && !c.busy(); });
    };
    const auto question = [&] {
        QMessageBox *box = nullptr;
        waitUntil([&] {
            box = view.findChild<QMessageBox *>();
            return box && box->isVisible();
        });
        return box;
    };
    const struct {
        const char *what;
        QAbstractButton *button;
        const char *question;
        const char *action;
        const char *consequence;
    } cases[] = {
        {"send cleared", view.sendSwitch(), "Stop sending video to Varnow Camera (Virtual)?",
         "Stop Sending",
         "The camera goes off the air until you turn it back on. Your callers stay on the line."},
        {"camera stopped", view.startStopButton(), "Stop the camera?", "Stop Camera",
         "The camera goes off the air until you start it again. Your callers stay on the line."},
    };
    // Each case starts from a running, sending camera. The first ends with sending off, the second
    // with the camera stopped too, and feed() restores both.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(feed());
        for (const bool escape : {false, true}) {
            k.button->click();
            QMessageBox *box = question();
            ASSERT_TRUE(box);
            EXPECT_EQ(box->text(), k.question);
            EXPECT_EQ(box->informativeText(), k.consequence);
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
            // The switch's checked state stands for the feed here: while the question is open,
            // neither switch nor feed has changed.
            EXPECT_TRUE(view.sendSwitch()->isChecked()); // while asked, nothing has changed
            if (escape)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(QMessageBox::Cancel)->click();
            drain();
            EXPECT_TRUE(c.sending() && c.running());
            EXPECT_TRUE(view.sendSwitch()->isChecked());
        }
        k.button->click();
        QMessageBox *box = question();
        ASSERT_TRUE(box);
        QAbstractButton *act = nullptr;
        for (QAbstractButton *button : box->buttons())
            if (button->text() == k.action)
                act = button;
        ASSERT_TRUE(act);
        act->click();
        // Confirming either action stops sending.
        ASSERT_TRUE(waitUntil([&] { return !c.sending() && !c.busy(); }));
    }

    // Off the air nothing asks.
    ASSERT_TRUE(feed());
    // ready is off the air, so clearing the send stops the feed without a question.
    state(*session, "ready");
    view.sendSwitch()->click();
    ASSERT_TRUE(waitUntil([&] { return !c.sending() && !c.busy(); }));
    EXPECT_FALSE(view.findChild<QMessageBox *>());
}

TEST_F(VideoSetupViewTest, BusyCameraDisablesItsControls) {
    VideoSetupView &view = open({nullptr, false, false});
    view.selectTab(VideoSetupView::Tab::video);
    // A gate that the fake camera's open waits on, keeping the controller busy until the test
    // releases it.
    auto gate = std::make_shared<std::promise<void>>();
    world.cameras->setDuringOpen([wait = gate->get_future().share()] { wait.wait(); });
    view.startStopButton()->click();
    // Busy straight after the click, while the open is blocked.
    ASSERT_TRUE(camera->busy());
    drain();
    for (QWidget *control : std::initializer_list<QWidget *>{
             view.cameraPicker(), view.refreshCamerasButton(), view.captureSizePicker(),
             view.startStopButton(), view.sendSwitch()})
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    EXPECT_TRUE(shown(view.cameraSpinner()));
    // Releasing the gate lets the blocked open finish.
    gate->set_value();
    ASSERT_TRUE(waitUntil([&] { return !camera->busy(); }));
    EXPECT_FALSE(shown(view.cameraSpinner()));
    EXPECT_TRUE(view.startStopButton()->isEnabled());
}

// The host line's volume and the program gain take the wheel only once they hold the focus:
// a turn over one without it scrolls the sheet instead.
TEST_F(VideoSetupViewTest, SlidersOnAirTakeTheWheelOnlyWithTheFocus) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    ProgramMediaEngine &program = session->program();
    // A 400-pixel screen keeps the sheet short, so it has content to scroll.
    VideoSetupView &view = open({session, false, false}, 400);
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    view.selectTab(VideoSetupView::Tab::audio);
    state(*session, "connected", {{"inputs", devices({{"m1", "Desk Mic"}})}, {"volume", 0.5}});
    const struct {
        const char *what;
        QSlider *slider;
        // onAir reads what a stray wheel turn could change: the number of volumes sent, or the
        // program gain.
        std::function<double()> onAir;
    } cases[] = {
        {"output volume", view.audioControls()->volumeSlider(),
         [&] { return double(volumesSent(*session).size()); }},
        {"program gain", view.outputView()->gainSlider(),
         [&] { return program.audioOnlyOutputGain(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        strayWheelTurns(c.slider, c.onAir);
    }
}

// A switch disabled while its command runs never hands the focus to a control on air (the
// program gain was next in line: the next arrow key changed it unseen); once the command is
// done the focus is back on the switch, so Space takes it again.
TEST_F(VideoSetupViewTest, TheFocusWaitsForASwitchWhoseCommandRuns) {
    includeCameraService();
    world.feed->answers = true;
    const std::shared_ptr<HostLineSession> session = makeSession();
    // The program is available but not requested, so the first Space turns it on, which needs no
    // question.
    state(*session, "connected",
          {{"inputs", devices({{"m1", "Desk Mic"}})},
           {"programAvailable", true},
           {"programRequested", false}});
    ProgramMediaEngine &program = session->program();
    // This gain must still be 6 after the stray keys below.
    program.setAudioOnlyOutputGain(6);
    VideoSetupView &view = open({session, false, false});
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto gate = std::make_shared<std::promise<void>>();
    // Camera opens block on the gate, so the video switch's command keeps running until the case
    // finishes.
    world.cameras->setDuringOpen([wait = gate->get_future().share()] { wait.wait(); });
    FakeWebPage &page = pageOf(*session);
    const struct {
        const char *what;
        VideoSetupView::Tab tab;
        QAbstractButton *(*button)(VideoSetupView &);
        std::function<bool()> running;
        std::function<void()> finish;
    } cases[] = {
        {"Send program", VideoSetupView::Tab::audio,
         [](VideoSetupView &v) -> QAbstractButton * { return v.outputView()->sendSwitch(); },
         [&] { return session->isPerformingCommand(); },
         [&] {
             page.responder = nullptr;
             for (auto &call : page.calls)
                 if (!call.reply.settled())
                     call.reply.resolve(QJsonValue());
         }},
        {"Send video", VideoSetupView::Tab::video,
         [](VideoSetupView &v) -> QAbstractButton * { return v.sendSwitch(); },
         [&] { return cameraController().busy(); }, [&] { gate->set_value(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        view.selectTab(c.tab);
        drain();
        QAbstractButton *button = c.button(view);
        ASSERT_TRUE(button->isVisible() && button->isEnabled());
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasFocus());
        // Page calls go unanswered, so the program command keeps running while the focus is
        // checked.
        page.responder = [](const FakeWebPage::Call &) { return std::nullopt; };
        QTest::keyClick(button, Qt::Key_Space); // on: nothing to ask
        ASSERT_TRUE(c.running());
        drain();
        EXPECT_FALSE(button->isEnabled());
        QWidget *focus = QApplication::focusWidget();
        // The focused widget, if any, must not be one that OnAir::declared accepts.
        EXPECT_FALSE(focus && OnAir::declared(focus))
            << focus->metaObject()->className() << " " << focus->accessibleName().toStdString();
        if (focus) {
            // Keys that would raise a focused slider; the gain must stay at 6 wherever they land.
            for (const Qt::Key key : {Qt::Key_Right, Qt::Key_Up, Qt::Key_End})
                QTest::keyClick(focus, key);
        }
        drain();
        EXPECT_EQ(program.audioOnlyOutputGain(), 6);
        // Finishing means resolving every pending page reply, or releasing the camera gate.
        c.finish();
        ASSERT_TRUE(waitUntil([&] { return !c.running(); }));
        drain();
        EXPECT_TRUE(button->isEnabled());
        // Once the command is done, the focus is back on the switch it left.
        EXPECT_TRUE(button->hasFocus());
    }
}

TEST_F(VideoSetupViewTest, ScreeningStartsThePreviewWithoutTheFeed) {
    // Lists the cameras, asks for sending, then stops, leaving sendingRequested set before the
    // sheet opens.
    cameraController().refresh();
    runTask(camera->setSending(true));
    runTask(camera->stop());
    ASSERT_TRUE(camera->sendingRequested());
    // The third input, true, opens the screening sheet.
    VideoSetupView &view = open({localSession(), false, true});
    view.selectTab(VideoSetupView::Tab::video);
    ASSERT_TRUE(startCamera());
    // Screening starts the preview without acting on the stored wish to send, and the feed is
    // never started.
    EXPECT_FALSE(camera->sending());
    EXPECT_FALSE(world.feed->started);
}

TEST_F(VideoSetupViewTest, VirtualCameraStatusLine) {
    includeCameraService();
    // The feed answers no, so the virtual camera is not enabled.
    world.feed->answers = false;
    VideoSetupView &view = open({nullptr, false, false});
    EXPECT_FALSE(view.virtualCameraEnabled());
    view.selectTab(VideoSetupView::Tab::video);
    EXPECT_FALSE(shown(view.notIncludedNote()));
    ASSERT_TRUE(shown(view.notEnabledRow()));
    EXPECT_FALSE(view.enableCameraButton()->toolTip().isEmpty());

    // Back in the application after enabling it elsewhere: the row goes at once.
    world.feed->answers = true;
    // Emitted by hand, playing the return to the application; the sheet checks the feed again at
    // once.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(view.virtualCameraEnabled());
    EXPECT_FALSE(shown(view.notEnabledRow()));
    world.feed->answers = false;
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(shown(view.notEnabledRow()));

    // The button asks for the camera service once, however often it is pressed meanwhile.
    view.enableCameraButton()->click();
    view.enableCameraButton()->click();
    EXPECT_EQ(world.services->requests.size(), 1u);
    world.feed->answers = true;
    // Completing the request while the feed answers yes enables the camera and hides the row.
    world.services->complete();
    drain();
    EXPECT_TRUE(view.virtualCameraEnabled());
    EXPECT_FALSE(shown(view.notEnabledRow()));

    // Sending: the status line says where the video goes.
    view.sendSwitch()->click();
    ASSERT_TRUE(waitUntil([&] { return camera->sending() && !camera->busy(); }));
    EXPECT_TRUE(view.sendSwitch()->isChecked());
    EXPECT_TRUE(shown(view.sendingNote()));
    // The size label is required only when the controller knows a preview size.
    EXPECT_TRUE(shown(view.previewSizeLabel()) || !camera->previewSize());
}

TEST_F(VideoSetupViewTest, AnIdleLocalSessionIsAskedForItsDevicesOnce) {
    const struct {
        const char *what;
        bool local;
        const char *phase;
        bool videoCallOpen;
        bool discovers;
    } cases[] = {
        {"idle local session", true, "idle", false, true},
        {"host line", false, "idle", false, false},
        {"local session getting ready", true, "preparing", false, false},
        {"during a video call", true, "idle", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::shared_ptr<HostLineSession> session = c.local ? localSession() : makeSession();
        state(*session, c.phase);
        open({session, c.videoCallOpen, false});
        EXPECT_EQ(commands(*session).count("discover"), c.discovers ? 1 : 0);
    }

    // A session that becomes idle later, without devices, is asked then.
    const std::shared_ptr<HostLineSession> session = localSession();
    open({session, false, false});
    // Not idle yet, so opening the sheet sends nothing.
    EXPECT_TRUE(commands(*session).isEmpty());
    // The discover command is left unanswered, so the second idle report finds it still running.
    pageOf(*session).responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    state(*session, "idle");
    EXPECT_EQ(commands(*session).count("discover"), 1);
    // Busy with that command: another idle report asks nothing more.
    state(*session, "idle");
    EXPECT_EQ(commands(*session).count("discover"), 1);
    for (auto &call : pageOf(*session).calls)
        call.reply.resolve(QJsonValue());
    drain();
    // Once the command is done, a report that lists devices leaves nothing to discover, so the
    // count stays at one.
    state(*session, "idle", {{"inputs", devices({{"m1", "Desk Mic"}})}});
    EXPECT_EQ(commands(*session).count("discover"), 1);
}

} // namespace
