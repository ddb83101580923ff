#include "Models/AudioSetupPreferences.h"
#include "Models/ProgramMediaEngine.h"
#include "ShowFlowFixture.h"
#include "UserFacingError.h"
#include "Views/AudioLevelView.h"
#include "Views/NativeHostAudioControls.h"
#include "Views/SessionCommands.h"
#include "Views/VirtualProgramOutputView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>

namespace {

// The setup views over sessions on fake pages: the page's reports are played by the test.
class SetupViewsFixture : public ShowFlowFixture {
protected:
    std::shared_ptr<HostLineSession> localSession() {
        HostLineSession::Services s = sessionServices();
        s.localPage = QUrl(QStringLiteral("hostvrn://local/LocalAudioSetup.html"));
        return std::make_shared<HostLineSession>(BackendClient::Server::production, std::nullopt,
                                                 std::nullopt, service.studio().audioPreferences(),
                                                 service.studio().program(), std::move(s));
    }
    // A state report of the page: the phase with nothing else to say, then the changes.
    static void state(HostLineSession &session, const QString &phase,
                      const QJsonObject &changes = {}) {
        QJsonObject report = hostLineSnapshot(phase);
        for (auto it = changes.begin(); it != changes.end(); ++it)
            report[it.key()] = it.value();
        ASSERT_TRUE(pageOf(session).post(HostLineSession::messageHandlerName, report));
        drain();
    }
    static QJsonArray devices(std::initializer_list<std::pair<const char *, const char *>> list) {
        QJsonArray out;
        for (const auto &[id, name] : list)
            out.append(QJsonObject{{"id", id}, {"name", name}});
        return out;
    }
    static QStringList items(const QComboBox *picker) {
        QStringList out;
        for (int i = 0; i < picker->count(); ++i)
            out.append(picker->itemText(i));
        return out;
    }
    static bool shown(const QWidget *widget) { return widget->isVisibleTo(widget->window()); }
    // The page commands and the volumes sent, in order.
    static QList<double> volumesSent(const HostLineSession &session) {
        QList<double> out;
        for (const auto &call : pageOf(session).calls) {
            if (call.body.contains("'volume'"))
                out.append(call.arguments.value("value").toDouble());
        }
        return out;
    }
    static void choose(QComboBox *picker, const QString &text) {
        const int index = picker->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        emit picker->activated(index);
        drain();
    }
};

using NativeHostAudioControlsTest = SetupViewsFixture;

TEST_F(NativeHostAudioControlsTest, ControlsByPhase) {
    struct Case {
        const char *phase;
        bool local;
        bool muted;
        QStringList buttons; // visible bottom buttons, enabled unless listed below
        QStringList disabled;
    };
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
        const std::shared_ptr<HostLineSession> session = c.local ? localSession() : makeSession();
        NativeHostAudioControls view(session, false);
        state(*session, c.phase, {{"muted", c.muted}});
        QStringList visible;
        QStringList disabled;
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
        EXPECT_EQ(view.detailLabel()->text(),
                  c.local                ? "Test audio locally without placing a call."
                  : session->connected() ? connectedDetail
                                         : "Set up your audio, then connect to the host line.");
    }
}

TEST_F(NativeHostAudioControlsTest, IdleSessionsBeforeTheirDevicesAreListed) {
    const std::shared_ptr<HostLineSession> line = makeSession();
    NativeHostAudioControls lineView(line, false);
    EXPECT_TRUE(shown(lineView.spinner())); // loading
    state(*line, "idle");
    EXPECT_FALSE(shown(lineView.spinner()));
    EXPECT_FALSE(lineView.microphonePicker()->isEnabled());
    EXPECT_FALSE(lineView.volumeRow()->isEnabled());

    const std::shared_ptr<HostLineSession> local = localSession();
    NativeHostAudioControls localView(local, false);
    EXPECT_FALSE(localView.refreshDevicesButton()->isEnabled()); // loading
    state(*local, "idle");
    EXPECT_EQ(items(localView.microphonePicker()), QStringList{"Detecting devices…"});
    EXPECT_FALSE(localView.microphonePicker()->isEnabled());
    EXPECT_TRUE(localView.refreshDevicesButton()->isEnabled());
    localView.refreshDevicesButton()->click();
    drain();
    EXPECT_TRUE(commands(*local).contains("discover"));

    // An idle local session with devices may choose them.
    state(*local, "idle",
          {{"inputs", devices({{"m1", "Desk Mic"}, {"m2", "Headset"}})}, {"inputID", "m2"}});
    EXPECT_EQ(items(localView.microphonePicker()), (QStringList{"Desk Mic", "Headset"}));
    EXPECT_EQ(localView.microphonePicker()->currentText(), "Headset");
    EXPECT_TRUE(localView.microphonePicker()->isEnabled());
    EXPECT_TRUE(localView.volumeRow()->isEnabled());
}

TEST_F(NativeHostAudioControlsTest, PickersShowTheSessionsChoiceAndSendTheHostsOne) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    NativeHostAudioControls view(session, false);
    const QJsonObject listed{{"inputs", devices({{"m1", "Desk Mic"}, {"m2", "Headset"}})},
                             {"inputID", "m1"},
                             {"outputs", devices({{"s1", "Speakers"}, {"s2", "Phones"}})},
                             {"outputID", "s1"},
                             {"outputSupported", true}};
    state(*session, "ready", listed);
    ASSERT_TRUE(shown(view.speakerPicker()));
    EXPECT_FALSE(shown(view.systemDefaultLabel()));
    EXPECT_EQ(items(view.speakerPicker()), (QStringList{"Speakers", "Phones"}));

    choose(view.microphonePicker(), "Headset");
    choose(view.speakerPicker(), "Phones");
    const auto &calls = pageOf(*session).calls;
    QList<QJsonValue> values;
    for (const auto &call : calls) {
        const QString action = call.arguments.value("action").toString();
        if (action == "input" || action == "output")
            values.append(call.arguments.value("value"));
    }
    EXPECT_EQ(values, (QList<QJsonValue>{"m2", "s2"}));
    // Until the page reports the new devices the pickers show the old ones.
    EXPECT_EQ(view.microphonePicker()->currentText(), "Desk Mic");
    EXPECT_EQ(view.speakerPicker()->currentText(), "Speakers");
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

TEST_F(NativeHostAudioControlsTest, LevelsAndScreening) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    NativeHostAudioControls view(session, false);
    state(*session, "connected", {{"inputLevel", 0.6}, {"outputLevel", 0.3}});
    EXPECT_DOUBLE_EQ(view.microphoneLevel()->level(), 0.6);
    EXPECT_DOUBLE_EQ(view.hostAudioLevel()->level(), 0.3);
    state(*session, "connected", {{"inputLevel", 0.6}, {"muted", true}});
    EXPECT_EQ(view.microphoneLevel()->level(), 0);

    // Screening: only the devices box (without level bars) and the error line.
    const std::shared_ptr<HostLineSession> local = localSession();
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
    EXPECT_EQ(screening.errorLabel()->textFormat(), Qt::PlainText);
}

TEST_F(NativeHostAudioControlsTest, VolumeDragSendsEveryStepAndTheEndOnceMore) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    state(*session, "ready", {{"volume", 0.5}});
    NativeHostAudioControls view(session, false);
    view.show();
    EXPECT_EQ(view.volumeText()->text(), "50%");
    QSlider *slider = view.volumeSlider();
    slider->setSliderDown(true);
    slider->setValue(600);
    slider->setValue(700);
    // A volume the page reports meanwhile does not move the slider.
    state(*session, "ready", {{"volume", 0.2}});
    EXPECT_EQ(slider->value(), 700);
    EXPECT_EQ(view.volumeText()->text(), "70%");
    slider->setSliderDown(false);
    drain();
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
    audioSystem->addApplicationStream({21, 0, "player", "Player"});
    audioSystem->addApplicationStream({22, 0, "radio", "Radio"});
    const std::shared_ptr<HostLineSession> session = makeSession();
    AudioSetupPreferences &preferences = session->preferences();
    NativeHostAudioControls view(session, false);
    state(*session, "ready");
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
    EXPECT_TRUE(view.applicationSwitches().isEmpty());

    view.findApplicationsButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view.applicationSwitches().size() == 2; }));
    EXPECT_EQ(view.applicationSwitches()[0]->text(), "Player");
    view.applicationSwitches()[1]->click();
    drain();
    EXPECT_EQ(preferences.selectedApps(), QSet<QString>{"radio"});
    EXPECT_TRUE(view.applicationSwitches()[1]->isChecked());
    EXPECT_FALSE(shown(view.selectNote()));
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
    pageOf(*session).responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    SessionCommands::perform(session, "mute", true);
    drain();
    ASSERT_TRUE(session->isPerformingCommand());
    EXPECT_FALSE(view.sentToCallers()->isEnabled());
    EXPECT_TRUE(shown(view.spinner()));
    EXPECT_FALSE(view.microphonePicker()->isEnabled());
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
        pageOf(*session).calls.clear();
        (view.*c.button)()->click();
        drain();
        EXPECT_EQ(commands(*session).value(0), c.action)
            << commands(*session).join(",").toStdString();
    }
}

class VirtualProgramOutputViewTest : public SetupViewsFixture {
protected:
    bool registered = false;
    int opens = 0;
    std::optional<QString> openFailure;
    VirtualProgramOutputView::Installer installer() {
        return {[this] { return registered; },
                [this] {
                    ++opens;
                    if (openFailure)
                        throw UserFacingError(*openFailure);
                }};
    }
};

TEST_F(VirtualProgramOutputViewTest, WithoutSession) {
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "not installed");
        registered = installed;
        VirtualProgramOutputView view(nullptr, installer());
        EXPECT_EQ(view.title(), "Virtual program output");
        EXPECT_TRUE(view.sendSwitch()->isChecked());
        EXPECT_FALSE(view.sendSwitch()->isEnabled());
        EXPECT_TRUE(shown(view.noSessionNote()));
        EXPECT_FALSE(shown(view.gainRow()));
        EXPECT_FALSE(shown(view.levelBar()));
        EXPECT_TRUE(shown(view.deviceRow()));
        EXPECT_EQ(shown(view.installButton()), !installed);
        EXPECT_EQ(shown(view.deviceNote()), installed);
        if (installed) {
            EXPECT_EQ(view.deviceNote()->text(),
                      "Audio device installed. Set up host audio to make it available.");
        }
        EXPECT_TRUE(view.refreshButton()->isEnabled());
        // Pressing the switch without a session changes nothing.
        view.sendSwitch()->click();
        EXPECT_TRUE(view.sendSwitch()->isChecked());
    }
}

TEST_F(VirtualProgramOutputViewTest, SessionStatesAndRefresh) {
    registered = true;
    const std::shared_ptr<HostLineSession> session = makeSession();
    VirtualProgramOutputView view(session, installer());
    // Still loading: the switch is disabled, the gain row shows.
    EXPECT_FALSE(view.sendSwitch()->isEnabled());
    EXPECT_TRUE(shown(view.gainRow()));
    EXPECT_FALSE(shown(view.noSessionNote()));

    state(*session, "ready",
          {{"inputs", devices({{"m1", "Desk Mic"}})}, {"programRequested", false}});
    EXPECT_TRUE(view.sendSwitch()->isEnabled());
    EXPECT_FALSE(view.sendSwitch()->isChecked());
    EXPECT_EQ(view.deviceNote()->text(),
              "Audio device installed. Refresh to check whether the host line can use it.");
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
    EXPECT_FALSE(view.sendSwitch()->isChecked());

    // A page whose program output is available hides the device row.
    state(*session, "ready", {{"programAvailable", true}});
    EXPECT_FALSE(shown(view.deviceRow()));
    EXPECT_TRUE(view.sendSwitch()->isChecked());
}

TEST_F(VirtualProgramOutputViewTest, GainLevelAndErrors) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    ProgramMediaEngine &program = session->program();
    program.setAudioOnlyOutputGain(7.9);
    VirtualProgramOutputView view(session, installer());
    EXPECT_EQ(view.gainLabel()->text(), "+7 dB");
    EXPECT_EQ(view.gainSlider()->minimum(), 0);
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
    ASSERT_TRUE(program.error().has_value());
    EXPECT_TRUE(shown(view.engineErrorLabel()));
    EXPECT_EQ(view.engineErrorLabel()->text(), *program.error());
    runTask(program.stopAudio());
    drain();
    EXPECT_FALSE(shown(view.levelBar()));

    // The installer's failure stays shown; a later success changes nothing.
    openFailure = "The audio device installer is missing from this build.";
    view.installButton()->click();
    EXPECT_TRUE(shown(view.installerErrorLabel()));
    EXPECT_EQ(view.installerErrorLabel()->text(), *openFailure);
    openFailure.reset();
    view.installButton()->click();
    EXPECT_EQ(opens, 2);
    EXPECT_TRUE(shown(view.installerErrorLabel()));
    EXPECT_FALSE(view.deviceRegistered());
}

} // namespace
