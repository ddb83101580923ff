#include "Views/OnAir.h"

#include "Models/AudioSetupPreferences.h"
#include "Models/CameraController.h"
#include "Models/ProfanityWordsList.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramSessions.h"
#include "Models/ProgramTranscription.h"
#include "Services/HostLineSession.h"
#include "Services/HostVideoConnection.h"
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

constexpr const char *gestureProperty = "hostvrnOnAir";

// A control disabled (or hidden) while its command runs hands the focus to the next one in
// the chain, which may be a gain slider or another control on air: the next arrow key would
// change the program unseen. The focus waits on a plain ancestor instead and comes back when
// the control does.
class FocusKeeper final : public QObject {
public:
    static void ensure() {
        static QPointer<FocusKeeper> keeper;
        if (keeper || !qApp)
            return;
        keeper = new FocusKeeper(qApp);
        connect(qApp, &QApplication::focusChanged, keeper, &FocusKeeper::focusChanged);
    }

protected:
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

    void focusChanged(QWidget *old, QWidget *now) {
        if (!old || !now || old->window() != now->window())
            return;
        if (!OnAir::declared(old) && !OnAir::declared(now))
            return;
        if (old->isEnabled() && old->isVisible())
            return; // moved by the host (Tab, a click)
        // The nearest ancestor that keeps the focus itself (a group box hands it on).
        QWidget *parked = nullptr;
        for (QWidget *harbour = old->parentWidget(); harbour && !parked;
             harbour = harbour->isWindow() ? nullptr : harbour->parentWidget()) {
            if (!harbour->isEnabled() || !harbour->isVisible() || OnAir::declared(harbour))
                continue;
            harbour->setFocus(Qt::OtherFocusReason);
            QWidget *focused = QApplication::focusWidget();
            if (focused && !OnAir::declared(focused))
                parked = focused;
        }
        if (!parked)
            return;
        m_parked.insert(old, parked);
        old->installEventFilter(this);
        connect(old, &QObject::destroyed, this, [this, old] { m_parked.remove(old); });
    }

    QHash<QWidget *, QPointer<QWidget>> m_parked;
};

// An arrow on a button of a group (the feed's 4:3 and 16:9) would press the next one: on air
// it only moves the focus there, and Space or a click chooses it.
class ArrowGuard final : public QObject {
public:
    using QObject::QObject;

protected:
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
        for (qsizetype i = 1; at >= 0 && i < group.size(); ++i) {
            QAbstractButton *next = group[(at + step * i + group.size()) % group.size()];
            if (next->isVisible() && next->isEnabled()) {
                next->setFocus(Qt::TabFocusReason);
                break;
            }
        }
        event->accept();
        return true;
    }
};

void mark(QWidget *control, OnAir::Gesture gesture) {
    control->setProperty(gestureProperty, OnAir::name(gesture));
    if (qobject_cast<QAbstractButton *>(control))
        control->installEventFilter(new ArrowGuard(control));
    FocusKeeper::ensure();
}

} // namespace

QString OnAir::name(Gesture gesture) {
    switch (gesture) {
    case Gesture::choice:
        return QStringLiteral("choice from the open list");
    case Gesture::focusedTurn:
        return QStringLiteral("moves only while focused");
    case Gesture::asked:
        return QStringLiteral("asks while live");
    case Gesture::act:
        return QStringLiteral("the press is the act");
    }
    return {};
}

void OnAir::declare(QWidget *control) {
    if (declared(control))
        return;
    if (auto *picker = qobject_cast<QComboBox *>(control)) {
        DeliberatePicker::attach(picker);
        mark(control, Gesture::choice);
    } else if (qobject_cast<QAbstractSlider *>(control) ||
               qobject_cast<QAbstractSpinBox *>(control)) {
        DeliberatePicker::attachFocusedWheel(control);
        mark(control, Gesture::focusedTurn);
    } else {
        // Buttons and check boxes route their change through confirm().
        mark(control, Gesture::asked);
    }
}

void OnAir::declare(QWidget *control, Gesture gesture) {
    if (!declared(control))
        mark(control, gesture);
}

void OnAir::declareAct(QAbstractButton *button) {
    if (!declared(button))
        mark(button, Gesture::act);
}

std::optional<OnAir::Gesture> OnAir::declared(const QWidget *widget) {
    const QString value = widget ? widget->property(gestureProperty).toString() : QString();
    for (Gesture gesture : {Gesture::choice, Gesture::focusedTurn, Gesture::asked, Gesture::act})
        if (value == name(gesture))
            return gesture;
    return std::nullopt;
}

QMessageBox *OnAir::confirm(QWidget *control, bool live, const QString &question,
                            const QString &action, const QString &consequence,
                            std::function<void()> change) {
    if (!live) {
        change();
        return nullptr;
    }
    return LiveSessionQuestion::open(control, question, action, std::move(change), consequence);
}

OnAir::State OnAir::snapshot(const Sources &sources) {
    State s;
    if (const ProgramMediaEngine *p = sources.program) {
        s.delaySeconds = p->selectedDelaySeconds();
        s.dumpDelayEnabled = p->dumpDelayEnabled();
        s.delayChangePending = p->delayChangePending();
        s.dumpDuration = p->dumpDuration();
        s.beep = p->beep();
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
    const ProfanityWordsList *words = sources.words ? sources.words
                                      : t           ? &t->profanityWords()
                                                    : nullptr;
    if (words)
        for (const ProfanityEntry &entry : words->entries())
            s.severities.append({entry.word, rawValue(entry.severity)});
    if (const AudioSetupPreferences *preferences = sources.preferences)
        s.programRequested = preferences->programRequested();
    if (const CameraController *camera = sources.camera) {
        s.cameraRunning = camera->running();
        s.cameraSending = camera->sending();
        s.cameraID = camera->activeID();
    }
    if (const HostLineSession *line = sources.hostLine) {
        s.hostLine = line->phase();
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

QString OnAir::State::describe() const {
    QStringList severityText;
    for (const auto &[word, severity] : severities)
        severityText << word + QLatin1Char('=') + QString::number(severity);
    const auto yes = [](bool on) { return on ? QStringLiteral("yes") : QStringLiteral("no"); };
    return QStringLiteral("delay %1 s, dump delay %2, pending %3, dump %4 s, beep %5, dumps %6, "
                          "muted %7, gain %8 dB, filter %9, pixelate %10, covers %11, clip %12, "
                          "severe %13, mild %14, very mild %15, transcription %16, captions %17 "
                          "at %18 pt, words [%19], program sent %20, camera %21 sending %22 (%23), "
                          "input %24, output %25, volume %26, host muted %27, host line %28, "
                          "video call %29 (16:9 %30), session live %31, screener caller %32")
        .arg(delaySeconds)
        .arg(yes(dumpDelayEnabled), yes(delayChangePending))
        .arg(dumpDuration)
        .arg(yes(beep))
        .arg(dumps)
        .arg(yes(inputMuted))
        .arg(programGain)
        .arg(yes(filterProfanity), yes(pixelateCaller))
        .arg(censorTarget)
        .arg(clipMode)
        .arg(yes(filterSevere), yes(filterMild), yes(filterVeryMild), yes(liveTranscription),
             yes(videoCaptions))
        .arg(captionFontSize)
        .arg(severityText.join(QStringLiteral(", ")), yes(programRequested), yes(cameraRunning),
             yes(cameraSending), cameraID, hostInput, hostOutput)
        .arg(hostVolume)
        .arg(yes(hostMuted), hostLine, yes(videoCall), yes(widescreenFeed), yes(sessionLive),
             yes(screenerCaller));
}
