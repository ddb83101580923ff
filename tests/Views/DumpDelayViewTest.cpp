/*
 * Checks that the dump-delay window, its status line and the transcription controls it holds
 * follow the engine's state. Every test but the last two uses the DelayViewsFixture, which
 * supplies the engine, the timers, a start time T and helpers that move the clock, pick from a
 * combo box and answer the delay question. statusText is static, so the status cases pass in the
 * moment to read without building a widget. The widget tests press pickers, buttons and switches,
 * then read the engine and the transcription back. The last two tests need no fixture and check
 * how SpeakerTranscriptText splits and escapes a transcript line.
 */
#include "Views/DumpDelayView.h"

#include "DelayViewsFixture.h"
#include "Models/ProfanityWordsList.h"
#include "Views/CaptionFontSizeControl.h"
#include "Views/ProfanityWordsListView.h"
#include "Views/SpeakerTranscriptText.h"
#include "Views/TranscriptionControls.h"
#include "Views/TranscriptionOptions.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

namespace {

using Status = DumpDelayView;

// statusText reads only the engine and the time passed in, so one engine state can be read at
// several moments without advancing the clock.
TEST_F(DelayViewsFixture, DelayStatusLine) {
    engine->setDumpDelayEnabled(false);
    // With the dump delay off, the line names the standard program delay rather than the dump
    // delay.
    EXPECT_EQ(Status::statusText(*engine, T), "Standard program delay · 1 second");
    engine->setDumpDelayEnabled(true);
    EXPECT_EQ(Status::statusText(*engine, T), QString()); // stopped, no dump

    startBufferOnly(); // 5-second delay from T
    // The buffer started at T with a 5-second delay, so at T + 2.3 there are 2.7 s left, shown in
    // whole seconds as 3.
    EXPECT_EQ(Status::statusText(*engine, T + 2.3), "Filling delay · 3 s left");
    EXPECT_EQ(Status::statusText(*engine, T + 5), "Delay active");

    // A 3-second dump at T + 10 covers T + 7 ... T + 10 and airs 5 s later.
    advanceTo(T + 10);
    engine->dump(false, 2);
    ASSERT_TRUE(engine->lastDump());
    // lower is the capture time where the dumped span starts.
    const double a = engine->lastDump()->lower;
    EXPECT_NEAR(a, T + 7, 1e-3);
    // Each case gives a moment and the line expected then. The span airs 5 s after capture, so it
    // reaches output at a + 5. 0.8 s before that, the line counts down to its arrival. It then
    // counts down while the span goes out, still reads "going out" at T + 15, and reads complete
    // 0.1 s later.
    const std::pair<double, const char *> cases[] = {
        {a + 5 - 0.8, "Dump reaches output in 1 s"},
        {T + 13.5, "Dump going out · 2 s left"},
        {T + 15, "Dump going out · 1 s left"},
        {T + 15.1, "Dump complete"},
    };
    // On a failure, the message shows the moment as an offset from T.
    for (const auto &[now, text] : cases)
        EXPECT_EQ(Status::statusText(*engine, now), text) << now - T;

    // A dump still to air outlives a change of delay; one that has gone out does not.
    advanceTo(T + 11);
    // At T + 11 the dump taken at T + 10 has not aired yet, so it is still pending when the delay
    // changes.
    engine->changeDelay(10);
    ASSERT_TRUE(engine->lastDump());
    advanceTo(T + 40);
    // The status is read only once the delay change has finished, so the line shows the settled
    // state.
    ASSERT_FALSE(engine->delayChangePending());
    EXPECT_EQ(Status::statusText(*engine, T + 40), "Dump complete");
    engine->changeDelay(5);
    advanceTo(T + 60);
    ASSERT_FALSE(engine->delayChangePending());
    EXPECT_EQ(Status::statusText(*engine, T + 60), "Delay active");
}

TEST_F(DelayViewsFixture, DelayViewControlsFollowTheEngine) {
    engine->setDumpDuration(8); // more than the 5-second delay
    QStringList opened;
    // The callback collects each id the view asks to open, so the preview button can be checked at
    // the end.
    DumpDelayView view(
        *engine, [&](const QString &id) { opened << id; }, timers);
    // The label already caps the length at the 5-second delay before the view is shown. The engine
    // keeps 8 until show().
    EXPECT_EQ(view.dumpLengthLabel()->text(), "Dump Button: last 5 seconds");
    view.show();
    EXPECT_EQ(engine->dumpDuration(), 5); // lowered on appearing

    engine->setDumpDelayEnabled(false);
    // Turning the dump delay off reaches the view at once, with no extra call.
    EXPECT_EQ(view.statusLabel()->text(), "Standard program delay · 1 second");
    EXPECT_EQ(view.delayPicker()->currentText(), "5 seconds");
    EXPECT_FALSE(view.delayPicker()->isEnabled());
    EXPECT_FALSE(view.dumpRows()->isEnabled());
    // Only the switch stays enabled while the dump delay is off, so it can be turned on again.
    EXPECT_TRUE(view.enableSwitch()->isEnabled());
    EXPECT_FALSE(view.enableSwitch()->isChecked());
    view.enableSwitch()->click();
    EXPECT_TRUE(engine->dumpDelayEnabled());

    // Lowering the delay lowers the dump length; raising it again does not raise it.
    setDelay(10);
    engine->setDumpDuration(8);
    choose(view.delayPicker(), "3 seconds");
    EXPECT_EQ(engine->dumpDuration(), 3);
    choose(view.delayPicker(), "10 seconds");
    EXPECT_EQ(engine->dumpDuration(), 3);

    engine->setDumpDuration(2.5); // as a marker drag leaves it
    EXPECT_EQ(view.dumpLengthLabel()->text(), "Dump Button: last 2.5 seconds");
    // Two steps down from 2.5 stop at 1, and the step-down button then disables.
    QTest::mouseClick(view.stepDownButton(), Qt::LeftButton);
    QTest::mouseClick(view.stepDownButton(), Qt::LeftButton);
    EXPECT_EQ(engine->dumpDuration(), 1);
    EXPECT_FALSE(view.stepDownButton()->isEnabled());
    // Twelve clicks up from 1 stop at 10, and the step-up button disables there.
    for (int i = 0; i < 12; ++i)
        QTest::mouseClick(view.stepUpButton(), Qt::LeftButton);
    EXPECT_EQ(engine->dumpDuration(), 10);
    EXPECT_FALSE(view.stepUpButton()->isEnabled());

    choose(view.replacePicker(), "Silence");
    // Picking "Silence" as the replacement turns the engine's beep off.
    EXPECT_FALSE(engine->beep());

    QTest::mouseClick(view.previewButton(), Qt::LeftButton);
    // The preview button passes the id "dump-delay-preview" to the open callback and opens nothing
    // else.
    EXPECT_EQ(opened, QStringList{"dump-delay-preview"});
}

// At T + 6 the 5-second buffer is full, so raising the delay to 10 goes through an adjusting phase
// with the delay rows disabled. Lowering it again only queues a cut that takes effect at output.
TEST_F(DelayViewsFixture, DelayViewWhileAChangeIsPending) {
    DumpDelayView view(*engine, {}, timers);
    view.show();
    startBufferOnly();
    advanceTo(T + 6);
    choose(view.delayPicker(), "10 seconds");
    // A change of delay asks for confirmation first; answering yes starts it.
    answerDelayQuestion(&view, true);
    EXPECT_FALSE(view.delayRows()->isEnabled());
    EXPECT_EQ(view.statusLabel()->text(), "Adjusting buffer…");
    advanceTo(T + 11.2);
    // At T + 11.2 the adjusting phase has given way to a countdown. By T + 16.5 the rows are
    // enabled again.
    EXPECT_EQ(view.statusLabel()->text(), "Resuming in 5…");
    advanceTo(T + 16.5);
    EXPECT_TRUE(view.delayRows()->isEnabled());
    choose(view.delayPicker(), "5 seconds");
    answerDelayQuestion(&view, true);
    EXPECT_EQ(view.statusLabel()->text(),
              "Buffer cut queued. Playback will continue at the shorter delay when the marker "
              "reaches output.");
}

// Every picker of the window is heard on air: a closed one ignores keys and the wheel.
// While a change of delay runs the focus waits beside the disabled rows, not on the next
// control, and comes back after.
TEST_F(DelayViewsFixture, DelayViewPickersChangeOnlyFromTheirOpenList) {
    DumpDelayView view(*engine, {}, timers);
    setDelay(5);
    transcription().setFilterMode(ProgramTranscription::FilterMode::audio, *engine);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    startBufferOnly();
    advanceTo(T + 6);
    TranscriptionControls *controls = view.transcriptionControls();
    ASSERT_TRUE(controls);
    // Gathers every on-air value a picker can change as strings, so a single comparison reports
    // whichever one moved.
    const auto onAir = [&] {
        return QStringList{QString::number(engine->selectedDelaySeconds()),
                           QString::number(engine->dumpDelayEnabled()),
                           QString::number(engine->beep()),
                           QString::number(int(transcription().filterMode())),
                           QString::number(int(transcription().censorTarget())),
                           QString::number(int(transcription().clipMode()))};
    };
    const QStringList before = onAir();
    for (QComboBox *picker :
         {view.delayPicker(), view.replacePicker(), controls->options()->filterPicker(),
          controls->censorPicker(), controls->clipPicker()}) {
        SCOPED_TRACE(picker->currentText().toStdString());
        // Each picker must be visible and enabled, so the values stay put because stray gestures
        // are ignored and not because the picker is disabled.
        ASSERT_TRUE(picker->isVisible() && picker->isEnabled());
        strayGestures(picker, [&] { EXPECT_EQ(onAir(), before); });
    }

    QComboBox *delay = view.delayPicker();
    delay->setFocus();
    // Alt+Down opens the popup list. Down then Return in the list picks the entry after "5
    // seconds", which the check below shows is 10.
    QTest::keyClick(delay, Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delay->view()->isVisible(); }));
    QTest::keyClick(delay->view(), Qt::Key_Down);
    QTest::keyClick(delay->view(), Qt::Key_Return);
    settle();
    answerDelayQuestion(&view, true);
    EXPECT_EQ(engine->selectedDelaySeconds(), 10);
    ASSERT_FALSE(view.delayRows()->isEnabled());
    // While the change runs, the focus must sit outside both the transcription controls and the
    // dump rows.
    QWidget *waiting = view.focusWidget();
    EXPECT_TRUE(waiting && !controls->isAncestorOf(waiting) &&
                !view.dumpRows()->isAncestorOf(waiting));
    advanceTo(T + 16.5);
    ASSERT_TRUE(view.delayRows()->isEnabled());
    // Once the rows are enabled again, the focus goes back to the delay picker.
    EXPECT_EQ(view.focusWidget(), delay);
}

// A wheel turned over a closed picker scrolls the page it sits in instead.
TEST_F(DelayViewsFixture, TheWheelOverAClosedPickerScrollsThePage) {
    // A 500 × 200 page is too short for the view, so the page can scroll; the assertion on the
    // bar's maximum makes sure of it.
    QScrollArea page;
    auto *view = new DumpDelayView(*engine, {}, timers);
    page.setWidget(view);
    page.setWidgetResizable(true);
    page.resize(500, 200);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QScrollBar *bar = page.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    const double delay = engine->selectedDelaySeconds();
    // A delta of -120 is one wheel notch toward the user. It moves the scroll bar down and leaves
    // the delay as it was.
    turnWheel(view->delayPicker(), -120);
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(engine->selectedDelaySeconds(), delay);
}

// The size of the captions on the camera takes the wheel only once its slider holds the
// focus: a turn over it without the focus scrolls the page instead.
TEST_F(DelayViewsFixture, TheCaptionSizeTakesTheWheelOnlyWithTheFocus) {
    // Video captions must be on for the caption size slider to exist.
    transcription().setVideoCaptions(true);
    QScrollArea page;
    auto *view = new DumpDelayView(*engine, {}, timers);
    page.setWidget(view);
    page.setWidgetResizable(true);
    page.resize(500, 200);
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    ASSERT_TRUE(view->transcriptionControls());
    // The reader passed in gives the stored font size, which a stray turn must leave unchanged.
    strayWheelTurns(view->transcriptionControls()->fontSizeControl()->slider(),
                    [&] { return double(transcription().storedCaptionFontSize()); });
}

TEST_F(DelayViewsFixture, TranscriptionOptionsAndCaptionSize) {
    engine->setDumpDelayEnabled(false);
    TranscriptionOptions options(*engine, timers);
    options.show();
    // With the dump delay off, the filter picker is disabled, but live transcription can still be
    // switched.
    EXPECT_FALSE(options.filterPicker()->isEnabled());
    EXPECT_TRUE(options.liveSwitch()->isEnabled());
    EXPECT_EQ(options.filterPicker()->currentText(), "No Filter");

    setDelay(3);
    EXPECT_TRUE(options.filterPicker()->isEnabled());
    // Picking a filter at a 3-second delay also turns live transcription on and raises the delay
    // to 5.
    choose(options.filterPicker(), "Bleep Audio");
    EXPECT_TRUE(options.liveSwitch()->isChecked());
    EXPECT_EQ(engine->selectedDelaySeconds(), 5);
    // Going back to "No Filter" keeps transcription on and does not lower the delay again.
    choose(options.filterPicker(), "No Filter");
    EXPECT_TRUE(options.liveSwitch()->isChecked());
    EXPECT_EQ(engine->selectedDelaySeconds(), 5);

    // Audio stopped: switching transcription on only says what it needs.
    options.liveSwitch()->click();
    // The switch was on, so two clicks turn it off and on again. With the audio stopped, that
    // leaves no worker and a status saying what is missing.
    options.liveSwitch()->click();
    EXPECT_TRUE(transcription().liveTranscription());
    EXPECT_EQ(transcription().status(), "Start program audio to transcribe");
    EXPECT_FALSE(transcription().hasWorker());

    CaptionFontSizeControl size(*engine);
    // Each pair is the value set and the size stored: 26.5 rounds up to 27, 26.4 down to 26, 500
    // caps at 128, and 2 rises to the floor of 8.
    const std::pair<double, int> cases[] = {{26.5, 27}, {26.4, 26}, {500, 128}, {2, 8}, {8, 8}};
    for (const auto &[value, stored] : cases) {
        size.setSliderValue(value);
        EXPECT_EQ(transcription().storedCaptionFontSize(), stored) << value;
    }
    size.setSliderValue(40);
    EXPECT_EQ(size.slider()->value(), 40);
    // The slider tells assistive technology its purpose and its value in pixels.
    QAccessibleInterface *slider = QAccessible::queryAccessibleInterface(size.slider());
    EXPECT_EQ(slider->text(QAccessible::Name), "Caption font size in pixels");
    EXPECT_EQ(slider->text(QAccessible::Value), "40 pixels");
}

TEST_F(DelayViewsFixture, TranscriptionControlsCaptionsRaiseTheDelay) {
    setDelay(3);
    TranscriptionControls controls(*engine, timers);
    controls.show();
    EXPECT_FALSE(controls.fontSizeControl()->isVisibleTo(&controls));
    // Switching captions on at a 3-second delay raises it to 5 and shows the font size control.
    // Switching them off hides it again.
    controls.captionsSwitch()->click();
    EXPECT_TRUE(transcription().videoCaptions());
    EXPECT_EQ(engine->selectedDelaySeconds(), 5);
    EXPECT_TRUE(controls.fontSizeControl()->isVisibleTo(&controls));
    controls.captionsSwitch()->click();
    EXPECT_FALSE(controls.fontSizeControl()->isVisibleTo(&controls));

    setDelay(10);
    controls.captionsSwitch()->click();
    // A 10-second delay is already above 5, so captions leave it at 10.
    EXPECT_EQ(engine->selectedDelaySeconds(), 10);
    transcription().setVideoCaptions(false);

    // Captions switched on elsewhere while the dump delay is off switch it on at 5 s.
    engine->setDumpDelayEnabled(false);
    EXPECT_FALSE(controls.filterGroup()->isEnabled());
    // Captions switched on while the dump delay is off turn it back on, at 5 seconds.
    transcription().setVideoCaptions(true);
    EXPECT_TRUE(engine->dumpDelayEnabled());
    EXPECT_EQ(engine->selectedDelaySeconds(), 5);

    choose(controls.censorPicker(), "Local Host");
    EXPECT_EQ(transcription().censorTarget(), ProgramTranscription::CensorTarget::host);
    choose(controls.clipPicker(), "Entire words");
    EXPECT_EQ(transcription().clipMode(), ProfanityClipMode::entire);
    controls.veryMildSwitch()->click();
    EXPECT_EQ(transcription().filterVeryMild(), controls.veryMildSwitch()->isChecked());

    QTest::mouseClick(controls.wordsButton(), Qt::LeftButton);
    ASSERT_NE(controls.wordsEditor(), nullptr);
    // The editor's count label shows the number of entries in the profanity list.
    EXPECT_EQ(controls.wordsEditor()->countLabel()->text(),
              QStringLiteral("%1 words").arg(transcription().profanityWords().entries().size()));
    // Rejecting the editor closes it without changes.
    controls.wordsEditor()->reject();
}

// Live transcription turned on without a usable speech model: the controls say so where it
// was turned on, and the note goes once the model loads.
TEST_F(DelayViewsFixture, TranscriptionControlsSayWhenTheModelCannotRun) {
    setDelay(5);
    TranscriptionControls controls(*engine, timers);
    controls.show();
    EXPECT_FALSE(controls.unavailableNote()->isVisibleTo(&controls));
    speech->loadError = QStringLiteral("The speech model could not be downloaded.");
    controls.options()->liveSwitch()->click();
    startBufferOnly();
    // The model loads asynchronously, so the test pumps events until transcription reports it
    // unavailable.
    ASSERT_TRUE(pumpUntil([&] { return transcription().unavailable(); }));
    EXPECT_TRUE(controls.unavailableNote()->isVisibleTo(&controls));
    EXPECT_EQ(controls.unavailableNote()->text(),
              "Transcription unavailable: The speech model could not be downloaded.");

    speech->loadError.reset();
    // update re-reads the engine state after the error is cleared, so the model is loaded again.
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return !transcription().unavailable(); }));
    EXPECT_FALSE(controls.unavailableNote()->isVisibleTo(&controls));
}

// The speaker part runs up to and includes the first colon, and the rest keeps its leading space.
// Later colons stay in the rest, and a line with no colon gives an empty speaker.
TEST(SpeakerTranscriptTextTest, SplitsAtTheFirstColon) {
    const struct {
        const char *text;
        const char *speaker;
        const char *rest;
    } cases[] = {
        {"Dana: hello: there", "Dana:", " hello: there"},
        {":starts", ":", "starts"},
        {"no colon", "", "no colon"},
    };
    for (const auto &c : cases) {
        const auto [speaker, rest] = SpeakerTranscriptText::split(QString::fromUtf8(c.text));
        EXPECT_EQ(speaker, c.speaker);
        EXPECT_EQ(rest, c.rest);
    }
    SpeakerTranscriptText line(QStringLiteral("<b>Eve</b>: a & b"));
    EXPECT_FALSE(line.text().contains("<b>")); // markup from a page stays text
    // The markup is escaped as entities, so the tags show as text rather than formatting.
    EXPECT_TRUE(line.text().contains("&lt;b&gt;Eve&lt;/b&gt;:"));
}

// What the label shows is the transcript as it stands: markup stays text, and the two
// spaces that join a caption's lines stay two.
TEST(SpeakerTranscriptTextTest, ShowsTheTextAsItStands) {
    for (const char *text : {"Output · Ann: one  Bob: two", "Output ·   three   spaces",
                             "Input · <b>Eve</b>: a & b <i>", "two\nlines"}) {
        SpeakerTranscriptText line(QString::fromUtf8(text));
        QTextDocument shown;
        // Rendering the label's text as HTML and reading back the plain text gives the original
        // line. That holds only if markup is escaped and runs of spaces and the newline are kept,
        // which plain HTML would otherwise collapse.
        shown.setHtml(line.text());
        EXPECT_EQ(shown.toPlainText(), QString::fromUtf8(text)) << text;
    }
}

} // namespace
