#include "Models/ProfanityWordsList.h"
#include "Models/ProgramEngineAssembly.h"
#include "Models/ProgramSessions.h"
#include "Models/ProgramTranscription.h"
#include "Models/StudioModel.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Speech/FakeSpeechEngine.h"
#include "Services/PreviewAudioMonitor.h"
#include "ShowFlowFixture.h"
#include "StrayGestures.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/DumpDelayPreviewView.h"
#include "Views/DumpDelayView.h"
#include "Views/HostConnectionBar.h"
#include "Views/HostVideoWindowView.h"
#include "Views/MainToolbar.h"
#include "Views/OnAir.h"
#include "Views/ProfanityWordsListView.h"
#include "Views/ScreenerConnectionWindow.h"
#include "Views/ScreenerSetupView.h"
#include "Views/VideoSetupView.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSpinBox>
#include <QTabWidget>
#include <cmath>
#include <functional>
#include <iostream>
#include <optional>

// Every window the host can have open while live, walked control by control: each control it
// finds gets the stray gestures and is judged by what is on air (and what the computer itself
// plays) before and after, whatever it was declared as; each control declared as asking is
// pressed and must ask before anything on air changes. The controls come from the windows
// themselves: a new one is covered as it is added.
namespace OnAir {
// What differs reads as words in a failure.
void PrintTo(const State &state, std::ostream *out) {
    *out << state.describe().toStdString();
}
} // namespace OnAir

namespace {

struct Gesture {
    const char *what;
    Qt::Key key; // Qt::Key_unknown: a wheel turn or a click
    int wheel;   // vertical angle delta
    bool focused = true;
    int sideways = 0;                      // horizontal angle delta; negative: to the right
    Qt::MouseButton button = Qt::NoButton; // a click
    bool farEnd = false;                   // the click lands near the control's end

    bool click() const { return button != Qt::NoButton; }
    bool turn() const { return key == Qt::Key_unknown && !click(); }
};

// Arrows, Home/End/Page keys, letters and digits, Space and Return (where they do not press a
// button), the wheel up, down and sideways with and without the focus, and a click of each
// button near either end with and without the focus.
const Gesture strayKeysAndTurns[] = {
    {"Up", Qt::Key_Up, 0},
    {"Down", Qt::Key_Down, 0},
    {"Left", Qt::Key_Left, 0},
    {"Right", Qt::Key_Right, 0},
    {"Home", Qt::Key_Home, 0},
    {"End", Qt::Key_End, 0},
    {"Page Up", Qt::Key_PageUp, 0},
    {"Page Down", Qt::Key_PageDown, 0},
    {"typed a", Qt::Key_A, 0},
    {"typed m", Qt::Key_M, 0},
    {"typed s", Qt::Key_S, 0},
    {"typed 1", Qt::Key_1, 0},
    {"Space", Qt::Key_Space, 0},
    {"Return", Qt::Key_Return, 0},
    {"wheel down, focused", Qt::Key_unknown, -120},
    {"wheel up, focused", Qt::Key_unknown, 120},
    {"wheel right, focused", Qt::Key_unknown, 0, true, -120},
    {"wheel left, focused", Qt::Key_unknown, 0, true, 120},
    {"wheel down, unfocused", Qt::Key_unknown, -120, false},
    {"wheel up, unfocused", Qt::Key_unknown, 120, false},
    {"wheel right, unfocused", Qt::Key_unknown, 0, false, -120},
    {"wheel left, unfocused", Qt::Key_unknown, 0, false, 120},
    {"left click at the start, focused", Qt::Key_unknown, 0, true, 0, Qt::LeftButton},
    {"left click at the end, focused", Qt::Key_unknown, 0, true, 0, Qt::LeftButton, true},
    {"middle click at the start, focused", Qt::Key_unknown, 0, true, 0, Qt::MiddleButton},
    {"middle click at the end, focused", Qt::Key_unknown, 0, true, 0, Qt::MiddleButton, true},
    {"right click at the start, focused", Qt::Key_unknown, 0, true, 0, Qt::RightButton},
    {"right click at the end, focused", Qt::Key_unknown, 0, true, 0, Qt::RightButton, true},
    {"left click at the start, unfocused", Qt::Key_unknown, 0, false, 0, Qt::LeftButton},
    {"left click at the end, unfocused", Qt::Key_unknown, 0, false, 0, Qt::LeftButton, true},
    {"middle click at the start, unfocused", Qt::Key_unknown, 0, false, 0, Qt::MiddleButton},
    {"middle click at the end, unfocused", Qt::Key_unknown, 0, false, 0, Qt::MiddleButton, true},
    {"right click at the start, unfocused", Qt::Key_unknown, 0, false, 0, Qt::RightButton},
    {"right click at the end, unfocused", Qt::Key_unknown, 0, false, 0, Qt::RightButton, true},
};

// A turn of the wheel over the middle of `control`, as from a mouse; `sideways` as a tilt of
// the wheel or a touchpad's sideways swipe.
void turnWheel(QWidget *control, int angle, int sideways) {
    if (!sideways) {
        ::turnWheel(control, angle);
        return;
    }
    const QPointF at = control->rect().center();
    QWheelEvent turn(at, control->mapToGlobal(at), {}, QPoint(sideways, 0), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&turn);
    qApp->notify(control, &turn);
}

// Near the start or the end of the control along its longer side, in the middle across: a
// slider's ends, a spin box's text or its arrows.
QPoint clickPoint(const QWidget *control, bool farEnd) {
    const QRect r = control->rect();
    const int inset = 3;
    if (r.width() >= r.height())
        return {farEnd ? r.right() - inset : r.left() + inset, r.center().y()};
    return {r.center().x(), farEnd ? r.bottom() - inset : r.top() + inset};
}

QString describe(const QWidget *control) {
    QString text;
    if (const auto *button = qobject_cast<const QAbstractButton *>(control))
        text = button->text();
    if (text.isEmpty())
        text = control->accessibleName();
    if (const auto *picker = qobject_cast<const QComboBox *>(control); picker && text.isEmpty())
        text = picker->currentText();
    if (const auto *field = qobject_cast<const QLineEdit *>(control); field && text.isEmpty())
        text = field->placeholderText();
    if (text.isEmpty())
        text = control->toolTip();
    if (text.isEmpty())
        text = control->objectName();
    text.remove(QLatin1Char('&'));
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(control->metaObject()->className()), text);
}

// Whether the gesture is the control's own way of being pressed or opened.
bool activates(const QWidget *control, const Gesture &g) {
    const bool button = qobject_cast<const QAbstractButton *>(control);
    if (g.button == Qt::LeftButton)
        return button || qobject_cast<const QComboBox *>(control);
    if (g.key == Qt::Key_Space)
        return button || qobject_cast<const QComboBox *>(control);
    if (g.key == Qt::Key_Return)
        return button;
    return false;
}

// An arrow or a wheel notch on a focused slider, spin box or handle is the host's own step, and
// so is a click on one, focused or not.
bool stepOnTheFocused(const QWidget *control, const Gesture &g) {
    if (OnAir::declared(control) != OnAir::Gesture::focusedTurn)
        return false;
    if (g.click())
        return true;
    if (!g.focused)
        return false;
    switch (g.key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_unknown:
        return true;
    default:
        return false;
    }
}

// Where a control keeps its value, and its one step.
std::optional<std::pair<double, double>> valueAndStep(const QWidget *control) {
    if (const auto *slider = qobject_cast<const QAbstractSlider *>(control))
        return std::pair{double(slider->value()), double(slider->singleStep())};
    if (const auto *spinBox = qobject_cast<const QSpinBox *>(control))
        return std::pair{double(spinBox->value()), double(spinBox->singleStep())};
    if (const auto *spinBox = qobject_cast<const QDoubleSpinBox *>(control))
        return std::pair{spinBox->value(), spinBox->singleStep()};
    return std::nullopt;
}

// Anything the host can press, turn or type into; scroll bars belong to their pages.
bool isControl(const QWidget *w) {
    if (qobject_cast<const QScrollBar *>(w))
        return false;
    return w->focusPolicy() != Qt::NoFocus || OnAir::declared(w) ||
           qobject_cast<const QAbstractButton *>(w) || qobject_cast<const QAbstractSlider *>(w) ||
           qobject_cast<const QAbstractSpinBox *>(w) || qobject_cast<const QComboBox *>(w);
}

QMessageBox *openQuestion() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    return nullptr;
}

void settle() {
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void closeStrays() {
    if (QWidget *popup = QApplication::activePopupWidget())
        popup->close();
    while (QMessageBox *box = openQuestion()) {
        if (QAbstractButton *cancel = box->button(QMessageBox::Cancel))
            cancel->click();
        else
            box->reject();
        settle();
    }
}

class OnAirWalkTest : public ShowFlowFixture {
protected:
    std::shared_ptr<FakeSpeechEngine> speech = std::make_shared<FakeSpeechEngine>();
    std::unique_ptr<ContentView> view;

    void SetUp() override {
        // The studio's engine with its transcription: the filter and the words are on air too.
        service.model = std::make_unique<StudioModel>(
            *service.defaults, service.keyring, [this](UserDefaults &defaults) {
                return makeProgramEngine(defaults, std::make_shared<InMemoryAudioSystem>(),
                                         std::make_shared<AlertSoundInMemory>(), speech, timers);
            });
        giveStudioACamera();
        cameras->setCameras(
            {{"cam", "Desk Camera", {}, {{CameraPixelFormat::yuyv, 640, 480, 30, 30, 0}}},
             {"side", "Side Camera", {}, {{CameraPixelFormat::yuyv, 320, 240, 30, 30, 0}}}});
        QJsonObject morning = StudioStandIn::show(1, "Morning", "live");
        morning["video_enabled"] = true;
        QJsonObject late = StudioStandIn::show(3, "Late Night", "live");
        late["can_start"] = true;
        service.production.setShows("host-production", {morning, late});
        signIn();
        service.defaults->setBoolean(ConsoleDumpBar::expandedKey, true);
        ProfanityWordsList &words = transcription().profanityWords();
        words.add("alpha", ProfanitySeverity::mild);
        words.add("bravo", ProfanitySeverity::severe);
        words.add("charlie", ProfanitySeverity::veryMild);
        view = std::make_unique<ContentView>(
            service.studio(), [](const QString &) {}, timers, nullptr, services());
        view->resize(1100, 760);
        view->show();
    }
    void TearDown() override {
        closeStrays();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w != view.get() && w->isVisible() && !qobject_cast<QMessageBox *>(w))
                w->hide();
        view.reset();
        EXPECT_TRUE(flowSessionsEnded());
        drain();
        if (program().audioRunning())
            runTask(program().stopAudio());
        if (CameraController *camera = service.studio().camera())
            runTask(camera->stop());
    }

    ProgramMediaEngine &program() { return service.studio().program(); }
    ProgramTranscription &transcription() { return *ProgramTranscription::of(program()); }
    HostLineSession *line() const {
        return view->flow().hostLine ? view->flow().hostLine->session.get() : nullptr;
    }

    // What is on air, and every command that would change it sent to the host line's page.
    struct Aired {
        OnAir::State state;
        QStringList commands;
        bool operator==(const Aired &) const = default;
        friend void PrintTo(const Aired &aired, std::ostream *out) {
            OnAir::PrintTo(aired.state, out);
            *out << "; commands " << aired.commands.join(", ").toStdString();
        }
    };
    Aired aired() {
        CameraController *camera = service.studio().camera();
        // The preview's "Listen", while a preview window exists.
        const PreviewAudioMonitor *monitor = nullptr;
        for (QWidget *w : QApplication::allWidgets())
            if (auto *preview = qobject_cast<DumpDelayPreviewView *>(w))
                monitor = &preview->monitor();
        return {OnAir::snapshot({.program = &program(),
                                 .hostLine = line(),
                                 .video = view->videoConnection(),
                                 .camera = camera,
                                 .preferences = &service.studio().audioPreferences(),
                                 .sessions = &service.studio().sessions(),
                                 .monitor = monitor}),
                line() ? commands(*line()) : QStringList()};
    }

    // A live host line with the program sent and the camera feeding the virtual camera.
    void goLive() {
        view->openShow(showListed(1));
        ASSERT_TRUE(waitUntil([&] { return view->flow().hostLine.has_value(); }));
        drain();
        const QJsonArray inputs{QJsonObject{{"id", "m1"}, {"name", "Desk Mic"}},
                                QJsonObject{{"id", "m2"}, {"name", "Headset Mic"}}};
        QJsonObject report = snapshot("connected");
        report["inputs"] = inputs;
        report["inputID"] = "m1";
        report["programAvailable"] = true;
        report["programRequested"] = true;
        report["volume"] = 0.5;
        ASSERT_TRUE(pageOf(*line()).post(HostLineSession::messageHandlerName, report));
        drain();
        ASSERT_TRUE(waitUntil([&] { return view->content() == ContentView::Content::console; }));
        ASSERT_TRUE(service.studio().sessions().live());
        CameraController &camera = *service.studio().camera();
        camera.refresh();
        camera.setSelectedID("cam");
        runTask(camera.start(true));
        runTask(camera.setSending(true));
        program().setDumpDelayEnabled(true);
        transcription().setFilterMode(ProgramTranscription::FilterMode::audio, program());
        timers.advanceBy(60); // the delay has filled
        // The program plays out: a change of delay costs dead air now.
        if (!program().audioRunning())
            runTask(program().startAudio(std::nullopt, true));
        ASSERT_TRUE(program().audioRunning());
        drain();
    }
    // A video connection on air, with its window.
    void goLiveOnVideo() {
        view->openVideoConnection(showListed(1), false);
        ASSERT_TRUE(waitUntil([&] { return view->videoConnection() != nullptr; }));
        drain();
        const QString base = service.production.baseAddress();
        videoPage->finishLoad(QUrl(base + "/hostcenter/current_session.php"));
        videoPage->finishLoad(QUrl(base + "/hostcenter/video/?showid=1"));
        ASSERT_TRUE(videoPage->post("hostVideoStatus", QStringLiteral("connected")));
        drain();
        ASSERT_TRUE(waitUntil([&] { return view->content() == ContentView::Content::console; }));
        ASSERT_TRUE(service.studio().sessions().live());
        program().setDumpDelayEnabled(true);
        if (!program().audioRunning())
            runTask(program().startAudio(std::nullopt, true));
        drain();
    }
    HostShow showListed(qint64 id) const {
        for (const HostShow &show : service.model->shows())
            if (show.id == id)
                return show;
        return {};
    }

    // Walks the window as it shows now and prints what it found: every control, its guard and
    // what on air its gestures touched.
    void walk(QWidget *window, const QString &name) {
        SCOPED_TRACE(name.toStdString());
        window->show();
        window->raise();
        window->activateWindow();
        (void)QTest::qWaitForWindowActive(window);
        drain();
        // Controls a gesture rebuilt (a search re-lists the words) are found again by what they
        // show; each is walked once.
        QSet<QString> visited;
        int found = 0;
        const auto next = [&]() -> QWidget * {
            QHash<QString, int> seen;
            for (QWidget *w : window->findChildren<QWidget *>()) {
                if (!isControl(w) || !w->isVisible() || !w->isEnabled() || w->focusProxy() ||
                    w->window() != window)
                    continue;
                const QString base = describe(w);
                const int n = seen[base]++;
                const QString key = n ? base + QStringLiteral(" #%1").arg(n + 1) : base;
                if (!visited.contains(key)) {
                    visited.insert(key);
                    return w;
                }
            }
            return nullptr;
        };
        std::cout << "[ on air ] " << name.toStdString() << "\n";
        while (QWidget *w = next()) {
            ++found;
            const QPointer<QWidget> control(w);
            const QString who = describe(control);
            const std::optional<OnAir::Gesture> declared = OnAir::declared(control);
            const Walked walked = strayGesturesOn(window, control);
            std::cout << "[ on air ]   " << who.toStdString() << ": "
                      << (declared ? OnAir::name(*declared).toStdString()
                                   : std::string("not declared"))
                      << "; touched "
                      << (walked.touched.isEmpty() ? std::string("nothing")
                                                   : walked.touched.join(", ").toStdString())
                      << "\n";
            for (const auto &[kind, sent] : {std::pair{"keys", &walked.keys},
                                             std::pair{"wheel", &walked.turns},
                                             std::pair{"pointer", &walked.clicks}})
                std::cout << "[ on air ]     " << kind << ": "
                          << (sent->isEmpty() ? std::string("none")
                                              : sent->join("; ").toStdString())
                          << "\n";
            if (declared == OnAir::Gesture::asked)
                pressAsked(window, control);
            if (declared == OnAir::Gesture::act)
                pressAct(window, control);
        }
        std::cout << "[ on air ]   (" << found << " controls)\n";
        escapeOnOpenLists(window);
        std::cout.flush();
    }

    // Escape sent where the keyboard is, on each open list in the window: it closes only the
    // list, and the window, the choice and what is on air stay.
    void escapeOnOpenLists(QWidget *window) {
        for (QComboBox *picker : window->findChildren<QComboBox *>()) {
            if (!picker->isVisible() || !picker->isEnabled() || picker->window() != window)
                continue;
            SCOPED_TRACE(describe(picker).toStdString() + ": Escape on its open list");
            const Aired before = aired();
            const int shown = picker->currentIndex();
            picker->setFocus(Qt::TabFocusReason);
            picker->showPopup();
            ASSERT_TRUE(waitUntil([&] { return picker->view()->isVisible(); }));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            drain();
            EXPECT_FALSE(picker->view()->isVisible());
            EXPECT_TRUE(window->isVisible()) << "Escape on an open list closed the window";
            EXPECT_EQ(picker->currentIndex(), shown);
            EXPECT_EQ(aired(), before);
            closeStrays();
            if (!window->isVisible())
                window->show();
            std::cout << "[ on air ]   Escape on the open list of " << describe(picker).toStdString()
                      << ": " << (window->isVisible() ? "closed the list" : "closed the window")
                      << "\n";
        }
    }

    // The gestures sent to one control, and the fields they changed, each with the gesture.
    struct Walked {
        QStringList touched;
        QStringList keys, turns, clicks;
    };

    // Sends the control every stray gesture and judges each by what is on air before and after:
    // only an arrow or a wheel notch on a focused control declared as turning, or a click on
    // one, may change it, by one step at most; a jump may ask, and nothing else may.
    Walked strayGesturesOn(QWidget *window, const QPointer<QWidget> &control) {
        const QString who = describe(control);
        const std::optional<OnAir::Gesture> declared = OnAir::declared(control);
        Walked walked;
        QStringList &touched = walked.touched;
        for (const Gesture &g : strayKeysAndTurns) {
            if (!control || !control->isVisible() || !control->isEnabled())
                break;
            if (activates(control, g))
                continue;
            // Keys reach only a control that can hold the focus; the wheel and the pointer
            // reach any.
            const bool focusable = control->focusPolicy() != Qt::NoFocus;
            if (!focusable && ((!g.turn() && !g.click()) || g.focused))
                continue;
            (g.click() ? walked.clicks : g.turn() ? walked.turns : walked.keys)
                << QString::fromLatin1(g.what);
            SCOPED_TRACE(who.toStdString() + ": " + g.what);
            // An arrow on a tab bar shows another page, a letter searches: the walk goes on in
            // the window as it was.
            QList<QPair<QPointer<QTabWidget>, int>> pages;
            for (QTabWidget *tabs : window->findChildren<QTabWidget *>())
                pages.append({tabs, tabs->currentIndex()});
            QList<QPair<QPointer<QLineEdit>, QString>> fields;
            for (QLineEdit *field : window->findChildren<QLineEdit *>())
                fields.append({field, field->text()});
            const Aired before = aired();
            const auto valueBefore = valueAndStep(control);
            // The host's gestures land in the window in front (a question just closed may
            // have left none active).
            if (!window->isActiveWindow()) {
                window->activateWindow();
                (void)QTest::qWaitForWindowActive(window, 1000);
            }
            if (g.focused)
                control->setFocus(Qt::OtherFocusReason);
            else
                window->setFocus(Qt::OtherFocusReason);
            if (g.click())
                QTest::mouseClick(control, g.button, {}, clickPoint(control, g.farEnd));
            else if (g.turn())
                turnWheel(control, g.wheel, g.sideways);
            else
                QTest::keyClick(control, g.key);
            drain();
            const bool asked = openQuestion() != nullptr;
            QWidget *opened = QApplication::activePopupWidget();
            // A right click may open the control's menu of its own; judged by what is on air.
            const bool popup =
                opened && !(g.button == Qt::RightButton && qobject_cast<QMenu *>(opened));
            closeStrays();
            const Aired after = aired();
            QStringList changed = after.state.differences(before.state);
            if (after.commands != before.commands)
                changed << QStringLiteral("commands to the line");
            for (const QString &field : changed)
                touched << field + QStringLiteral(" (") + QString::fromLatin1(g.what) +
                               QLatin1Char(')');

            const bool step = stepOnTheFocused(control, g);
            const bool jump = declared == OnAir::Gesture::focusedTurn && g.focused && !step;
            EXPECT_TRUE(!asked || jump) << "a stray gesture asked to change what is on air";
            EXPECT_FALSE(popup) << "a stray gesture opened a list";
            if (step) {
                if (const auto now = valueAndStep(control); now && valueBefore) {
                    EXPECT_LE(std::abs(now->first - valueBefore->first), valueBefore->second)
                        << who.toStdString() << " moved by more than one step";
                }
            } else if (!changed.isEmpty()) {
                ADD_FAILURE() << who.toStdString() << " ("
                              << (declared ? OnAir::name(*declared).toStdString()
                                           : std::string("not declared"))
                              << ") changed " << changed.join(", ").toStdString() << " on "
                              << g.what << "\nbefore: " << before.state.describe().toStdString()
                              << "\nafter:  " << after.state.describe().toStdString();
            }
            if (!window->isVisible()) {
                std::cout << "[ on air ]     " << g.what << " closed the window\n";
                window->show();
            }
            for (const auto &[tabs, index] : pages)
                if (tabs)
                    tabs->setCurrentIndex(index);
            for (const auto &[field, text] : fields)
                if (field && field->text() != text)
                    field->setText(text);
            drain();
        }
        touched.removeDuplicates();
        return walked;
    }

    // A switch whose press is itself the act changes what it names, and never the delay unasked
    // (a change of delay costs dead air or cuts the delay). Pressed twice, it is as it was. (A
    // button's act, a dump, is not undone so: it is left to its own tests.)
    void pressAct(QWidget *window, const QPointer<QWidget> &control) {
        if (auto *button = qobject_cast<QAbstractButton *>(control.data());
            !button || !button->isCheckable())
            return;
        const auto delay = [&] {
            const OnAir::State s = aired().state;
            return std::tuple(s.delaySeconds, s.dumpDelayEnabled, s.delayChangePending);
        };
        for (int press = 0; press < 2; ++press) {
            auto *button = qobject_cast<QAbstractButton *>(control.data());
            if (!button || !button->isVisible() || !button->isEnabled())
                return;
            SCOPED_TRACE(describe(button).toStdString() + ": pressed");
            const auto before = delay();
            button->click();
            drain();
            if (QMessageBox *box = openQuestion())
                std::cout << "[ on air ]     asks \"" << box->text().toStdString() << "\"\n";
            else
                EXPECT_EQ(delay(), before) << "the delay changed without a question";
            closeStrays();
            EXPECT_EQ(delay(), before);
            if (!window->isVisible())
                window->show();
        }
    }

    // An asking control pressed while live: nothing on air changes until the host answers.
    void pressAsked(QWidget *window, const QPointer<QWidget> &control) {
        auto *button = qobject_cast<QAbstractButton *>(control.data());
        if (!button || !button->isVisible() || !button->isEnabled())
            return;
        SCOPED_TRACE(describe(button).toStdString() + ": pressed");
        const Aired before = aired();
        button->click();
        drain();
        QMessageBox *box = openQuestion();
        const Aired after = aired();
        if (box) {
            std::cout << "[ on air ]     asks \"" << box->text().toStdString() << "\"\n";
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
        }
        EXPECT_EQ(after.state, before.state) << "changed without a question";
        EXPECT_EQ(after.commands, before.commands) << "changed without a question";
        closeStrays();
        EXPECT_EQ(aired(), before) << "Cancel did not keep what is on air";
        if (!window->isVisible())
            window->show();
    }
};

TEST_F(OnAirWalkTest, NoStrayGestureChangesWhatIsOnAirAndEveryChangeAsks) {
    goLive();
    if (HasFatalFailure())
        return;
    transcription().setVideoCaptions(true); // the caption size is shown
    drain();

    walk(view.get(), QStringLiteral("Console"));

    HostConnectionBar *bar = view->connectionBar();
    ASSERT_TRUE(bar);
    bar->setupButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->setupSheet() != nullptr; }));
    VideoSetupView *sheet = view->setupSheet();
    for (const auto &[tab, name] :
         {std::pair{VideoSetupView::Tab::audio, "Audio/Video Setup · Audio"},
          std::pair{VideoSetupView::Tab::video, "Audio/Video Setup · Video"},
          std::pair{VideoSetupView::Tab::delayAndTranscribe,
                    "Audio/Video Setup · Delay & Transcribe"}}) {
        QPointer<VideoSetupView> open(view->setupSheet());
        ASSERT_TRUE(open);
        open->selectTab(tab);
        drain();
        walk(open, QString::fromUtf8(name));
    }
    sheet->close();
    drain();

    DumpDelayView delay(program(), {}, timers);
    delay.setWindowTitle(QStringLiteral("Delay & Transcribe"));
    walk(&delay, QStringLiteral("Delay & Transcribe"));
    delay.close();

    DumpDelayPreviewView preview(program(), service.studio().camera(),
                                 service.studio().audioPreferences(), *service.defaults,
                                 permissions, timers);
    walk(&preview, QStringLiteral("Dump Delay Preview"));
    preview.close();

    ProfanityWordsListView words(transcription().profanityWords());
    walk(&words, QStringLiteral("Profanity Words List"));
    words.close();

    view->toolbar()->backAction()->trigger();
    drain();
    ASSERT_EQ(view->content(), ContentView::Content::showList);
    walk(view.get(), QStringLiteral("Show list"));

    // After a dump the console's lane shows where the next one starts. (Last: with nothing
    // played out here, the delay does not fill again.)
    view->connectionBar()->consoleButton()->click();
    drain();
    ASSERT_EQ(view->content(), ContentView::Content::console);
    QPushButton *dump = nullptr;
    for (QPushButton *button : view->findChildren<QPushButton *>())
        if (button->text().startsWith("Dump"))
            dump = button;
    ASSERT_TRUE(dump && dump->isEnabled());
    dump->click();
    timers.advanceBy(1); // the bar's next refresh
    drain();
    walk(view.get(), QStringLiteral("Console, after a dump"));
}

} // namespace

namespace {

TEST_F(OnAirWalkTest, TheVideoConnectionsWindowsToo) {
    goLiveOnVideo();
    if (HasFatalFailure())
        return;
    HostVideoWindowView *video = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<HostVideoWindowView *>(w); found && found->isVisible())
            video = found;
    ASSERT_TRUE(video);
    walk(video, QStringLiteral("Host Video"));
    walk(view.get(), QStringLiteral("Console (video)"));
}

TEST_F(OnAirWalkTest, TheScreeningsWindowsToo) {
    ASSERT_NO_FATAL_FAILURE(putCallerOnScreenerLine(*view, showListed(1)));
    drain();
    ASSERT_TRUE(service.studio().sessions().screenerCallerOnLine());
    walk(view.get(), QStringLiteral("Screening"));
    if (QDialog *sheet = view->screenerView()->connectionSheet(); sheet && sheet->isVisible())
        walk(sheet, QStringLiteral("Screener line sheet"));
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *screener = qobject_cast<ScreenerConnectionWindow *>(w);
            screener && screener->isVisible())
            walk(screener, QStringLiteral("Screener Connection"));
}

} // namespace

namespace {

// Every focused slider or spin box heard or seen on air, each key, wheel notch and click on it:
// an arrow, a notch (up or to the right raises) or a click moves it one step at most, the way
// the control shows, in the model; a jump (Home, End, the Page keys, a typed value, a held
// key's repeats, a right click's menu) and an unfocused turn move nothing.
TEST_F(OnAirWalkTest, AKeyNotchOrClickMovesAControlOnAirOneStepAtMost) {
    goLive();
    if (HasFatalFailure())
        return;
    transcription().setVideoCaptions(true); // the caption size is shown
    drain();
    view->connectionBar()->setupButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->setupSheet() != nullptr; }));
    QPointer<VideoSetupView> sheet(view->setupSheet());
    // A spin box declared on air, as a new one would be.
    QSpinBox spinBox;
    spinBox.setRange(0, 100);
    spinBox.setValue(50);
    spinBox.setAccessibleName(QStringLiteral("a spin box on air"));
    OnAir::declare(&spinBox);

    const auto find = [&](VideoSetupView::Tab tab, const QString &name) -> QWidget * {
        sheet->selectTab(tab);
        drain();
        for (QAbstractSlider *slider : sheet->findChildren<QAbstractSlider *>())
            if (slider->accessibleName() == name && slider->isVisible())
                return slider;
        return nullptr;
    };
    const struct {
        const char *name;
        std::function<QWidget *()> control;
        std::function<double()> onAir; // what the model holds
        double step;
    } controls[] = {
        {"Program gain", [&] { return find(VideoSetupView::Tab::audio, "Program gain"); },
         [&] { return program().audioOnlyOutputGain(); }, 1},
        {"Output volume", [&] { return find(VideoSetupView::Tab::audio, "Output volume"); },
         [&] { return line()->volume(); }, 0.001},
        {"Font size (px)",
         [&] {
             return find(VideoSetupView::Tab::delayAndTranscribe, "Caption font size in pixels");
         },
         [&] { return double(transcription().storedCaptionFontSize()); }, 1},
        {"a spin box", [&] { return &spinBox; }, [&] { return double(spinBox.value()); }, 1},
    };
    const struct {
        const char *what;
        Qt::Key key; // Qt::Key_unknown: a wheel notch
        int wheel;
        Qt::KeyboardModifiers modifiers;
        QString text;
        int steps; // -1, 0 or 1; 2 and -2: one step on a slider, none on a spin box (its
                   // text cursor moves, or the click lands in its text)
        int sideways = 0;                      // a sideways turn; negative: to the right
        Qt::MouseButton button = Qt::NoButton; // a click, near the start or the end
        bool farEnd = false;
        bool repeat = false; // the key held down: its repeats
    } gestures[] = {
        {"Right", Qt::Key_Right, 0, Qt::NoModifier, {}, 2},
        {"Left", Qt::Key_Left, 0, Qt::NoModifier, {}, -2},
        {"Up", Qt::Key_Up, 0, Qt::NoModifier, {}, 1},
        {"Down", Qt::Key_Down, 0, Qt::NoModifier, {}, -1},
        {"Home", Qt::Key_Home, 0, Qt::NoModifier, {}, 0},
        {"End", Qt::Key_End, 0, Qt::NoModifier, {}, 0},
        {"Page Up", Qt::Key_PageUp, 0, Qt::NoModifier, {}, 0},
        {"Page Down", Qt::Key_PageDown, 0, Qt::NoModifier, {}, 0},
        {"Ctrl+End", Qt::Key_End, 0, Qt::ControlModifier, {}, 0},
        {"typed 9", Qt::Key_9, 0, Qt::NoModifier, QStringLiteral("9"), 0},
        {"Backspace", Qt::Key_Backspace, 0, Qt::NoModifier, {}, 0},
        {"Delete", Qt::Key_Delete, 0, Qt::NoModifier, {}, 0},
        {"wheel notch up", Qt::Key_unknown, 120, Qt::NoModifier, {}, 1},
        {"wheel notch down", Qt::Key_unknown, -120, Qt::NoModifier, {}, -1},
        {"Ctrl+wheel notch up", Qt::Key_unknown, 120, Qt::ControlModifier, {}, 1},
        {"half a notch", Qt::Key_unknown, 60, Qt::NoModifier, {}, 0},
        {"wheel to the right", Qt::Key_unknown, 0, Qt::NoModifier, {}, 1, -120},
        {"wheel to the left", Qt::Key_unknown, 0, Qt::NoModifier, {}, -1, 120},
        {"Right held down", Qt::Key_Right, 0, Qt::NoModifier, {}, 0, 0, Qt::NoButton, false, true},
        {"Up held down", Qt::Key_Up, 0, Qt::NoModifier, {}, 0, 0, Qt::NoButton, false, true},
        {"middle click near the end", Qt::Key_unknown, 0, Qt::NoModifier, {}, 2, 0,
         Qt::MiddleButton, true},
        {"middle click near the start", Qt::Key_unknown, 0, Qt::NoModifier, {}, -2, 0,
         Qt::MiddleButton},
        {"left click near the start", Qt::Key_unknown, 0, Qt::NoModifier, {}, -2, 0,
         Qt::LeftButton},
        {"right click near the end", Qt::Key_unknown, 0, Qt::NoModifier, {}, 0, 0,
         Qt::RightButton, true},
        {"right click near the start", Qt::Key_unknown, 0, Qt::NoModifier, {}, 0, 0,
         Qt::RightButton},
    };
    for (const auto &c : controls) {
        SCOPED_TRACE(c.name);
        for (const auto &g : gestures) {
            SCOPED_TRACE(g.what);
            QWidget *control = c.control();
            ASSERT_TRUE(control);
            ASSERT_TRUE(control->isEnabled());
            QWidget *window = control->window();
            window->show();
            window->activateWindow();
            (void)QTest::qWaitForWindowActive(window);
            control->setFocus(Qt::TabFocusReason);
            drain();
            ASSERT_TRUE(control->hasFocus());
            const double before = c.onAir();
            if (g.button != Qt::NoButton) {
                QTest::mouseClick(control, g.button, g.modifiers, clickPoint(control, g.farEnd));
            } else if (g.repeat) {
                QKeyEvent repeated(QEvent::KeyPress, g.key, g.modifiers, g.text, true);
                QSpontaneKeyEvent::setSpontaneous(&repeated);
                qApp->notify(QApplication::focusWidget(), &repeated);
            } else if (g.key == Qt::Key_unknown) {
                const QPointF at = control->rect().center();
                QWheelEvent turn(at, control->mapToGlobal(at), {}, QPoint(g.sideways, g.wheel),
                                 Qt::NoButton, g.modifiers, Qt::NoScrollPhase, false);
                QSpontaneKeyEvent::setSpontaneous(&turn);
                qApp->notify(control, &turn);
                if (g.wheel == 60) // the other half, the other way: still no whole notch
                    turnWheel(control, -60);
            } else {
                QWidget *target = QApplication::focusWidget();
                QTest::keyClick(target, g.key, g.modifiers);
                if (!g.text.isEmpty()) {
                    QKeyEvent typed(QEvent::KeyPress, g.key, g.modifiers, g.text);
                    QApplication::sendEvent(target, &typed);
                }
            }
            drain();
            EXPECT_EQ(openQuestion(), nullptr);
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr); // no menu to paste from
            closeStrays();
            int steps = g.steps;
            if (std::abs(steps) == 2)
                steps = qobject_cast<QAbstractSlider *>(control) ? steps / 2 : 0;
            EXPECT_NEAR(c.onAir() - before, steps * c.step, c.step / 100);
        }
        // Without the focus, the wheel moves nothing.
        QWidget *control = c.control();
        control->clearFocus();
        const double before = c.onAir();
        turnWheel(control, 120);
        turnWheel(control, -240);
        drain();
        EXPECT_EQ(c.onAir(), before) << "an unfocused turn";
    }
    sheet->close();
    drain();
}

} // namespace
