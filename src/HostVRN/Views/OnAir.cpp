/*
 * Tags controls that change the live program with a gesture kind, stored as a widget property, and
 * gives each kind its own key and wheel handling. declare() chooses the kind from the widget type,
 * and mark() stores it, guards arrow keys on buttons and makes sure one FocusKeeper watches the
 * focus. declared() reads the kind back by matching the stored text against name(). confirm() runs
 * a change at once when off air and otherwise asks first. snapshot() collects the program's state
 * into a State, and fields() fixes the name and value order that differences() and describe() use.
 */
#include "Views/OnAir.h"

#include "Models/AudioSetupPreferences.h"
#include "Models/CameraController.h"
#include "Models/ProfanityWordsList.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramSessions.h"
#include "Models/ProgramTranscription.h"
#include "Services/HostLineSession.h"
#include "Services/HostVideoConnection.h"
#include "Services/PreviewAudioMonitor.h"
#include "Views/DeliberatePicker.h"
#include "Views/LiveSessionQuestion.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QVariant>

namespace {

// The value stored under this property is the gesture's name() text, so that text is also the tag
// declared() looks for.
constexpr const char *gestureProperty = "hostvrnOnAir";

// A control disabled (or hidden) while its command runs hands the focus to the next one in
// the chain, which may be a gain slider or another control on air: the next arrow key would
// change the program unseen. The focus waits on a plain ancestor instead and comes back when
// the control does.
class FocusKeeper final : public QObject {
public:
    // One keeper per application, owned by qApp; the QPointer goes null if it is destroyed, so a
    // later call makes a new one. Nothing happens before the application exists.
    static void ensure() {
        static QPointer<FocusKeeper> keeper;
        if (keeper || !qApp)
            return;
        keeper = new FocusKeeper(qApp);
        connect(qApp, &QApplication::focusChanged, keeper, &FocusKeeper::focusChanged);
    }

protected:
    // Installed on a control whose focus was parked. Once it is enabled and visible again the
    // filter removes itself, and the focus comes back only if the harbour still holds its window's
    // focus, so a move the host made meanwhile stands. It returns false, so the event still
    // reaches the control.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::EnabledChange && event->type() != QEvent::Show)
            return false;
        auto *control = static_cast<QWidget *>(watched);
        if (!control->isEnabled() || !control->isVisible())
            return false;
        control->removeEventFilter(this);
        const auto harbour = m_parked.take(control);
        if (harbour && control->window()->focusWidget() == harbour)
            control->setFocus(Qt::OtherFocusReason);
        return false;
    }

private:
    using QObject::QObject;

    // Acts only on a move inside one window, with a declared control at either end, when the old
    // control lost the focus by being disabled or hidden.
    void focusChanged(QWidget *old, QWidget *now) {
        if (!old || !now || old->window() != now->window())
            return;
        if (!OnAir::declared(old) && !OnAir::declared(now))
            return;
        if (old->isEnabled() && old->isVisible())
            return; // moved by the host (Tab, a click)
        // The nearest ancestor that keeps the focus itself (a group box hands it on).
        QWidget *parked = nullptr;
        // Walks up to the window, skipping disabled, hidden or declared ancestors. setFocus may
        // hand the focus on to a child, so the widget that really took it is checked, and the walk
        // goes on if that one is declared.
        for (QWidget *harbour = old->parentWidget(); harbour && !parked;
             harbour = harbour->isWindow() ? nullptr : harbour->parentWidget()) {
            if (!harbour->isEnabled() || !harbour->isVisible() || OnAir::declared(harbour))
                continue;
            harbour->setFocus(Qt::OtherFocusReason);
            QWidget *focused = QApplication::focusWidget();
            if (focused && !OnAir::declared(focused))
                parked = focused;
        }
        // No plain harbour was found, so the focus stays wherever Qt put it.
        if (!parked)
            return;
        // A control parked again replaces its earlier harbour; the destroyed hook drops the entry
        // so no dangling key remains.
        m_parked.insert(old, parked);
        old->installEventFilter(this);
        connect(old, &QObject::destroyed, this, [this, old] { m_parked.remove(old); });
    }

    // Keyed by the control that lost the focus. A harbour that is destroyed reads as null, and
    // then the focus is not brought back.
    QHash<QWidget *, QPointer<QWidget>> m_parked;
};

// An arrow on a button of a group (the feed's 4:3 and 16:9) would press the next one: on air
// it only moves the focus there, and Space or a click chooses it.
class ArrowGuard final : public QObject {
public:
    using QObject::QObject;

protected:
    // Only arrow key presses are handled; other keys pass through, and non-key events go to the
    // base filter. Up and Left step back, Down and Right step forward.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        int step = 0;
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Left:
            step = -1;
            break;
        case Qt::Key_Down:
        case Qt::Key_Right:
            step = 1;
            break;
        default:
            return false;
        }
        auto *button = static_cast<QAbstractButton *>(watched);
        // The group is the button's QButtonGroup, or else the auto-exclusive buttons that are
        // direct children of the same parent.
        QList<QAbstractButton *> group;
        if (button->group()) {
            group = button->group()->buttons();
        } else if (button->autoExclusive() && button->parentWidget()) {
            for (QAbstractButton *sibling : button->parentWidget()->findChildren<QAbstractButton *>(
                     Qt::FindDirectChildrenOnly))
                if (sibling->autoExclusive())
                    group.append(sibling);
        }
        const qsizetype at = group.indexOf(button);
        // Searches cyclically for the nearest visible, enabled button and only focuses it; nothing
        // is clicked. A button missing from its group (index -1) moves nothing.
        for (qsizetype i = 1; at >= 0 && i < group.size(); ++i) {
            // Adding the size keeps the index non-negative when stepping back: with two buttons,
            // at 0 and step -1, i 1 gives (0 - 1 + 2) % 2 = 1, the other button.
            QAbstractButton *next = group[(at + step * i + group.size()) % group.size()];
            if (next->isVisible() && next->isEnabled()) {
                next->setFocus(Qt::TabFocusReason);
                break;
            }
        }
        // The key is consumed even when no button took the focus, so the button's own arrow
        // handling never checks a neighbour.
        event->accept();
        return true;
    }
};

// The guard is parented to the control, so it is deleted with it.
void mark(QWidget *control, OnAir::Gesture gesture) {
    control->setProperty(gestureProperty, OnAir::name(gesture));
    if (qobject_cast<QAbstractButton *>(control))
        control->installEventFilter(new ArrowGuard(control));
    FocusKeeper::ensure();
}

} // namespace

// The text is shown to people and is also the stored tag; the final return covers a value outside
// the enum.
QString OnAir::name(Gesture gesture) {
    switch (gesture) {
    case Gesture::choice:
        return QStringLiteral("choice from the open list");
    case Gesture::focusedTurn:
        return QStringLiteral("one step per key or notch, only while focused");
    case Gesture::asked:
        return QStringLiteral("asks while live");
    case Gesture::act:
        return QStringLiteral("the press is the act");
    }
    return {};
}

// A control already declared is left as it is, so repeat calls attach nothing twice. Combo boxes
// get the deliberate picker, sliders and spin boxes the one-step-while-focused rule, and anything
// else is marked as asking.
void OnAir::declare(QWidget *control) {
    if (declared(control))
        return;
    if (auto *picker = qobject_cast<QComboBox *>(control)) {
        DeliberatePicker::attach(picker);
        mark(control, Gesture::choice);
    } else if (qobject_cast<QAbstractSlider *>(control) ||
               qobject_cast<QAbstractSpinBox *>(control)) {
        DeliberatePicker::attachFocusedStep(control);
        mark(control, Gesture::focusedTurn);
    } else {
        // Buttons and check boxes route their change through confirm().
        mark(control, Gesture::asked);
    }
}

// Only focusedTurn attaches key handling here; every other gesture is just marked.
void OnAir::declare(QWidget *control, Gesture gesture) {
    if (declared(control))
        return;
    // Its keys and the wheel as for a slider: the one rule for every control that turns.
    if (gesture == Gesture::focusedTurn)
        DeliberatePicker::attachFocusedStep(control);
    mark(control, gesture);
}

void OnAir::declareAct(QAbstractButton *button) {
    if (!declared(button))
        mark(button, Gesture::act);
}

// A null or unmarked widget gives nullopt.
std::optional<OnAir::Gesture> OnAir::declared(const QWidget *widget) {
    const QString value = widget ? widget->property(gestureProperty).toString() : QString();
    for (Gesture gesture : {Gesture::choice, Gesture::focusedTurn, Gesture::asked, Gesture::act})
        if (value == name(gesture))
            return gesture;
    return std::nullopt;
}

// Off air the change runs at once and no box is returned; live, the change is handed to the
// question that opens over the control.
QMessageBox *OnAir::confirm(QWidget *control, bool live, const QString &question,
                            const QString &action, const QString &consequence,
                            std::function<void()> change) {
    if (!live) {
        change();
        return nullptr;
    }
    return LiveSessionQuestion::open(control, question, action, std::move(change), consequence);
}

// Every source may be absent, and an absent one leaves its fields at State's defaults.
// Transcription is reached only through the program.
OnAir::State OnAir::snapshot(const Sources &sources) {
    State s;
    if (const ProgramMediaEngine *p = sources.program) {
        s.delaySeconds = p->selectedDelaySeconds();
        s.dumpDelayEnabled = p->dumpDelayEnabled();
        s.delayChangePending = p->delayChangePending();
        s.dumpDuration = p->dumpDuration();
        s.beep = p->beep();
        // Counts the host's dump regions together with the program's.
        s.dumps = p->dumpRegions().size() + p->hostDumpRegions().size();
        s.inputMuted = p->inputMuted();
        s.programGain = p->audioOnlyOutputGain();
    }
    const ProgramTranscription *t =
        sources.program ? ProgramTranscription::of(*sources.program) : nullptr;
    if (t) {
        s.filterProfanity = t->filterProfanity();
        s.pixelateCaller = t->pixelateCaller();
        s.censorTarget = int(t->censorTarget());
        s.clipMode = int(t->clipMode());
        s.filterSevere = t->filterSevere();
        s.filterMild = t->filterMild();
        s.filterVeryMild = t->filterVeryMild();
        s.liveTranscription = t->liveTranscription();
        s.videoCaptions = t->videoCaptions();
        s.captionFontSize = t->storedCaptionFontSize();
    }
    // An explicit word list wins over the transcription's own.
    const ProfanityWordsList *words = sources.words ? sources.words
                                      : t           ? &t->profanityWords()
                                                    : nullptr;
    if (words)
        for (const ProfanityEntry &entry : words->entries())
            s.severities.append({entry.word, rawValue(entry.severity)});
    if (const AudioSetupPreferences *preferences = sources.preferences) {
        s.programRequested = preferences->programRequested();
        s.computerAudio = rawValue(preferences->systemMode());
        s.computerAudioApps = preferences->selectedApps().values();
        // Sorted, so the order of the stored set never shows up as a change.
        s.computerAudioApps.sort();
        s.programMicrophone = preferences->inputName();
        s.savedVolume = preferences->volume();
    }
    if (const PreviewAudioMonitor *monitor = sources.monitor)
        s.listen = PreviewAudioMonitor::rawValue(monitor->mode());
    if (const CameraController *camera = sources.camera) {
        s.cameraRunning = camera->running();
        s.cameraSending = camera->sending();
        s.cameraID = camera->activeID();
    }
    if (const HostLineSession *line = sources.hostLine) {
        s.hostLine = line->phase();
        // Set when either the preferences or the host line asks for the program.
        s.programRequested = s.programRequested || line->programRequested();
        s.hostInput = line->selectedInputID();
        s.hostOutput = line->selectedOutputID();
        s.hostVolume = line->volume();
        s.hostMuted = line->muted();
    }
    if (const HostVideoConnection *video = sources.video) {
        s.videoCall = video->connected();
        s.widescreenFeed = video->widescreen();
    }
    if (const ProgramSessions *sessions = sources.sessions) {
        s.sessionLive = sessions->live();
        s.screenerCaller = sessions->screenerCallerOnLine();
    }
    return s;
}

// The order and count of pairs are the same on every call, which differences() relies on when it
// pairs entries by index. Numbers keep ten significant digits, so 7 seconds reads "7 s"; each word
// shows as word=severity inside brackets.
QList<QPair<QString, QString>> OnAir::State::fields() const {
    const auto yes = [](bool on) { return on ? QStringLiteral("yes") : QStringLiteral("no"); };
    const auto number = [](double value) { return QString::number(value, 'g', 10); };
    QStringList severityText;
    for (const auto &[word, severity] : severities)
        severityText << word + QLatin1Char('=') + QString::number(severity);
    return {
        {QStringLiteral("delay"), number(delaySeconds) + QStringLiteral(" s")},
        {QStringLiteral("dump delay"), yes(dumpDelayEnabled)},
        {QStringLiteral("delay change pending"), yes(delayChangePending)},
        {QStringLiteral("dump"), number(dumpDuration) + QStringLiteral(" s")},
        {QStringLiteral("beep"), yes(beep)},
        {QStringLiteral("dumps"), number(double(dumps))},
        {QStringLiteral("input muted"), yes(inputMuted)},
        {QStringLiteral("program gain"), number(programGain) + QStringLiteral(" dB")},
        {QStringLiteral("filter"), yes(filterProfanity)},
        {QStringLiteral("pixelate"), yes(pixelateCaller)},
        {QStringLiteral("covers"), number(censorTarget)},
        {QStringLiteral("clip"), number(clipMode)},
        {QStringLiteral("severe"), yes(filterSevere)},
        {QStringLiteral("mild"), yes(filterMild)},
        {QStringLiteral("very mild"), yes(filterVeryMild)},
        {QStringLiteral("transcription"), yes(liveTranscription)},
        {QStringLiteral("captions"), yes(videoCaptions)},
        {QStringLiteral("caption size"), number(captionFontSize) + QStringLiteral(" pt")},
        {QStringLiteral("words"),
         QLatin1Char('[') + severityText.join(QStringLiteral(", ")) + QLatin1Char(']')},
        {QStringLiteral("program sent"), yes(programRequested)},
        {QStringLiteral("camera"), yes(cameraRunning)},
        {QStringLiteral("camera sending"), yes(cameraSending)},
        {QStringLiteral("camera id"), cameraID},
        {QStringLiteral("input"), hostInput},
        {QStringLiteral("output"), hostOutput},
        {QStringLiteral("computer audio"), computerAudio},
        {QStringLiteral("computer audio apps"), computerAudioApps.join(QStringLiteral(", "))},
        {QStringLiteral("program microphone"), programMicrophone},
        {QStringLiteral("output volume"), number(hostVolume)},
        {QStringLiteral("saved output volume"), number(savedVolume)},
        {QStringLiteral("host muted"), yes(hostMuted)},
        {QStringLiteral("listen"), listen},
        {QStringLiteral("host line"), hostLine},
        {QStringLiteral("video call"), yes(videoCall)},
        {QStringLiteral("16:9"), yes(widescreenFeed)},
        {QStringLiteral("session live"), yes(sessionLive)},
        {QStringLiteral("screener caller"), yes(screenerCaller)},
    };
}

// Both lists come from fields(), so they have the same length and order. Values are compared as
// text, so a change finer than ten significant digits goes unreported.
QStringList OnAir::State::differences(const State &other) const {
    const QList<QPair<QString, QString>> mine = fields();
    const QList<QPair<QString, QString>> theirs = other.fields();
    QStringList names;
    for (qsizetype i = 0; i < mine.size(); ++i)
        if (mine[i].second != theirs[i].second)
            names << mine[i].first;
    return names;
}

// Gives one line such as "delay 7 s, dump delay no, …" in fields() order.
QString OnAir::State::describe() const {
    QStringList parts;
    for (const auto &[name, value] : fields())
        parts << name + QLatin1Char(' ') + value;
    return parts.join(QStringLiteral(", "));
}
