#include "DisplayScreenshot.h"
#include "HostVRNApp.h"
#include "Models/ProfanityWordsList.h"
#include "Models/ProgramEngineAssembly.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Secrets/SecretStore.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Speech/FakeSpeechEngine.h"
#include "ProgramDelay.h"
#include "Services/NativeProgramAudio.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/DelayChangeQuestion.h"
#include "Views/DumpBarLane.h"
#include "Views/DumpDelayView.h"
#include "Views/ProfanityWordEditView.h"
#include "Views/ProfanityWordsListView.h"
#include "Views/TranscriptionControls.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The studio's recognizer: a test makes its model fail to load.
std::shared_ptr<FakeSpeechEngine> speech;

std::unique_ptr<ProgramMediaEngine> makeEngine(UserDefaults &defaults) {
    speech = std::make_shared<FakeSpeechEngine>();
    return makeProgramEngine(defaults, std::make_shared<InMemoryAudioSystem>(),
                             std::make_shared<AlertSoundInMemory>(), speech);
}

// Talks into the host and caller sources for a while, so the lanes have levels to draw.
void talk(ProgramMediaEngine &engine, double seconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < seconds * 1000) {
        const double now = HostClock::now();
        const double phase = now * 1.7;
        const float host = float(0.05 + 0.25 * std::fabs(std::sin(phase)));
        const float caller = float(0.04 + 0.2 * std::fabs(std::cos(phase * 1.3)));
        const std::vector<float> hostSamples(960, host);
        const std::vector<float> callerSamples(960, caller);
        const auto first = ProgramDelay::roundedFrames(now);
        VRNMediaTimelineWrite(engine.audio().timeline(), 0, first, hostSamples.data(), 960);
        VRNMediaTimelineWrite(engine.audio().timeline(), 2, first, callerSamples.data(), 960);
        QTest::qWait(20);
    }
}

// Tabs through the window up to the widget, as a host would: the style then shows focus.
void tabTo(QWidget *window, QWidget *target) {
    for (int tab = 0; tab < 20 && QApplication::focusWidget() != target; ++tab)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                        Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), target);
}

TEST(DelayViewsDisplayTest, DelayWindowDumpBarAndWordEditor) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb")
        << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    auto defaults = UserDefaults::inMemory();
    MemorySecretStore keyring;
    HostVRNApp app({.defaults = *defaults, .secrets = keyring, .makeEngine = &makeEngine});
    ProgramMediaEngine &engine = app.studio().program();

    QWidget *settings = app.windows().open(HostVRNApp::delaySettingsWindow);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    EXPECT_EQ(settings->size(), QSize(660, 650));
    screenshot(settings, "delay-01-settings");

    auto *controls = settings->findChild<TranscriptionControls *>();
    ASSERT_TRUE(controls);
    controls->captionsSwitch()->click();
    ProgramTranscription::of(engine)->setFilterMode(ProgramTranscription::FilterMode::audio,
                                                    engine);
    settings->resize(540, 440);
    screenshot(settings, "delay-02-settings-small-captions");
    engine.setDumpDelayEnabled(false);
    settings->resize(600, 760);
    screenshot(settings, "delay-03-settings-dump-off");
    engine.setDumpDelayEnabled(true);

    // The console's bar, expanded, over a stand-in for the console page.
    defaults->setBoolean(ConsoleDumpBar::expandedKey, true);
    QWidget console;
    console.setWindowTitle(QStringLiteral("Console"));
    auto *column = new QVBoxLayout(&console);
    column->setContentsMargins(0, 0, 0, 0);
    auto *bar = new ConsoleDumpBar(engine, *defaults, {.configureFilter = [] {}});
    column->addWidget(bar);
    column->addStretch(1);
    console.resize(1000, 320);
    console.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&console));
    screenshot(&console, "delay-04-dump-bar-stopped");
    console.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&console));
    tabTo(&console, bar->disclosureButton());
    screenshot(&console, "delay-04a-dump-bar-focus");

    QCoro::waitFor(engine.startAudio(std::nullopt, true));
    talk(engine, 2.5);
    tabTo(&console, bar->dumpButton());
    bar->dumpButton()->click();
    talk(engine, 1.5);
    screenshot(&console, "delay-05-dump-bar-dumped");
    // An arrow key on the closed delay picker changes nothing on air.
    const double delay = engine.selectedDelaySeconds();
    tabTo(&console, bar->delayPicker());
    QTest::keyClick(bar->delayPicker(), Qt::Key_Down);
    talk(engine, 0.3);
    EXPECT_EQ(engine.selectedDelaySeconds(), delay);
    EXPECT_FALSE(engine.delayChangePending());
    screenshot(&console, "delay-05a-dump-bar-arrow-key");
    // A change made while the picker has the focus parks it on the disclosure, not on Dump.
    engine.changeDelay(10);
    talk(engine, 0.5);
    EXPECT_EQ(QApplication::focusWidget(), bar->disclosureButton());
    screenshot(&console, "delay-06-dump-bar-adjusting");

    // The preview window with program audio running and a dump on its host lane.
    ProgramTranscription::of(engine)->setLiveTranscription(true);
    QWidget *previewWindow = app.windows().open(HostVRNApp::delayPreviewWindow);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(previewWindow));
    talk(engine, 1.0);
    // The marker's tag stands where the dump began: the dump's names keep clear of it.
    auto *previewBar = previewWindow->findChild<ConsoleDumpBar *>();
    ASSERT_TRUE(previewBar);
    engine.setDumpDuration(3);
    previewBar->dumpButton()->click();
    talk(engine, 1.0);
    screenshot(previewWindow, "delay-09-preview");
    QWidget *marker = previewBar->hostLane()->marker();
    marker->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(marker->hasFocus());
    screenshot(previewWindow, "delay-10-preview-marker-focus");
    // A recognizer that fails (the model is loaded by now, so its runs fail instead): the
    // preview and "Delay & Transcribe" say why, in the one sentence, wrapped within their
    // windows; a retry that works takes it away.
    ProgramTranscription &transcription = *ProgramTranscription::of(engine);
    speech->transcribeError = QStringLiteral(
        "The speech model could not be downloaded because its server cannot be reached. Check "
        "this computer's internet connection, then try again.");
    transcription.update(engine);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            talk(engine, 0.1);
            return transcription.unavailable();
        },
        10000));
    talk(engine, 0.3);
    screenshot(previewWindow, "delay-10a-preview-transcription-unavailable");
    settings->resize(600, 760);
    settings->raise();
    talk(engine, 0.3);
    screenshot(settings, "delay-10b-settings-transcription-unavailable");
    speech->transcribeError.reset();
    speech.reset();
    transcription.update(engine);

    ProfanityWordsListView editor(ProgramTranscription::of(engine)->profanityWords());
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    editor.table()->selectRow(1);
    screenshot(&editor, "delay-07-word-list");
    editor.addButton()->click();
    ProfanityWordEditView *sheet = editor.editSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    QTest::keyClicks(sheet->wordField(), QStringLiteral("two words"));
    sheet->saveButton()->click();
    screenshot(sheet, "delay-08-word-sheet-refused");
    sheet->reject();
    QCoro::waitFor(engine.stopAudio());
}

// The questions a change of delay asks while program audio plays, each over the delay window
// as the host sees it; Cancel leaves the switch as it was.
TEST(DelayViewsDisplayTest, DelayChangeQuestions) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb")
        << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    auto defaults = UserDefaults::inMemory();
    MemorySecretStore keyring;
    HostVRNApp app({.defaults = *defaults, .secrets = keyring, .makeEngine = &makeEngine});
    ProgramMediaEngine &engine = app.studio().program();
    QWidget *settings = app.windows().open(HostVRNApp::delaySettingsWindow);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    auto *view = settings->findChild<DumpDelayView *>();
    ASSERT_TRUE(view && view->transcriptionControls());

    const struct {
        bool dumpDelay;
        double delay;
        QCheckBox *control;
        const char *screenshot;
    } cases[] = {
        {false, 10, view->enableSwitch(), "delay-11-question-dump-delay-on"},
        {true, 10, view->enableSwitch(), "delay-12-question-dump-delay-off"},
        {true, 3, view->transcriptionControls()->captionsSwitch(), "delay-13-question-captions"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.screenshot);
        // Set while program audio is stopped: applied at once, nothing asked.
        QCoro::waitFor(engine.stopAudio());
        engine.setDumpDelayEnabled(true);
        engine.changeDelay(c.delay);
        engine.setDumpDelayEnabled(c.dumpDelay);
        QCoro::waitFor(engine.startAudio(std::nullopt, true));
        const bool was = c.control->isChecked();
        c.control->click();
        QMessageBox *question = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            question = settings->findChild<QMessageBox *>(
                QString::fromLatin1(DelayChangeQuestion::objectName));
            return question && question->isVisible();
        }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(question));
        EXPECT_EQ(c.control->isChecked(), was);
        screenshot(question, c.screenshot);
        question->button(QMessageBox::Cancel)->click();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return !settings->findChild<QMessageBox *>(
                QString::fromLatin1(DelayChangeQuestion::objectName));
        }));
        EXPECT_EQ(c.control->isChecked(), was);
        EXPECT_FALSE(engine.delayChangePending());
    }
    QCoro::waitFor(engine.stopAudio());
}

} // namespace
