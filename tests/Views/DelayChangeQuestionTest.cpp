#include "DelayViewsFixture.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/DumpDelayView.h"

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The places where the host changes the program delay, side by side: the delay settings with
// local transcription, and the console's bar with its filter row.
class DelayChangeQuestionTest : public DelayViewsFixture {
protected:
    std::unique_ptr<QWidget> page;

    void TearDown() override {
        page.reset();
        DelayViewsFixture::TearDown();
    }

    // A fresh engine and page from stored defaults: the dump delay on or off at a selected
    // delay, program audio running (or not), no change pending.
    void start(bool dumpDelay, double selected, bool live) {
        page.reset();
        if (engine && engine->audioRunning())
            stop();
        engine.reset();
        defaults = UserDefaults::inMemory();
        defaults->setBoolean(ConsoleDumpBar::expandedKey, true);
        createEngine();
        setDelay(selected);
        engine->setDumpDelayEnabled(dumpDelay);
        if (live) {
            startBufferOnly();
            advanceTo(now() + 40);
            ASSERT_FALSE(engine->delayChangePending());
        }
        page = std::make_unique<QWidget>();
        auto *column = new QVBoxLayout(page.get());
        column->addWidget(new DumpDelayView(*engine, {}, timers));
        column->addWidget(
            new ConsoleDumpBar(*engine, *defaults, {.configureFilter = [] {}}, timers));
        page->show();
    }

    // What is on air of the delay: the settings and the delay the output will play.
    QString delayOnAir() const {
        return QStringLiteral("on %1, selected %2, plays %3, pending %4")
            .arg(engine->dumpDelayEnabled())
            .arg(engine->selectedDelaySeconds())
            .arg(engine->playbackDelay(now() + 60))
            .arg(engine->delayChangePending());
    }

    // What the page's switches and pickers show.
    QString shown() const {
        QString text;
        for (QCheckBox *box : page->findChildren<QCheckBox *>())
            text += box->isChecked() ? u'1' : u'0';
        for (QComboBox *picker : page->findChildren<QComboBox *>())
            text += QStringLiteral(" %1").arg(picker->currentIndex());
        return text;
    }

    QCheckBox *box(const QString &text) const {
        for (QCheckBox *box : page->findChildren<QCheckBox *>())
            if (box->text() == text)
                return box;
        return nullptr;
    }

    struct Gesture {
        QString what;
        std::function<void()> make;
    };
    // Every click and every other choice the page offers from its enabled controls, found by
    // walking it; each gesture finds its control again by its place, so it acts on a new page.
    std::vector<Gesture> gestures() const {
        std::vector<Gesture> found;
        const auto boxes = page->findChildren<QCheckBox *>();
        for (qsizetype i = 0; i < boxes.size(); ++i)
            if (boxes[i]->isVisible() && boxes[i]->isEnabled())
                found.push_back({boxes[i]->text(),
                                 [this, i] { page->findChildren<QCheckBox *>()[i]->click(); }});
        const auto pickers = page->findChildren<QComboBox *>();
        for (qsizetype i = 0; i < pickers.size(); ++i) {
            QComboBox *picker = pickers[i];
            if (!picker->isVisible() || !picker->isEnabled())
                continue;
            for (int entry = 0; entry < picker->count(); ++entry)
                if (entry != picker->currentIndex())
                    found.push_back(
                        {QStringLiteral("picker %1 → %2").arg(i).arg(picker->itemText(entry)),
                         [this, i, entry] {
                             QComboBox *chosen = page->findChildren<QComboBox *>()[i];
                             chosen->setCurrentIndex(entry);
                             emit chosen->activated(entry);
                         }});
        }
        return found;
    }
};

// Walking every switch and every picker entry while program audio plays: none changes the
// delay without asking first; Cancel leaves the delay and what the controls show; the
// action makes the change.
TEST_F(DelayChangeQuestionTest, EveryChangeOfDelayWhileLiveAsksFirst) {
    QStringList asked;
    for (const auto &[dumpDelay, selected] : {std::pair{true, 3.0}, std::pair{false, 10.0}}) {
        start(dumpDelay, selected, true);
        const size_t count = gestures().size();
        for (size_t g = 0; g < count; ++g) {
            for (bool agree : {false, true}) {
                start(dumpDelay, selected, true);
                const Gesture gesture = gestures()[g];
                SCOPED_TRACE(QStringLiteral("dump delay %1 at %2 s: %3, %4")
                                 .arg(dumpDelay)
                                 .arg(selected)
                                 .arg(gesture.what, agree ? "agreed" : "cancelled")
                                 .toStdString());
                const QString before = delayOnAir();
                const QString shownBefore = shown();
                gesture.make();
                settle();
                EXPECT_EQ(delayOnAir(), before) << "the delay changed before any answer";
                if (!delayQuestion(page.get()))
                    break;
                answerDelayQuestion(page.get(), agree);
                if (agree) {
                    EXPECT_TRUE(engine->delayChangePending());
                    asked << gesture.what;
                } else {
                    EXPECT_EQ(delayOnAir(), before);
                    EXPECT_EQ(shown(), shownBefore);
                }
            }
        }
    }
    // Among them the switches, the delay pickers of both places and the filter pickers.
    for (const char *control : {"Enable Dump Delay", "Add captions to buffered video output",
                                " → 10 seconds", " → 1 sec (dump OFF)", " → Bleep Audio"})
        EXPECT_TRUE(std::any_of(
            asked.begin(), asked.end(),
            [&](const QString &what) { return what.endsWith(QString::fromUtf8(control)); }))
            << control << "\n"
            << asked.join('\n').toStdString();
}

// The question says plainly what the change costs on air, from the engine's own numbers; it
// is asked only while the program plays, and the box shows the engine's state throughout.
TEST_F(DelayChangeQuestionTest, TheQuestionSaysWhatTheChangeCosts) {
    const struct Case {
        bool dumpDelay;
        double selected;
        const char *control;
        const char *question;
        const char *consequence;
        double after;
    } cases[] = {
        {false, 10, "Enable Dump Delay", "Raise the program delay from 1 second to 10 seconds now?",
         "In about 1 s the program goes silent for about 9 s, with countdown beeps, while the "
         "longer delay fills.",
         10},
        {false, 5, "Enable Dump Delay", "Raise the program delay from 1 second to 5 seconds now?",
         "In about 1 s the program goes silent for about 4 s, with countdown beeps, while the "
         "longer delay fills.",
         5},
        {true, 10, "Enable Dump Delay", "Cut the program delay from 10 seconds to 1 second now?",
         "What is said in the next 9 s never goes out, and after that the next words go out "
         "with only 1 s to dump.",
         1},
        {true, 3, "Add captions to buffered video output",
         "Raise the program delay from 3 seconds to 5 seconds now?",
         "In about 3 s the program goes silent for about 2 s, with countdown beeps, while the "
         "longer delay fills.",
         5},
    };
    for (const Case &c : cases) {
        for (bool live : {true, false}) {
            SCOPED_TRACE(QStringLiteral("%1 from %2 at %3 s, %4")
                             .arg(c.control)
                             .arg(c.dumpDelay)
                             .arg(c.selected)
                             .arg(live ? "live" : "stopped")
                             .toStdString());
            start(c.dumpDelay, c.selected, live);
            QCheckBox *control = box(QString::fromUtf8(c.control));
            ASSERT_TRUE(control && control->isEnabled());
            const bool was = control->isChecked();
            const QString before = delayOnAir();
            control->click();
            settle();
            if (!live) {
                EXPECT_FALSE(delayQuestion(page.get()));
                EXPECT_NE(control->isChecked(), was);
                EXPECT_EQ(engine->playbackDelay(now()), c.after);
                continue;
            }
            QMessageBox *question = delayQuestion(page.get());
            ASSERT_TRUE(question);
            EXPECT_EQ(question->text(), QString::fromUtf8(c.question));
            EXPECT_EQ(question->informativeText(), QString::fromUtf8(c.consequence));
            EXPECT_EQ(static_cast<QAbstractButton *>(question->defaultButton()),
                      question->button(QMessageBox::Cancel));
            EXPECT_EQ(control->isChecked(), was);
            answerDelayQuestion(page.get(), false);
            EXPECT_EQ(control->isChecked(), was);
            EXPECT_EQ(delayOnAir(), before);

            control->click();
            settle();
            answerDelayQuestion(page.get(), true);
            EXPECT_NE(control->isChecked(), was);
            EXPECT_TRUE(engine->delayChangePending());
            EXPECT_EQ(engine->playbackDelay(now() + 60), c.after);
        }
    }
}

} // namespace
