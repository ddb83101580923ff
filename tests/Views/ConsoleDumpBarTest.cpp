/*
 * Exercises ConsoleDumpBar against the engine, defaults store, transcription and fake timers that
 * DelayViewsFixture supplies, moving the fake clock with advanceTo and reading the bar's widgets
 * through its accessors. The tests cover the delay picker and its confirmation, the Dump button
 * and Ctrl+D, the waveform disclosure shared through a defaults key, how often the lanes repaint,
 * the filter and censor pickers, and the marker that sets how far back the next dump starts. A
 * picker takes a choice only from its open list, and the focus is kept off Dump so that a stray
 * Space dumps nothing.
 */
#include "Views/ConsoleDumpBar.h"

#include "DelayViewsFixture.h"
#include "ShownText.h"
#include "Views/DumpBarLane.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

class ConsoleDumpBarTest : public DelayViewsFixture {
protected:
    // Every bar is 900 wide at its own hint height, so the lane widths and marker positions are
    // the same in every run. Default Inputs give a bar with no configure action and so no filter
    // row.
    std::unique_ptr<ConsoleDumpBar> makeBar(ConsoleDumpBar::Inputs inputs = {}) {
        auto bar = std::make_unique<ConsoleDumpBar>(*engine, *defaults, std::move(inputs), timers);
        bar->resize(900, bar->sizeHint().height());
        return bar;
    }
    // Writes the shared setting directly rather than clicking, so bars that follow expandedKey
    // show their waveforms from the start.
    void expand() { defaults->setBoolean(ConsoleDumpBar::expandedKey, true); }
};

TEST_F(ConsoleDumpBarTest, DumpOffAndDelayChoices) {
    engine->setDumpDelayEnabled(false);
    auto bar = makeBar({.configureFilter = [] {}});
    expand();
    bar->show();
    // With dump off, the picker shows the one-second entry instead of the kept delay, Dump is
    // hidden and the filter mode is locked.
    EXPECT_EQ(bar->delayPicker()->currentText(), "1 sec (dump OFF)");
    EXPECT_FALSE(bar->dumpButton()->isVisibleTo(bar.get()));
    EXPECT_FALSE(bar->filterModePicker()->isEnabled());
    QStringList entries;
    for (int i = 0; i < bar->delayPicker()->count(); ++i)
        entries << bar->delayPicker()->itemText(i);
    EXPECT_EQ(entries, QStringList({"1 sec (dump OFF)", "3 seconds", "5 seconds", "10 seconds",
                                    "15 seconds", "30 seconds"}));

    // Nothing is buffered here, so the choice takes effect without the confirmation that later
    // tests answer, and it turns dump back on.
    choose(bar->delayPicker(), "10 seconds");
    EXPECT_TRUE(engine->dumpDelayEnabled());
    EXPECT_EQ(engine->selectedDelaySeconds(), 10);
    EXPECT_EQ(bar->delayPicker()->currentText(), "10 seconds");
    EXPECT_TRUE(bar->dumpButton()->isVisibleTo(bar.get()));
    EXPECT_TRUE(bar->filterModePicker()->isEnabled());

    choose(bar->delayPicker(), "1 sec (dump OFF)");
    EXPECT_FALSE(engine->dumpDelayEnabled());
    EXPECT_EQ(engine->selectedDelaySeconds(), 10); // kept for later
    EXPECT_EQ(bar->delayPicker()->currentText(), "1 sec (dump OFF)");
}

TEST_F(ConsoleDumpBarTest, StatusWhileTheDelayGrowsAndShrinks) {
    auto bar = makeBar({.configureFilter = [] {}});
    bar->show();
    startBufferOnly();
    // The buffer has run for 6 seconds at the old 5-second delay before the 10-second choice.
    advanceTo(T + 6);
    choose(bar->delayPicker(), "10 seconds");
    answerDelayQuestion(bar.get(), true);
    ASSERT_TRUE(engine->delayChangePending());
    EXPECT_FALSE(bar->delayPicker()->isEnabled());
    EXPECT_FALSE(bar->filterModePicker()->isEnabled());
    EXPECT_EQ(bar->statusLabel()->text(), "Adjusting buffer…");

    // The boundary is one old delay ahead; then the five added seconds count down.
    advanceTo(T + 10.9);
    EXPECT_EQ(bar->statusLabel()->text(), "Adjusting buffer…");
    QStringList seen;
    // Samples every half second from just past the boundary and keeps only changes of the status,
    // so each countdown step must appear exactly once and in order.
    for (double t = T + 11.05; t < T + 16; t += 0.5) {
        advanceTo(t);
        if (seen.isEmpty() || seen.last() != bar->statusLabel()->text())
            seen << bar->statusLabel()->text();
    }
    EXPECT_EQ(seen, QStringList({"Resuming in 5…", "Resuming in 4…", "Resuming in 3…",
                                 "Resuming in 2…", "Resuming in 1…"}));
    // Past T+16 the change is done: the status line is hidden and the picker is enabled again.
    advanceTo(T + 16.5);
    EXPECT_FALSE(engine->delayChangePending());
    EXPECT_FALSE(bar->statusLabel()->isVisibleTo(bar.get()));
    EXPECT_TRUE(bar->delayPicker()->isEnabled());

    // Shrinking the delay does not count down. It is queued as a cut.
    choose(bar->delayPicker(), "3 seconds");
    answerDelayQuestion(bar.get(), true);
    ASSERT_TRUE(engine->delayChangePending());
    EXPECT_EQ(bar->statusLabel()->text(), "Buffer cut queued");
}

TEST_F(ConsoleDumpBarTest, DumpButtonErrorLineAndHints) {
    auto bar = makeBar();
    bar->show();
    EXPECT_TRUE(bar->dumpButton()->isVisibleTo(bar.get()));
    EXPECT_FALSE(bar->dumpButton()->isEnabled()); // program audio stopped
    EXPECT_EQ(bar->dumpButton()->text(), "Dump (Ctrl+D)");
    EXPECT_EQ(bar->dumpButton()->toolTip(), "Dump caller audio");
    EXPECT_FALSE(bar->waveformArea()->isVisibleTo(bar.get()));
    EXPECT_EQ(bar->disclosureButton()->accessibleDescription(), "Show audio waveforms");
    // Collapsed, the bar refreshes every 0.1 s. Once expanded below, the period drops to 1/15 s.
    EXPECT_DOUBLE_EQ(bar->refreshPeriod(), 0.1);

    bar->setIncludeVideo(true);
    EXPECT_EQ(bar->dumpButton()->toolTip(), "Dump caller audio and video");

    // The disclosure writes the shared setting; a second bar follows it.
    auto other = makeBar();
    other->show();
    // Only the first bar is clicked. The second bar's waveforms and description follow the key it
    // wrote.
    QTest::mouseClick(bar->disclosureButton(), Qt::LeftButton);
    EXPECT_EQ(defaults->boolean(ConsoleDumpBar::expandedKey), true);
    EXPECT_TRUE(other->waveformArea()->isVisibleTo(other.get()));
    EXPECT_EQ(other->disclosureButton()->accessibleDescription(), "Hide audio waveforms");
    EXPECT_DOUBLE_EQ(bar->refreshPeriod(), 1.0 / 15);
    // With the waveforms shown, the error line reports the engine's state and then follows
    // setError.
    EXPECT_EQ(bar->errorLabel()->text(), "No program audio is being captured.");
    engine->setError(QStringLiteral("Varnow Audio Mix is unavailable."));
    EXPECT_EQ(bar->errorLabel()->text(), "Varnow Audio Mix is unavailable.");
    EXPECT_FALSE(bar->filterRow()->isVisibleTo(bar.get())); // no configure action
}

// Counts the paints a widget receives.
struct PaintCounter : QObject {
    int paints = 0;
    // Returns false, so the paint still reaches the widget; the filter only counts.
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST_F(ConsoleDumpBarTest, LanesRepaintOnlyWhenWhatTheyShowChangesAtMost15TimesASecond) {
    auto bar = makeBar();
    expand();
    bar->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
    PaintCounter lane, rest;
    // The callers' strip is watched for lane repaints, and the Dump button as a sample of the rest
    // of the bar.
    bar->callersLane()->strip()->installEventFilter(&lane);
    bar->dumpButton()->installEventFilter(&rest);
    // Paints over seconds of the host clock, the event loop run 60 times a second; the
    // callers speak as the page writes, close to now.
    bool speaking = false;
    // Runs pending events and clears both counters first. It then steps the fake clock in 1/60 s
    // ticks up to now plus seconds, writing a 0.3 level for index 2 over each tick while speaking
    // and running the event loop after every step. The 1e-9 keeps the last tick despite float
    // drift.
    const auto paintsOver = [&](double seconds) {
        QCoreApplication::processEvents();
        lane.paints = rest.paints = 0;
        const double end = now() + seconds;
        for (double t = now() + 1.0 / 60; t <= end + 1e-9; t += 1.0 / 60) {
            if (speaking)
                writeLevel(2, t - 1.0 / 60, t, 0.3f);
            advanceTo(t);
            QCoreApplication::processEvents();
        }
    };

    // Program audio stopped: nothing on the lanes moves, so nothing repaints.
    paintsOver(1);
    EXPECT_EQ(lane.paints, 0);
    EXPECT_EQ(rest.paints, 0);

    // The callers speak: their lane moves at most 15 times a second, the rest of the bar
    // (and with it the window) stays as it is.
    startBufferOnly();
    speaking = true;
    // The first half second lets the lane get moving and is not counted. Over the 2 counted
    // seconds, at most 15 paints a second gives about 30, and the bounds accept 20 to 31.
    paintsOver(0.5);
    paintsOver(2);
    EXPECT_GE(lane.paints, 20);
    EXPECT_LE(lane.paints, 31);
    EXPECT_EQ(rest.paints, 0);
    // The picture holds bars, so the repaints drew real levels.
    EXPECT_FALSE(bar->callersLane()->picture().bars.isEmpty());
}

TEST_F(ConsoleDumpBarTest, CtrlDDumpsTheCallersFromAnywhereInTheActiveWindow) {
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *bar = new ConsoleDumpBar(*engine, *defaults, {}, timers);
    column->addWidget(bar);
    auto *page = new QLineEdit; // stands in for the console page, which has the focus
    column->addWidget(page);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The focus is on the line edit, not on the bar, so the dump has to be reached from whatever
    // holds the focus in the active window.
    page->setFocus();

    QTest::keyClick(page, Qt::Key_D, Qt::ControlModifier); // program audio stopped: nothing
    EXPECT_TRUE(engine->dumpRegions().isEmpty());

    startBufferOnly();
    advanceTo(T + 4);
    QTest::keyClick(page, Qt::Key_D, Qt::ControlModifier);
    // One key press makes exactly one caller dump and no host dump.
    ASSERT_EQ(engine->dumpRegions().size(), 1);
    EXPECT_TRUE(engine->hostDumpRegions().isEmpty());
    // The dump ends at the current time, T+4.
    EXPECT_DOUBLE_EQ(engine->dumpRegions().first().upper, T + 4);
    EXPECT_NEAR(engine->dumpRegions().first().lower, T + 1, 1e-3); // 3-second dump

    // With dump off, Ctrl+D adds nothing, so the count stays at one.
    engine->setDumpDelayEnabled(false);
    advanceTo(T + 8);
    QTest::keyClick(page, Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(engine->dumpRegions().size(), 1);
}

// A live choice is made only from the open list: keys and wheel turns on a closed picker
// change nothing on air, and never leave the focus on Dump for the host's next Space.
TEST_F(ConsoleDumpBarTest, KeysAndTheWheelOnAClosedPickerChangeNothing) {
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *bar = new ConsoleDumpBar(*engine, *defaults, {.configureFilter = [] {}}, timers);
    column->addWidget(bar);
    expand();
    setDelay(5);
    transcription().setFilterMode(ProgramTranscription::FilterMode::audio, *engine);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    startBufferOnly();
    advanceTo(T + 6);

    // Takes a snapshot of everything a stray gesture could change on air: the delay, the dump
    // switch, the filter mode and the censor target. Strings make a mismatch print readably.
    const auto onAir = [&] {
        return QStringList{QString::number(engine->selectedDelaySeconds()),
                           QString::number(engine->dumpDelayEnabled()),
                           QString::number(int(transcription().filterMode())),
                           QString::number(int(transcription().censorTarget()))};
    };
    const QStringList before = onAir();
    for (QComboBox *picker : {bar->delayPicker(), bar->filterModePicker(), bar->censorPicker()}) {
        SCOPED_TRACE(picker->accessibleName().toStdString());
        // Each picker has to be shown and usable first, or the stray gestures would prove nothing.
        ASSERT_TRUE(picker->isVisible() && picker->isEnabled());
        strayGestures(picker, [&] {
            EXPECT_EQ(onAir(), before);
            EXPECT_FALSE(engine->delayChangePending());
            EXPECT_NE(window.focusWidget(), bar->dumpButton());
        });
    }
    // No gesture on any of the three pickers made a dump either.
    EXPECT_TRUE(engine->dumpRegions().isEmpty());
}

// Space opens the list; a choice taken from it changes the delay. While the change runs the
// disabled picker hands its focus to the harmless disclosure, and gets it back after.
TEST_F(ConsoleDumpBarTest, AChoiceFromTheOpenListChangesTheDelayAndTheFocusStaysOffDump) {
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *bar = new ConsoleDumpBar(*engine, *defaults, {}, timers);
    column->addWidget(bar);
    setDelay(5);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    startBufferOnly();
    advanceTo(T + 6);

    QComboBox *picker = bar->delayPicker();
    picker->setFocus();
    // Space opens the list. Down then Return takes the entry after 5 seconds, which is 10 seconds.
    QTest::keyClick(picker, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->view()->isVisible(); }));
    QTest::keyClick(picker->view(), Qt::Key_Down);
    QTest::keyClick(picker->view(), Qt::Key_Return);
    settle();
    EXPECT_EQ(engine->selectedDelaySeconds(), 5); // on air: asked first
    // Confirming applies 10 seconds and starts the growing change, which disables the picker.
    answerDelayQuestion(&window, true);
    EXPECT_EQ(engine->selectedDelaySeconds(), 10);
    ASSERT_TRUE(engine->delayChangePending());
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(window.focusWidget(), bar->disclosureButton());

    // The host's next Space only opens or closes the waveforms; nothing is dumped.
    QTest::keyClick(window.focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(engine->dumpRegions().isEmpty());

    // Answered at T+6 with a 5-second old delay, the change is over by T+16 as in the status test,
    // and the picker gets the focus back.
    advanceTo(T + 16.5);
    ASSERT_FALSE(engine->delayChangePending());
    EXPECT_TRUE(picker->isEnabled());
    EXPECT_EQ(window.focusWidget(), picker);
}

// Beside the profanity filter the console says why transcription cannot run, in the same
// words as Delay & Transcribe; the preview's bar, without the filter row, leaves it to its
// window.
TEST_F(ConsoleDumpBarTest, TheFilterRowSaysWhyTranscriptionCannotRun) {
    speech->loadError = QStringLiteral("The speech model could not be downloaded.");
    auto bar = makeBar({.configureFilter = [] {}});
    expand();
    bar->show();
    ASSERT_TRUE(bar->transcriptionNote());
    // The note stays hidden while nothing needs transcription.
    EXPECT_FALSE(bar->transcriptionNote()->isVisibleTo(bar.get()));
    setDelay(5);
    transcription().setFilterMode(ProgramTranscription::FilterMode::audio, *engine);
    startBufferOnly();
    ASSERT_TRUE(pumpUntil([&] { return transcription().unavailable(); }));
    EXPECT_TRUE(bar->transcriptionNote()->isVisibleTo(bar.get()));
    EXPECT_EQ(bar->transcriptionNote()->text(),
              "Transcription unavailable: The speech model could not be downloaded.");
    // A host-only, always-expanded bar has no filter row and creates no note at all.
    EXPECT_EQ(makeBar({.alwaysExpanded = true, .hostOnly = true})->transcriptionNote(), nullptr);

    // Clearing the load error and updating transcription lets it recover, and the note hides
    // again.
    speech->loadError.reset();
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return !transcription().unavailable(); }));
    EXPECT_FALSE(bar->transcriptionNote()->isVisibleTo(bar.get()));
}

TEST_F(ConsoleDumpBarTest, PreviewBarServesTheHostOnly) {
    auto bar = makeBar({.alwaysExpanded = true, .hostOnly = true});
    bar->show();
    startBufferOnly();
    advanceTo(T + 6);

    // The preview bar is always expanded. Clicking the disclosure writes nothing to the shared
    // key, and the arrow and description keep their collapsed form.
    QTest::mouseClick(bar->disclosureButton(), Qt::LeftButton);
    EXPECT_FALSE(defaults->contains(ConsoleDumpBar::expandedKey));
    EXPECT_EQ(bar->disclosureButton()->arrowType(), Qt::DownArrow);
    EXPECT_EQ(bar->disclosureButton()->accessibleDescription(), "Show audio waveforms");
    EXPECT_TRUE(bar->waveformArea()->isVisibleTo(bar.get()));
    EXPECT_FALSE(bar->filterRow()->isVisibleTo(bar.get()));
    // Only the host lane, with its marker, serves the preview.
    EXPECT_FALSE(bar->callersLane()->isVisibleTo(bar.get()));
    EXPECT_TRUE(bar->hostLane()->marker()->isVisibleTo(bar.get()));
    EXPECT_EQ(bar->dumpButton()->toolTip(),
              "Dump my buffered audio and optionally pixelate my video");

    transcription().setPixelateCaller(true);
    // With pixelation on, a dump from the preview is a host dump only. It covers T+3 to T+6, a
    // 3-second dump ending at T+6, so host video at T+4 is censored.
    QTest::mouseClick(bar->dumpButton(), Qt::LeftButton);
    ASSERT_EQ(engine->hostDumpRegions().size(), 1);
    EXPECT_TRUE(engine->dumpRegions().isEmpty());
    EXPECT_TRUE(engine->censorsHostVideo(T + 4));
}

TEST_F(ConsoleDumpBarTest, FilterRowAndCensorPicker) {
    int configured = 0;
    auto bar = makeBar({.configureFilter = [&] { ++configured; }});
    expand();
    bar->show();
    setDelay(3);
    EXPECT_TRUE(bar->filterRow()->isVisibleTo(bar.get()));
    EXPECT_EQ(bar->filterModePicker()->currentText(), "Disabled");
    EXPECT_FALSE(bar->censorPicker()->isVisibleTo(bar.get()));

    choose(bar->filterModePicker(), "Audio + Video");
    EXPECT_TRUE(transcription().filterProfanity());
    EXPECT_TRUE(transcription().pixelateCaller());
    EXPECT_TRUE(transcription().liveTranscription());
    // Turning the filter on raised the 3-second delay to 5.
    EXPECT_EQ(engine->selectedDelaySeconds(), 5);
    EXPECT_EQ(bar->filterModePicker()->currentText(), "Audio + Video");
    ASSERT_TRUE(bar->censorPicker()->isVisibleTo(bar.get()));

    choose(bar->censorPicker(), "Everyone");
    EXPECT_EQ(transcription().censorTarget(), ProgramTranscription::CensorTarget::everyone);
    // A change made on the model side updates the picker, which names the host target Local Host.
    transcription().setCensorTarget(ProgramTranscription::CensorTarget::host);
    EXPECT_EQ(bar->censorPicker()->currentText(), "Local Host");

    // Dump off disables the censor picker but keeps the filter mode shown.
    engine->setDumpDelayEnabled(false);
    EXPECT_FALSE(bar->censorPicker()->isEnabled());
    EXPECT_EQ(bar->filterModePicker()->currentText(), "Audio + Video");
    QTest::mouseClick(bar->configureButton(), Qt::LeftButton);
    EXPECT_EQ(configured, 1);
}

TEST_F(ConsoleDumpBarTest, MarkerDragAndAccessibleAdjustment) {
    expand();
    auto bar = makeBar();
    bar->show();
    startBufferOnly();
    advanceTo(T + 6);
    DumpBarLane *callers = bar->callersLane();
    EXPECT_FALSE(bar->hostLane()->marker()->isVisibleTo(bar.get()));
    ASSERT_TRUE(callers->marker()->isVisibleTo(bar.get()));
    // The default dump duration of 3 seconds places the marker 3 seconds back.
    ASSERT_EQ(callers->markerBack(), 3.0);

    QAccessibleInterface *handle = QAccessible::queryAccessibleInterface(callers->marker());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->text(QAccessible::Name), "Next dump start");
    EXPECT_EQ(handle->text(QAccessible::Value), "3.0 seconds back");
    ASSERT_NE(handle->actionInterface(), nullptr);
    // The accessible increase action lengthens the dump by one second and moves the marker back
    // with it.
    handle->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(engine->dumpDuration(), 4);
    EXPECT_EQ(handle->text(QAccessible::Value), "4.0 seconds back");
    // From 4, five more steps would reach 9, but they stop at 5.
    for (int i = 0; i < 5; ++i)
        handle->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(engine->dumpDuration(), 5); // never beyond the delay

    // A real drag: pressed on the handle, moved past the right end, released.
    QWidget *marker = callers->marker();
    const QPointF local(10, 10);
    const QPointF global = marker->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(marker, &press);
    // Pressing on the handle records the duration the drag started from.
    EXPECT_EQ(bar->dragStartDuration(), 5.0);
    // Moving 2000 px to the right, far past the strip's end, gives a later start and the shortest
    // dump, 1 second.
    QMouseEvent move(QEvent::MouseMove, local + QPointF(2000, 0), global + QPointF(2000, 0),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(marker, &move);
    EXPECT_EQ(engine->dumpDuration(), 1);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(marker, &release);
    // Release ends the drag and clears its start. The marker stays at the duration the drag left.
    EXPECT_FALSE(bar->dragStartDuration().has_value());
    EXPECT_EQ(callers->markerBack(), 1.0);

    // A tiny strip still keeps the marker inside.
    bar->resize(260, bar->height());
    bar->refresh();
    EXPECT_GE(marker->geometry().center().x(), 0);
    EXPECT_LE(marker->geometry().right(), callers->strip()->width() + 10);

    // Dump off hides the marker.
    engine->setDumpDelayEnabled(false);
    EXPECT_FALSE(callers->marker()->isVisibleTo(bar.get()));
}

// Time runs to the right on the lane: an arrow moves the marker the way it points (Up as Right),
// and a wheel notch while it holds the focus as the matching arrow (up or to the right moves it
// right, to a later start and a shorter dump); without the focus the wheel leaves it.
TEST_F(ConsoleDumpBarTest, MarkerMovesTheWayItsArrowOrTurnPoints) {
    expand();
    auto bar = makeBar();
    bar->show();
    bar->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(bar.get()));
    startBufferOnly();
    advanceTo(T + 6);
    DumpBarLane *callers = bar->callersLane();
    QWidget *marker = callers->marker();
    ASSERT_TRUE(marker->isVisibleTo(bar.get()));
    // In each row, Key_unknown means a wheel delta in eighths of a degree, where 120 is one notch.
    // A horizontal delta of -120 counts as a turn to the right. A move of +1 means a dump one
    // second shorter and a marker further right.
    const struct {
        const char *what;
        Qt::Key key; // Qt::Key_unknown: a wheel notch
        QPoint turn;
        bool focused;
        int moves; // 1: right (one second less), -1: left, 0: stays
    } gestures[] = {
        {"Right", Qt::Key_Right, {}, true, 1},
        {"Left", Qt::Key_Left, {}, true, -1},
        {"Up", Qt::Key_Up, {}, true, 1},
        {"Down", Qt::Key_Down, {}, true, -1},
        {"wheel up", Qt::Key_unknown, {0, 120}, true, 1},
        {"wheel down", Qt::Key_unknown, {0, -120}, true, -1},
        {"wheel to the right", Qt::Key_unknown, {-120, 0}, true, 1},
        {"wheel to the left", Qt::Key_unknown, {120, 0}, true, -1},
        {"wheel up, unfocused", Qt::Key_unknown, {0, 120}, false, 0},
        {"wheel to the right, unfocused", Qt::Key_unknown, {-120, 0}, false, 0},
    };
    for (const auto &g : gestures) {
        SCOPED_TRACE(g.what);
        // Each gesture starts from a 3-second dump, so the expected duration is 3 minus the move;
        // Left, for example, gives 4.
        engine->setDumpDuration(3);
        bar->refresh();
        ASSERT_EQ(callers->markerBack(), 3.0);
        if (g.focused)
            marker->setFocus(Qt::TabFocusReason);
        else
            bar->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(marker->hasFocus(), g.focused);
        const int x = marker->geometry().center().x();
        if (g.key == Qt::Key_unknown) {
            const QPointF at = marker->rect().center();
            QWheelEvent turn(at, marker->mapToGlobal(at), {}, g.turn, Qt::NoButton,
                             Qt::NoModifier, Qt::NoScrollPhase, false);
            // The event is marked spontaneous so it is handled as if it came from the windowing
            // system. notify then delivers it straight to the marker.
            QSpontaneKeyEvent::setSpontaneous(&turn);
            qApp->notify(marker, &turn);
        } else {
            QTest::keyClick(marker, g.key);
        }
        bar->refresh();
        EXPECT_EQ(engine->dumpDuration(), 3 - g.moves);
        const int now = marker->geometry().center().x();
        // The marker's centre must move the same way as the duration changed, or stay put when it
        // did not change.
        if (g.moves > 0)
            EXPECT_GT(now, x);
        else if (g.moves < 0)
            EXPECT_LT(now, x);
        else
            EXPECT_EQ(now, x);
    }
}

TEST_F(ConsoleDumpBarTest, LaneTooltipNamesTheCensoredSpeakers) {
    expand();
    auto bar = makeBar();
    bar->show();
    startBufferOnly();
    advanceTo(T + 6);
    // A censor recorded for index 2 lands on the callers lane, and one for index 0 on the host
    // lane.
    engine->recordCensor(2, T + 4, T + 4.5, false);
    bar->refresh();
    EXPECT_EQ(shownRichText(bar->callersLane()->strip()->toolTip()), "Censored: Callers");
    EXPECT_EQ(bar->hostLane()->strip()->toolTip(), QString());
    engine->recordCensor(0, T + 5, T + 5.5, false);
    bar->refresh();
    EXPECT_EQ(shownRichText(bar->hostLane()->strip()->toolTip()), "Censored: Local Host");

    // A participant's name is shown as it stands, one name a line.
    const QByteArray chunk(480 * int(sizeof(float)), '\0');
    ASSERT_TRUE(engine->videoParticipants().receive("p", "<b>Eve</b> & <i>Al</i>", false, chunk,
                                                    T + 5, engine->audio()));
    // Index 3 is that participant, listed by name before the callers line. The name keeps its tags
    // in the shown text, so markup in a name is not rendered.
    engine->recordCensor(3, T + 5, T + 5.5, false);
    bar->refresh();
    EXPECT_EQ(shownRichText(bar->callersLane()->strip()->toolTip()),
              "Censored: <b>Eve</b> & <i>Al</i>\nCensored: Callers");
}

} // namespace
